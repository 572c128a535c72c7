import { beforeEach, describe, expect, it } from 'vitest';
import { createPlayers } from './player.js';
import { advance } from '../test/media.js';

// Frames run only when the test says so, so the loop's every step can be seen.
function manualFrames() {
  let next = 1;
  const pending = new Map();
  return {
    requestFrame: (fn) => (pending.set(next, fn), next++),
    cancelFrame: (id) => pending.delete(id),
    pending,
    run() {
      const due = [...pending.values()];
      pending.clear();
      due.forEach((fn) => fn());
    },
  };
}

function audio() {
  const el = document.createElement('audio');
  document.body.append(el);
  return el;
}

let frames, patches, reg;
beforeEach(() => {
  document.body.innerHTML = '';
  frames = manualFrames();
  patches = [];
  reg = createPlayers((id, fields) => patches.push([id, fields]), frames);
});

describe('attachPlayer', () => {
  it('registers the element at the job speed with the pitch kept', () => {
    const el = audio();
    reg.attachPlayer(el, 7, 0.5);
    expect(reg.players.get(7)).toBe(el);
    expect([el.preservesPitch, el.playbackRate, el.defaultPlaybackRate]).toEqual([true, 0.5, 0.5]);
  });

  it('patches playTime on time updates and on every frame while playing, and stops when paused', () => {
    const el = audio();
    reg.attachPlayer(el, 7, 1);
    advance(el, 1.25);
    expect(patches).toEqual([[7, { playTime: 1.25 }]]);

    el.play();
    expect(frames.pending.size).toBe(1);
    el.currentTime = 1.5;
    frames.run();
    el.currentTime = 1.52;
    frames.run();
    expect(patches.slice(1)).toEqual([
      [7, { playTime: 1.5 }],
      [7, { playTime: 1.52 }],
    ]);

    el.pause();
    expect(frames.pending.size).toBe(0);
  });

  it('starting one player pauses every other audio element of the document', () => {
    const [a, b, stem] = [audio(), audio(), audio()];
    reg.attachPlayer(a, 1, 1);
    reg.attachPlayer(b, 2, 1);
    stem.play();
    a.play();
    expect([a.paused, b.paused, stem.paused]).toEqual([false, true, true]);
    b.play();
    expect([a.paused, b.paused]).toEqual([true, false]);
    expect(frames.pending.size).toBe(1); // a's loop ended with its pause
  });

  it('removal cancels the frame request, detaches, and leaves a newer element registered', () => {
    const old = audio();
    const detachOld = reg.attachPlayer(old, 7, 0.75);
    old.play();
    const fresh = audio();
    const detachFresh = reg.attachPlayer(fresh, 7, 0.75);
    detachOld();
    expect(frames.pending.size).toBe(0);
    expect(reg.players.get(7)).toBe(fresh);
    advance(old, 9);
    expect(patches).toEqual([]);

    detachFresh();
    expect(reg.players.has(7)).toBe(false);
  });
});

describe('speed, seek and pause', () => {
  it.each([
    ['with a player: patched and applied at once', true, 0.5],
    ['without a player: only patched', false, undefined],
  ])('setSpeed %s', (_, attached, rate) => {
    const el = audio();
    if (attached) reg.attachPlayer(el, 3, 1);
    reg.setSpeed(3, 0.5);
    expect(patches).toEqual([[3, { speed: 0.5 }]]);
    expect(attached ? el.playbackRate : rate).toBe(rate);
  });

  it.each([
    ['with a player: moves it and the playhead', true, [[3, { playTime: 12 }]]],
    ['without a player: nothing', false, []],
  ])('seek %s', (_, attached, expected) => {
    const el = audio();
    if (attached) reg.attachPlayer(el, 3, 1);
    reg.seek(3, 12);
    expect(patches).toEqual(expected);
    expect(el.currentTime).toBe(attached ? 12 : 0);
  });

  it('pause stops the job player and tolerates a job without one', () => {
    const el = audio();
    reg.attachPlayer(el, 3, 1);
    el.play();
    reg.pause(3);
    reg.pause(99);
    expect(el.paused).toBe(true);
  });

});
