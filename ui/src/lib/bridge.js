// The page's one door to the native side. Everything in the interface that talks to the shell goes
// through these functions; the store is their only caller.
//
// Wire format: the page posts a plain object with a call number in `call` through
// window.__BRELLIN__.post, which the shell defines in the top frame only and which carries it, as JSON,
// to the message handler "brellin" in a script world of the shell's own that no page script can enter;
// the native side answers with a JSON text, {"ok": value} or {"error": "text"}, so an error's
// text arrives exactly as the command wrote it. Events come the other way: the shell calls
// window.__BRELLIN__.emit(name, payload), in the order they were emitted on the native side, and
// answers arrive on the same road, window.__BRELLIN__.reply(call, text), in order with the events (the
// message's own reply is then empty): WebKit delivers a message's reply at a moment of its own
// choosing, often after events that came later, and a job's "amt:start" would then reach the page
// before the answer that tells the page the job exists. A message's reply that is not empty is the
// answer itself (the shell refuses a page that is not its own that way). The shell defines
// window.__BRELLIN__ (with `mediaBase` and `post`) before the page's own script runs.

const DRAG_EVENT = 'window:drag';

const listeners = new Map(); // event name → Set of handlers
const pending = new Map(); // call number → function(answer text) settling that call
let nextCall = 1;

// Events and answers wait here and go out one by one, in their order, each in a task of its own: the
// promise chains and the rendering that one sets off (microtasks) are done before the next arrives, so
// a card shows every state it passes through even when the shell sends several in a burst. An answer
// is settled in a task of its own, and what follows waits for the task after that, for the same
// reason. The shell's scripts are no such tasks: microtasks queued while one runs may still wait when
// the next one runs.
const inbox = [];
let busy = false;

const nextTask = (fn) => setTimeout(fn, 0);

function dispatch(name, payload) {
  for (const handler of [...(listeners.get(name) ?? [])]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(err);
    }
  }
}

function release() {
  busy = false;
  deliver();
}

function deliver() {
  while (inbox.length > 0 && !busy) {
    const item = inbox.shift();
    if (item.event !== undefined) {
      busy = true;
      dispatch(item.event, item.payload);
      nextTask(release);
    } else if (pending.has(item.call)) {
      busy = true;
      nextTask(() => {
        settle(item.call, item.text);
        nextTask(release);
      });
    }
  }
}

function shellGlobal() {
  if (typeof window === 'undefined') return undefined;
  window.__BRELLIN__ ??= {};
  return window.__BRELLIN__;
}

const shell = shellGlobal();
if (shell) {
  shell.emit = (name, payload) => {
    inbox.push({ event: name, payload });
    deliver();
  };
  shell.reply = (call, text) => {
    inbox.push({ call, text });
    deliver();
  };
}

// Settles a waiting call with the answer text, or with {failed: text} when the message could not go.
function settle(call, outcome) {
  const resolve = pending.get(call);
  if (!resolve) return;
  pending.delete(call);
  resolve(outcome);
}

const failure = (err) => ({ failed: err instanceof Error ? err.message : String(err) });

function post(message) {
  if (typeof shell?.post !== 'function') return Promise.reject('native bridge unavailable');
  const call = nextCall++;
  const answered = new Promise((resolve) => pending.set(call, resolve));
  try {
    shell.post({ ...message, call }).then(
      (direct) => direct !== '' && settle(call, direct),
      (err) => settle(call, failure(err)),
    );
  } catch (err) {
    settle(call, failure(err));
  }
  return answered.then((outcome) => {
    if (typeof outcome !== 'string') throw outcome.failed;
    let answer;
    try {
      answer = JSON.parse(outcome);
    } catch (err) {
      throw err instanceof Error ? err.message : String(err);
    }
    if (answer && 'error' in answer) throw answer.error;
    return answer?.ok ?? null;
  });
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
