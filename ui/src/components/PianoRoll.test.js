import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import PianoRoll from './PianoRoll.svelte';
import { RecordingContext } from '../test/recording-canvas.js';
import { resizeElement } from '../test/resize-observer.js';

// One recording context per canvas: the roll's own canvas gets the copies and the playhead, the
// off-page layer canvas the still picture.
let contexts;
const contextOf = (canvas) => contexts.get(canvas);
const layerOf = () => [...contexts].find(([canvas]) => !canvas.isConnected)?.[1];

beforeEach(() => {
  contexts = new Map();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function getContext() {
    if (!contexts.has(this)) contexts.set(this, new RecordingContext());
    return contexts.get(this);
  });
  document.documentElement.style.setProperty('--bg', '#16141c');
  document.documentElement.style.setProperty('--accent-bright', '#9b7ff0');
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  window.devicePixelRatio = 1;
});

const notes = [{ start: 1, end: 2, pitch: 60, amplitude: 1 }];

async function mountRoll(props, width = 600) {
  const view = render(PianoRoll, { props: { notes, duration: 30, ...props } });
  const canvas = view.container.querySelector('.roll canvas');
  resizeElement(view.container.querySelector('.roll'), width);
  await tick();
  return { ...view, canvas };
}

describe('PianoRoll', () => {
  it('waits for a width, then follows the container', async () => {
    const view = render(PianoRoll, { props: { notes, duration: 30 } });
    await tick();
    expect(contexts.size).toBe(0);
    const roll = view.container.querySelector('.roll');
    resizeElement(roll, 600);
    await tick();
    const bg = () => layerOf().of('fillRect').filter((f) => f.style === '#16141c').at(-1);
    expect(bg()).toMatchObject({ x: 0, y: 0, w: 600, h: 240 });
    resizeElement(roll, 812.5);
    await tick();
    expect(bg().w).toBe(812.5);
    expect(view.container.querySelector('canvas').width).toBe(813);
  });

  it('redraws with the playhead and with colours read again at each draw', async () => {
    const { rerender, canvas } = await mountRoll({ currentTime: 0 });
    const drawn = contextOf(canvas);
    expect(drawn.of('drawImage')).toHaveLength(1);
    expect(drawn.of('stroke')).toEqual([]);
    document.documentElement.style.setProperty('--accent-bright', '#00ff00');
    await rerender({ currentTime: 15 });
    expect(drawn.of('drawImage')).toHaveLength(2);
    expect(drawn.ops.at(-1)).toMatchObject({ op: 'stroke', style: '#e8c15a', points: [[300, 0], [300, 240]] });
    expect(layerOf().of('fill').at(-1).style).toBe('#00ff00');
  });

  it('sizes the backing store by the device pixel ratio', async () => {
    window.devicePixelRatio = 2;
    const { canvas } = await mountRoll({});
    expect([canvas.width, canvas.height]).toEqual([1200, 480]);
    expect(layerOf().scaled).toEqual([2, 2]);
  });

  it.each([
    ['the middle of a 30 s roll seeks to 15', { duration: 30 }, [15]],
    ['a roll of duration 0 does not seek', { duration: 0 }, null],
  ])('%s', async (_, props, expected) => {
    const onseek = vi.fn();
    const { canvas } = await mountRoll({ ...props, onseek });
    canvas.getBoundingClientRect = () => ({ left: 100, top: 0, width: 600, height: 240 });
    await fireEvent.click(canvas, { clientX: 400 });
    expect(onseek.mock.calls).toEqual(expected ? [expected] : []);
  });

  it('ignores a click without a seek handler', async () => {
    const { canvas } = await mountRoll({});
    await expect(fireEvent.click(canvas, { clientX: 10 })).resolves.toBe(true);
  });
});
