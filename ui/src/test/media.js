// jsdom's audio elements cannot play. This gives them the part of playing that the page relies on:
// play() and pause() flip `paused` and fire "play" and "pause" as the window does.

const PAUSED = Symbol('paused');
const proto = globalThis.HTMLMediaElement?.prototype;

if (proto && !proto.__fakeMedia) {
  Object.defineProperty(proto, '__fakeMedia', { value: true });
  Object.defineProperty(proto, 'paused', {
    configurable: true,
    get() {
      return this[PAUSED] ?? true;
    },
  });
  proto.play = function play() {
    if (this.paused) {
      this[PAUSED] = false;
      this.dispatchEvent(new Event('play'));
    }
    return Promise.resolve();
  };
  proto.pause = function pause() {
    if (!this.paused) {
      this[PAUSED] = true;
      this.dispatchEvent(new Event('pause'));
    }
  };
  proto.load = function load() {};
}

/** Moves an element's position as playback would, and reports it with a time update. */
export function advance(el, seconds) {
  el.currentTime = seconds;
  el.dispatchEvent(new Event('timeupdate'));
}
