import { describe, expect, it } from 'vitest';
import { createRollPainter, drawRoll, pitchRange, seekTime } from './roll.js';
import { recordingCanvas } from '../test/recording-canvas.js';

const colors = { bg: '#16141c', border: '#2f2a3d', note: '#9b7ff0', label: '#948da6' };
const BLACK = 'rgba(255,255,255,0.03)';

const note = (pitch, start = 1, end = 2, amplitude = 0.5) => ({ pitch, start, end, amplitude });

function draw(props) {
  const canvas = recordingCanvas();
  drawRoll(canvas, { notes: [], duration: 10, width: 600, ratio: 1, colors, ...props });
  return canvas;
}

const labels = (ctx) => ctx.of('text').filter((t) => t.text.startsWith('C')).map((t) => t.text);
const gridLabels = (ctx) => ctx.of('text').filter((t) => t.text.endsWith('s')).map((t) => t.text);
const blackRows = (ctx) => ctx.of('fillRect').filter((f) => f.style === BLACK);
const noteFills = (ctx) => ctx.of('fill');
const playheads = (ctx) => ctx.of('stroke').filter((s) => s.style === '#e8c15a');

describe('drawRoll', () => {
  const cases = [
    {
      name: 'no notes: pitches 48 to 72 in 25 rows of 9.6 px, labelled C3 C4 C5',
      props: {},
      check: ({ ctx }) => {
        expect(labels(ctx)).toEqual(['C3', 'C4', 'C5']);
        // C3 (48) is the bottom row: its line lies on the canvas's bottom edge.
        const cLines = ctx.of('stroke').filter((s) => s.points[0][1] === s.points[1][1]);
        expect(cLines.map((s) => s.points[0][1])).toEqual([240, 240 - 12 * 9.6, 240 - 24 * 9.6].map((y) => expect.closeTo(y)));
        expect(blackRows(ctx)[0].h).toBeCloseTo(9.6);
        expect(blackRows(ctx)).toHaveLength(10); // 49 51 54 56 58 61 63 66 68 70
      },
    },
    {
      name: 'notes only at 60: rows 58 to 62, C4 on the row of 60, black keys 58 and 61',
      props: { notes: [note(60), note(60, 3, 4)] },
      check: ({ ctx }) => {
        const rowH = 240 / 5;
        expect(labels(ctx)).toEqual(['C4']);
        const label = ctx.of('text')[0];
        expect(label).toMatchObject({ x: 3, y: 240 - 2 * rowH - 3, style: colors.label, font: '10px system-ui' });
        expect(blackRows(ctx).map((f) => f.y)).toEqual([240 - rowH, 240 - 4 * rowH]);
        expect(noteFills(ctx)[0]).toMatchObject({ y: 240 - 3 * rowH + 1, h: rowH - 2, radius: 2 });
      },
    },
    {
      name: 'notes at 21 and 108: the full 88-row range and nothing beyond',
      props: { notes: [note(21), note(108)] },
      check: ({ ctx }) => {
        const rowH = 240 / 88;
        expect(labels(ctx)).toEqual(['C1', 'C2', 'C3', 'C4', 'C5', 'C6', 'C7', 'C8']);
        const fills = noteFills(ctx);
        expect(fills[0].y).toBeCloseTo(240 - rowH + 1);
        expect(fills[1].y).toBeCloseTo(1);
        expect(fills[0].h).toBe(2); // rows thinner than 4 px still show a 2 px note
      },
    },
    {
      name: '20 s input: grid every second from 1 s to 19 s, at half opacity',
      props: { duration: 20 },
      check: ({ ctx }) => {
        expect(gridLabels(ctx)).toEqual(Array.from({ length: 19 }, (_, i) => `${i + 1}s`));
        const lines = ctx.of('stroke').filter((s) => s.points[0][0] === s.points[1][0]);
        expect(lines).toHaveLength(19);
        expect(lines.every((l) => l.alpha === 0.5 && l.style === colors.border)).toBe(true);
        expect(lines[0].points).toEqual([
          [30, 0],
          [30, 240],
        ]);
        expect(ctx.of('text').find((t) => t.text === '1s')).toMatchObject({ x: 33, y: 11, alpha: 1 });
      },
    },
    {
      name: '21 s input: grid at 5, 10, 15 and 20 s',
      props: { duration: 21 },
      check: ({ ctx }) => expect(gridLabels(ctx)).toEqual(['5s', '10s', '15s', '20s']),
    },
    {
      name: 'zero-length note is 2 px wide; amplitude 0 gives 0.45, amplitude 1 and above full opacity',
      props: { notes: [note(60, 5, 5, 0), note(62, 1, 2, 1), note(64, 1, 2, 1.7)] },
      check: ({ ctx }) => {
        const [zero, one, over] = noteFills(ctx);
        expect(zero).toMatchObject({ x: 300, w: 2, alpha: 0.45, style: colors.note });
        expect(one).toMatchObject({ x: 60, w: 60, alpha: 1 });
        expect(over.alpha).toBe(1);
      },
    },
    {
      name: 'later notes paint over earlier ones',
      props: { notes: [note(60, 0, 1), note(70, 0, 1), note(65, 0, 1)] },
      check: ({ ctx }) => {
        const ys = noteFills(ctx).map((f) => f.y);
        expect(ys[0]).toBeGreaterThan(ys[2]);
        expect(ys[2]).toBeGreaterThan(ys[1]);
      },
    },
    {
      name: 'device pixel ratio 2: 1200 × 480 backing store, drawn in CSS pixels',
      props: { ratio: 2, notes: [note(60)] },
      check: (canvas) => {
        expect([canvas.width, canvas.height]).toEqual([1200, 480]);
        expect(canvas.ctx.scaled).toEqual([2, 2]);
        expect(canvas.ctx.of('fillRect')[0]).toMatchObject({ x: 0, y: 0, w: 600, h: 240, style: colors.bg });
      },
    },
    {
      name: 'ratio 0 counts as 1',
      props: { ratio: 0 },
      check: (canvas) => expect([canvas.width, canvas.height, ...canvas.ctx.scaled]).toEqual([600, 240, 1, 1]),
    },
    {
      name: 'playhead at the current time, 1.5 px, last',
      props: { currentTime: 2.5 },
      check: ({ ctx }) => {
        expect(playheads(ctx)).toEqual([
          {
            op: 'stroke',
            points: [
              [150, 0],
              [150, 240],
            ],
            style: '#e8c15a',
            width: 1.5,
            alpha: 1,
          },
        ]);
        expect(ctx.ops.at(-1).style).toBe('#e8c15a');
      },
    },
    {
      name: 'no playhead at time 0',
      props: { currentTime: 0, notes: [note(60)] },
      check: ({ ctx }) => expect(playheads(ctx)).toEqual([]),
    },
    {
      name: 'duration 0: no grid and no division by zero',
      props: { duration: 0, notes: [note(60, 0, 0)] },
      check: ({ ctx }) => {
        expect(gridLabels(ctx)).toEqual([]);
        expect(Number.isFinite(noteFills(ctx)[0].w)).toBe(true);
      },
    },
  ];

  it.each(cases)('$name', ({ props, check }) => check(draw(props)));

  it('draws nothing while the width is 0 or there is no canvas', () => {
    const canvas = recordingCanvas();
    drawRoll(canvas, { notes: [note(60)], duration: 10, width: 0, ratio: 1, colors });
    expect(canvas.ctx.ops).toEqual([]);
    expect(() => drawRoll(null, { notes: [], duration: 10, width: 600, ratio: 1, colors })).not.toThrow();
  });
});

