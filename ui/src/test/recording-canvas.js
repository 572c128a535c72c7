// A stand-in for a canvas and its 2D context that records what is painted, with the drawing state
// in force at each paint, so tests can read the picture as a list of fills, strokes and texts.

export class RecordingContext {
  constructor() {
    this.ops = [];
    this.path = [];
    this.fillStyle = '#000000';
    this.strokeStyle = '#000000';
    this.lineWidth = 1;
    this.font = '10px sans-serif';
    this.scaled = [1, 1];
    this.globalCompositeOperation = 'source-over';
    this._alpha = 1;
  }

  // Like a real context, a value outside 0..1 (or not a number) leaves the opacity unchanged.
  get globalAlpha() {
    return this._alpha;
  }
  set globalAlpha(v) {
    if (typeof v === 'number' && v >= 0 && v <= 1) this._alpha = v;
  }

  scale(x, y) {
    this.scaled = [this.scaled[0] * x, this.scaled[1] * y];
  }

  setTransform(a, b, c, d) {
    this.scaled = [a, d];
  }

  beginPath() {
    this.path = [];
  }
  moveTo(x, y) {
    this.path.push({ kind: 'move', x, y });
  }
  lineTo(x, y) {
    this.path.push({ kind: 'line', x, y });
  }
  rect(x, y, w, h) {
    this.path.push({ kind: 'rect', x, y, w, h, radius: 0 });
  }
  roundRect(x, y, w, h, radius) {
    this.path.push({ kind: 'rect', x, y, w, h, radius });
  }

  fillRect(x, y, w, h) {
    this.ops.push({ op: 'fillRect', x, y, w, h, style: this.fillStyle, alpha: this._alpha });
  }
  fill() {
    for (const shape of this.path) this.ops.push({ op: 'fill', ...shape, style: this.fillStyle, alpha: this._alpha });
  }
  stroke() {
    this.ops.push({
      op: 'stroke',
      points: this.path.map(({ x, y }) => [x, y]),
      style: this.strokeStyle,
      width: this.lineWidth,
      alpha: this._alpha,
    });
  }
  fillText(text, x, y) {
    this.ops.push({ op: 'text', text, x, y, style: this.fillStyle, font: this.font, alpha: this._alpha });
  }

  // drawImage(image, x, y) or drawImage(image, sx, sy, sw, sh, dx, dy, dw, dh).
  drawImage(image, ...args) {
    const [x, y] = args.length === 2 ? args : args.slice(4, 6);
    const source = args.length === 8 ? args.slice(0, 4) : null;
    const size = args.length === 8 ? args.slice(6, 8) : null;
    this.ops.push({ op: 'drawImage', image, x, y, source, size, composite: this.globalCompositeOperation, alpha: this._alpha });
  }
  clearRect(x, y, w, h) {
    this.ops.push({ op: 'clearRect', x, y, w, h });
  }

  of(op) {
    return this.ops.filter((o) => o.op === op);
  }
}

/** A canvas whose every resize (as on a real canvas) starts a fresh, cleared context. */
export function recordingCanvas() {
  let ctx = new RecordingContext();
  let w = 300;
  let h = 150;
  return {
    get width() {
      return w;
    },
    set width(v) {
      w = Math.trunc(v);
      ctx = new RecordingContext();
    },
    get height() {
      return h;
    },
    set height(v) {
      h = Math.trunc(v);
      ctx = new RecordingContext();
    },
    getContext: () => ctx,
    get ctx() {
      return ctx;
    },
  };
}
