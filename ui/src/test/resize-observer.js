// jsdom has no layout and no ResizeObserver. This stand-in lets a test say how wide an element has
// become; the observers that watch it then hear of it as they would in the window.

const observers = new Set();

class FakeResizeObserver {
  constructor(callback) {
    this.callback = callback;
    this.targets = new Set();
    observers.add(this);
  }
  observe(target) {
    this.targets.add(target);
  }
  unobserve(target) {
    this.targets.delete(target);
  }
  disconnect() {
    this.targets.clear();
  }
}

globalThis.ResizeObserver ??= FakeResizeObserver;

/** Reports a new content size for the element to every observer that watches it. */
export function resizeElement(target, width, height = 0) {
  const contentRect = { x: 0, y: 0, top: 0, left: 0, width, height, right: width, bottom: height };
  const box = [{ inlineSize: width, blockSize: height }];
  const entry = { target, contentRect, contentBoxSize: box, borderBoxSize: box };
  for (const o of observers) if (o.targets.has(target)) o.callback([entry], o);
}