describe('pitchRange and seekTime', () => {
  it.each([
    [[], { lo: 48, hi: 72 }],
    [[note(60)], { lo: 58, hi: 62 }],
    [[note(22), note(107)], { lo: 21, hi: 108 }],
  ])('range of %j', (notes, range) => expect(pitchRange(notes)).toEqual(range));

  it.each([
    ['middle of a 30 s roll', 400, { left: 100, width: 600 }, 30, 15],
    ['left edge', 100, { left: 100, width: 600 }, 30, 0],
    ['duration 0', 400, { left: 100, width: 600 }, 0, null],
    ['zero-width canvas', 100, { left: 100, width: 0 }, 30, null],
  ])('%s', (_, x, rect, duration, expected) => expect(seekTime(x, rect, duration)).toBe(expected));
});

describe('createRollPainter', () => {
  const notes = [note(60, 1, 2, 0.3), note(64, 3, 3.5, 1)];
  const base = { notes, duration: 10, width: 600, ratio: 2, colors, currentTime: 4 };

  function setup() {
    const layers = [];
    const paint = createRollPainter(() => {
      const c = recordingCanvas();
      layers.push(c);
      return c;
    });
    return { paint, layers, canvas: recordingCanvas() };
  }

  it('paints the same picture as drawRoll: the still layer copied 1:1, then the playhead', () => {
    const reference = draw(base);
    const { paint, layers, canvas } = setup();
    paint(canvas, base);
    const [layer] = layers;
    expect([layer.width, layer.height, canvas.width, canvas.height]).toEqual([1200, 480, 1200, 480]);
    expect(layer.ctx.scaled).toEqual([2, 2]);
    const [copy, ...rest] = canvas.ctx.ops;
    expect(copy).toMatchObject({ op: 'drawImage', image: layer, x: 0, y: 0, composite: 'copy', alpha: 1 });
    expect([...layer.ctx.ops, ...rest]).toEqual(reference.ctx.ops);
    expect(canvas.ctx.scaled).toEqual([2, 2]);
  });

  it('when only the time moves, restores the strips under the old and new playhead and draws it again', () => {
    const { paint, layers, canvas } = setup();
    paint(canvas, base); // playhead at 240 CSS px = 480 backing px
    const ctx = canvas.ctx;
    const layerCtx = layers[0].ctx;
    ctx.ops = [];
    paint(canvas, { ...base, currentTime: 5 }); // to 300 CSS px
    expect(layers[0].ctx).toBe(layerCtx);
    expect(canvas.ctx).toBe(ctx); // no resize, so no clearing reallocation
    const strip = (left, right) => [
      { op: 'clearRect', x: left, y: 0, w: right - left, h: 480 },
      expect.objectContaining({ op: 'drawImage', image: layers[0], source: [left, 0, right - left, 480], x: left, y: 0, size: [right - left, 480], composite: 'source-over' }),
    ];
    expect(ctx.ops.slice(0, 4)).toEqual([...strip(476, 484), ...strip(596, 604)]);
    expect(ctx.ops.slice(4)).toEqual(playheads(draw({ ...base, currentTime: 5 }).ctx));

    ctx.ops = [];
    paint(canvas, { ...base, currentTime: 5 });
    expect(ctx.ops).toEqual([]); // the same picture is already there

    paint(canvas, { ...base, currentTime: 0 });
    expect(ctx.ops).toEqual(strip(596, 604)); // the playhead goes, nothing is drawn
  });

  it.each([
    ['a new note list', { notes: [...notes] }],
    ['another width', { width: 601 }],
    ['another ratio', { ratio: 1 }],
    ['another duration', { duration: 11 }],
    ['another note colour', { colors: { ...colors, note: '#00ff00' } }],
    ['another background', { colors: { ...colors, bg: '#000000' } }],
  ])('repaints the layer for %s', (_, change) => {
    const { paint, layers, canvas } = setup();
    paint(canvas, base);
    const before = layers[0].ctx;
    canvas.ctx.ops = [];
    paint(canvas, { ...base, ...change });
    expect(layers[0].ctx).not.toBe(before);
    expect(layers[0].ctx.ops).toEqual(draw({ ...base, ...change, currentTime: 0 }).ctx.ops);
    expect(canvas.ctx.ops[0]).toMatchObject({ op: 'drawImage', x: 0, y: 0, source: null, composite: 'copy' });
  });
});
