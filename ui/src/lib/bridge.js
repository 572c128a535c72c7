// The page's one door to the native side. Everything in the interface that talks to the shell goes
// through these functions; the store is their only caller.
//
// Wire format: the page posts a plain object to the message handler "brellin"; the native side
// answers every message with a JSON text, {"ok": value} or {"error": "text"}, so an error's text
// arrives exactly as the command wrote it. Events come the other way: the shell calls
// window.__BRELLIN__.emit(name, payload), in the order they were emitted on the native side. The shell
// defines window.__BRELLIN__ (with `mediaBase`) before the page's own script runs.

const DRAG_EVENT = 'window:drag';

const listeners = new Map(); // event name → Set of handlers

function shellGlobal() {
  if (typeof window === 'undefined') return undefined;
  window.__BRELLIN__ ??= {};
  return window.__BRELLIN__;
}

const shell = shellGlobal();
if (shell) {
  shell.emit = (name, payload) => {
    for (const handler of [...(listeners.get(name) ?? [])]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
}

async function post(message) {
  const handler = window.webkit?.messageHandlers?.brellin;
  if (!handler) throw 'native bridge unavailable';
  let answer;
  try {
    answer = JSON.parse(await handler.postMessage(message));
  } catch (err) {
    throw err instanceof Error ? err.message : String(err);
  }
  if (answer && 'error' in answer) throw answer.error;
  return answer?.ok ?? null;
}

/** Runs a native command; resolves with its JSON result, rejects with its error text. */
export function invoke(command, args = {}) {
  return post({ op: 'invoke', cmd: command, args });
}

/** Subscribes to a native event; resolves to a function that ends the subscription. */
export async function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  const set = listeners.get(event);
  const entry = (payload) => handler(payload);
  set.add(entry);
  return () => set.delete(entry);
}

/** File drags over the window: handler({kind: 'enter'|'over'|'drop'|'leave', paths}). */
export function onDragDrop(handler) {
  return listen(DRAG_EVENT, (p) => handler({ kind: p?.kind, paths: p?.paths ?? [] }));
}

/**
 * The native open dialog. options: {multiple, directory, filters: [{name, extensions}]}.
 * Resolves to null when cancelled, else one path, or a list of paths when `multiple`.
 */
export function openDialog(options = {}) {
  return post({
    op: 'open',
    multiple: !!options.multiple,
    directory: !!options.directory,
    filters: options.filters ?? [],
  });
}

/** The native save dialog. options: {defaultPath, filters}. Resolves to null or the chosen path. */
export function saveDialog(options = {}) {
  return post({ op: 'save', defaultPath: options.defaultPath ?? '', filters: options.filters ?? [] });
}

/** Opens an address in the default browser; only the maker's site is allowed. */
export function openUrl(url) {
  return post({ op: 'open_url', url });
}

/** The media URL under which the shell serves an absolute file path of the job output folder. */
export function convertFileSrc(path) {
  const base = shell?.mediaBase ?? '';
  return base + path.split('/').map(encodeURIComponent).join('/');
}
