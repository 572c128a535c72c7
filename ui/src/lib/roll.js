// The piano roll's layout maths and drawing, kept free of the component so that a recording 2D
// context can check the picture and the real window can time it.

export const ROLL_HEIGHT = 240;

const LOWEST_PITCH = 21;
const HIGHEST_PITCH = 108;
const EMPTY_RANGE = { lo: 48, hi: 72 };
const BLACK_KEYS = new Set([1, 3, 6, 8, 10]);
const BLACK_KEY_FILL = 'rgba(255,255,255,0.03)';
const PLAYHEAD_COLOR = '#e8c15a';
const LABEL_FONT = '10px system-ui';

// A software-backed canvas. Measured in WebKitGTK on a machine without a GPU (where the accelerated
// canvas runs on a software GL), ten thousand notes paint about five times faster this way, and the
// per-frame copy of the still layer costs nearly nothing.
const CONTEXT_OPTIONS = { willReadFrequently: true };

/** The colour tokens the roll draws with, read fresh so a changed stylesheet shows at the next frame. */
export function readRollColors(root = document.documentElement) {
  const style = getComputedStyle(root);
  const token = (name) => style.getPropertyValue(name).trim();
  return {
    bg: token('--bg'),
    border: token('--border'),
    note: token('--accent-bright'),
    label: token('--muted'),
  };
}

/** Pitches shown: two semitones of air around the notes, never beyond the piano's keys. */
export function pitchRange(notes) {
  if (!notes || notes.length === 0) return { ...EMPTY_RANGE };
  let min = Infinity;
  let max = -Infinity;
  for (const n of notes) {
    if (n.pitch < min) min = n.pitch;
    if (n.pitch > max) max = n.pitch;
  }
  return { lo: Math.max(LOWEST_PITCH, min - 2), hi: Math.min(HIGHEST_PITCH, max + 2) };
}

/** Seconds between time-grid lines: every second for short inputs, else every five. */
export function gridStep(duration) {
  return duration <= 20 ? 1 : 5;
}

/** Where a click at clientX on a canvas with that bounding rectangle asks to seek; null for no seek. */
export function seekTime(clientX, rect, duration) {
  if (!duration || !rect || !(rect.width > 0)) return null;
  return ((clientX - rect.left) / rect.width) * duration;
}

/**
 * Draws the whole roll. `range` may be passed in when the caller keeps it between frames; it must be
 * `pitchRange(notes)`. The canvas's backing store is sized to width × ratio by 240 × ratio, which
 * also clears it, so every call paints the full picture.
 */
export function drawRoll(canvas, props) {
  if (!canvas || !props.width) return;
  const r = backingRatio(props.ratio);
  canvas.width = Math.round(props.width * r);
  canvas.height = Math.round(ROLL_HEIGHT * r);
  const ctx = canvas.getContext('2d', CONTEXT_OPTIONS);
  if (!ctx) return;
  ctx.scale(r, r);
  drawStill(ctx, props);
  drawPlayhead(ctx, props);
}

/**
 * A roll that repaints every display frame while its track plays. Everything but the playhead only
 * changes with the notes, the size or the colours, and painting ten thousand notes costs far more
 * than a frame, so that part is painted once into a layer of the same pixel size. The canvas then
 * shows the layer with the playhead over it: when only the time moved, just the strips under the old
 * and the new playhead are restored from the layer and the playhead drawn again, which leaves the
 * same pixels as `drawRoll` and keeps the window's repaint to those strips. `notes` must be replaced,
 * not edited, for a change to show. `makeCanvas` gives the layer's canvas.
 */
