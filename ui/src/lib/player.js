// The practice player's logic: which audio element belongs to which job, how its position reaches
// the job record (and so the piano roll's playhead), speed changes and seeking.

import { untrack } from 'svelte';

/** Pauses every audio element of the document but `current`: one player sounds at a time. */
export function pauseOtherPlayers(current, doc = globalThis.document) {
  for (const el of doc?.querySelectorAll('audio') ?? []) {
    if (el !== current && !el.paused) el.pause();
  }
}

/**
 * A page's registry of players, one per job (the element of the track it shows). `patchJob` is the
 * store's helper; frame functions default to the window's and can be replaced by a test.
 */
export function createPlayers(patchJob, frames = {}) {
  const requestFrame = frames.requestFrame ?? ((fn) => globalThis.requestAnimationFrame(fn));
  const cancelFrame = frames.cancelFrame ?? ((id) => globalThis.cancelAnimationFrame(id));
  const players = new Map();

  /**
   * Registers a newly created element for the job, at the job's speed with the pitch kept. Returns
   * the function that undoes it when the element is removed. Reads nothing reactively: the job record
   * is replaced every frame while it plays, and that must not re-attach the element.
   */
  function attachPlayer(el, jobId, speed) {
    return untrack(() => {
      players.set(jobId, el);
      el.preservesPitch = true;
      // A new source resets the rate to the default one, so both carry the job's speed.
      el.defaultPlaybackRate = speed;
      el.playbackRate = speed;

      let frame = 0;
      const stopFrames = () => {
        if (frame) cancelFrame(frame);
        frame = 0;
      };
      const report = () => patchJob(jobId, { playTime: el.currentTime });
      // The playhead moves every display frame, not only at the coarse time updates.
      const tickFrame = () => {
        frame = 0;
        report();
        if (!el.paused) frame = requestFrame(tickFrame);
      };
      const onPlay = () => {
        pauseOtherPlayers(el, el.ownerDocument);
        stopFrames();
        frame = requestFrame(tickFrame);
      };

      el.addEventListener('timeupdate', report);
      el.addEventListener('play', onPlay);
      el.addEventListener('pause', stopFrames);
      return () => {
        stopFrames();
        el.removeEventListener('timeupdate', report);
        el.removeEventListener('play', onPlay);
        el.removeEventListener('pause', stopFrames);
        if (players.get(jobId) === el) players.delete(jobId);
      };
    });
  }

  /** The speed button: recorded on the job, and heard at once when it has a player. */
  function setSpeed(jobId, speed) {
    patchJob(jobId, { speed });
    const el = players.get(jobId);
    if (el) {
      el.defaultPlaybackRate = speed;
      el.playbackRate = speed;
    }
  }

  /** A click on the roll: moves the job's player, if it has one, and its playhead with it. */
  function seek(jobId, seconds) {
    const el = players.get(jobId);
    if (!el) return;
    el.currentTime = seconds;
    patchJob(jobId, { playTime: seconds });
  }

  function pause(jobId) {
    players.get(jobId)?.pause();
  }

  return { players, attachPlayer, setSpeed, seek, pause };
}
