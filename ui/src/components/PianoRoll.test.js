import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import PianoRoll from './PianoRoll.svelte';
import { RecordingContext } from '../test/recording-canvas.js';
import { resizeElement } from '../test/resize-observer.js';

let drawn; // the context of the latest draw: each draw resizes the canvas and takes a fresh one

beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => (drawn = new RecordingContext()));
  document.documentElement.style.setProperty('--bg', '#16141c');
  document.documentElement.style.setProperty('--accent-bright', '#9b7ff0');
  drawn = undefined;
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
    expect(drawn).toBeUndefined();
    const roll = view.container.querySelector('.roll');
    resizeElement(roll, 600);
    await tick();
    expect(drawn.of('fillRect')[0]).toMatchObject({ w: 600, h: 240, style: '#16141c' });
    resizeElement(roll, 812.5);
    await tick();
    expect(drawn.of('fillRect')[0].w).toBe(812.5);
    expect(view.container.querySelector('canvas').width).toBe(813);
  });

  it('redraws with the playhead and with colours read again at each draw', async () => {
    const { rerender } = await mountRoll({ currentTime: 0 });
    expect(drawn.of('stroke').some((s) => s.style === '#e8c15a')).toBe(false);
    document.documentElement.style.setProperty('--accent-bright', '#00ff00');
    await rerender({ currentTime: 15 });
    expect(drawn.of('stroke').at(-1).points[0][0]).toBe(300);
    expect(drawn.of('fill')[0].style).toBe('#00ff00');
  });

  it('sizes the backing store by the device pixel ratio', async () => {
    window.devicePixelRatio = 2;
    const { canvas } = await mountRoll({});
    expect([canvas.width, canvas.height]).toEqual([1200, 480]);
    expect(drawn.scaled).toEqual([2, 2]);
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