export function createRollPainter(makeCanvas = () => document.createElement('canvas')) {
  let layer = null;
  let layerKey = null;
  // What the canvas holds: the layer of `key` with the playhead at `x` (CSS pixels; null for none).
  let shown = null;

  return function paint(canvas, props) {
    if (!canvas || !props.width) return;
    const r = backingRatio(props.ratio);
    const w = Math.round(props.width * r);
    const h = Math.round(ROLL_HEIGHT * r);
    const c = props.colors;
    const key = [props.notes, props.range?.lo, props.range?.hi, props.duration, props.width, r, c.bg, c.border, c.note, c.label];
    if (!layer || key.some((v, i) => v !== layerKey[i])) {
      layer ??= makeCanvas();
      layer.width = w;
      layer.height = h;
      const lctx = layer.getContext('2d', CONTEXT_OPTIONS);
      if (!lctx) return;
      lctx.scale(r, r);
      drawStill(lctx, props);
      layerKey = key;
    }
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      shown = null;
    }
    const ctx = canvas.getContext('2d', CONTEXT_OPTIONS);
    if (!ctx) return;
    const x = playheadX(props);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    if (shown?.canvas === canvas && shown.key === layerKey) {
      if (shown.x === x) return;
      for (const at of [shown.x, x]) {
        if (at === null) continue;
        // The playhead's stroke, antialiasing included, stays within 2 CSS pixels of its line.
        const left = Math.max(0, Math.floor((at - 2) * r));
        const right = Math.min(w, Math.ceil((at + 2) * r));
        if (right <= left) continue;
        ctx.clearRect(left, 0, right - left, h);
        ctx.drawImage(layer, left, 0, right - left, h, left, 0, right - left, h);
      }
    } else {
      // "copy" replaces every pixel, as the resize that clears the canvas in drawRoll does.
      ctx.globalCompositeOperation = 'copy';
      ctx.drawImage(layer, 0, 0);
      ctx.globalCompositeOperation = 'source-over';
    }
    ctx.setTransform(r, 0, 0, r, 0, 0);
    drawPlayhead(ctx, props);
    shown = { canvas, key: layerKey, x };
  };
}

function backingRatio(ratio) {
  return ratio > 0 ? ratio : 1;
}

const pixelsPerSecond = (width, duration) => width / Math.max(duration, 0.001);

// Background, pitch rows, octave lines and labels, time grid and notes: all but the playhead.
function drawStill(ctx, { notes, duration, width, colors, range }) {
  const { lo, hi } = range ?? pitchRange(notes);
  const rowH = ROLL_HEIGHT / (hi - lo + 1);
  const pps = pixelsPerSecond(width, duration);
  const rowTop = (p) => ROLL_HEIGHT - (p - lo + 1) * rowH;

  ctx.fillStyle = colors.bg;
  ctx.fillRect(0, 0, width, ROLL_HEIGHT);

  ctx.font = LABEL_FONT;
  ctx.lineWidth = 1;
  for (let p = lo; p <= hi; p++) {
    const c = p % 12;
    const top = rowTop(p);
    if (BLACK_KEYS.has(c)) {
      ctx.fillStyle = BLACK_KEY_FILL;
      ctx.fillRect(0, top, width, rowH);
    } else if (c === 0) {
      const y = top + rowH;
      ctx.strokeStyle = colors.border;
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(width, y);
      ctx.stroke();
      ctx.fillStyle = colors.label;
      ctx.fillText(`C${Math.floor(p / 12) - 1}`, 3, y - 3);
    }
  }

  const step = gridStep(duration);
  ctx.strokeStyle = colors.border;
  ctx.fillStyle = colors.label;
  // Multiples of the step rather than a running sum, so a long input's last lines sit on whole seconds.
  for (let k = 1; k * step < duration; k++) {
    const t = k * step;
    const x = t * pps;
    ctx.globalAlpha = 0.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, ROLL_HEIGHT);
    ctx.stroke();
    ctx.globalAlpha = 1;
    ctx.fillText(`${t}s`, x + 3, 11);
  }

  const noteH = Math.max(rowH - 2, 2);
  ctx.fillStyle = colors.note;
  for (const n of notes ?? []) {
    const x = n.start * pps;
    const w = Math.max((n.end - n.start) * pps, 2);
    ctx.globalAlpha = 0.45 + 0.55 * Math.min(n.amplitude, 1);
    ctx.beginPath();
    ctx.roundRect(x, rowTop(n.pitch) + 1, w, noteH, 2);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

function playheadX({ currentTime = 0, duration, width }) {
  return currentTime > 0 ? currentTime * pixelsPerSecond(width, duration) : null;
}

function drawPlayhead(ctx, props) {
  const x = playheadX(props);
  if (x === null) return;
  ctx.strokeStyle = PLAYHEAD_COLOR;
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(x, 0);
  ctx.lineTo(x, ROLL_HEIGHT);
  ctx.stroke();
}
