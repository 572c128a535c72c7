// The one stand-in for the native side in the interface's tests. It has the bridge module's exports,
// so a test replaces the bridge with it:
//
//   vi.mock('../lib/bridge.js', () => import('../lib/fake-bridge.js'));
//
// and drives it through `fake`: commands answer from a table (a value, an error text, or a function of
// the arguments), every call is recorded, events and file drags are emitted by the test, and the
// dialogs answer from a queue.

const DRAG_EVENT = 'window:drag';

/** Answers of a freshly started backend on a machine that has run the app before. */
function defaultCommands() {
  return new Map([
    ['get_settings', { value: {} }],
    ['get_status', { value: { state: 'ready', message: null } }],
    ['stems_model_info', { value: { installed: true, sizeMb: 158 } }],
    ['onboarded', { value: true }],
    ['dev_autodrop', { value: [] }],
    ['check_updates', { error: 'offline' }],
    ['settings_opened', { value: null }],
    ['set_settings', { value: null }],
    ['set_onboarded', { value: null }],
    ['cancel_job', { value: null }],
    ['cancel_download', { value: null }],
    ['open_update_url', { value: null }],
    ['download_stems_model', { value: null }],
    ['export_file', { value: null }],
    ['export_sheet', { value: null }],
    [
      'mcp_info',
      {
        value: {
          exe: '/opt/brellin/brellin-mcp',
          claudeInstalled: true,
          claudeConfigured: false,
          snippet: '{\n  "mcpServers": {}\n}',
        },
      },
    ],
  ]);
}

const state = {
  commands: defaultCommands(),
  listeners: new Map(),
  dialogs: [],
  calls: [],
  opened: [],
};

// Posting a reactive proxy to WebKit loses the message; a structured clone fails on one the same way,
// so the fake refuses what the real bridge could not carry.
function plain(value) {
  return structuredClone(value);
}

function answerOf(entry, args) {
  if (!entry) return Promise.reject('unknown command');
  if (typeof entry === 'function') {
    try {
      return Promise.resolve(entry(args));
    } catch (err) {
      return Promise.reject(err);
    }
  }
  if ('error' in entry) return Promise.reject(entry.error);
  return Promise.resolve(structuredClone(entry.value));
}

export const fake = {
  /** Every command call, in order: {cmd, args}. Dialogs: {cmd: 'dialog:open'|'dialog:save', args}. */
  get calls() {
    return state.calls;
  },

  /** Back to a fresh backend: default answers, no calls, no subscriptions, no queued dialogs. */
  reset() {
    state.commands = defaultCommands();
    state.listeners = new Map();
    state.dialogs = [];
    state.calls = [];
    state.opened = [];
  },

  /** The command answers with this value, or, given a function, with what it returns or throws. */
  answer(cmd, valueOrFn) {
    state.commands.set(cmd, typeof valueOrFn === 'function' ? valueOrFn : { value: valueOrFn });
  },

  /** The command fails with this text. */
  fail(cmd, text) {
    state.commands.set(cmd, { error: text });
  },

  /** A command that stays unanswered until the test settles it: returns {resolve, reject}. */
  hold(cmd) {
    const held = {};
    state.commands.set(
      cmd,
      () =>
        new Promise((resolve, reject) => {
          held.resolve = resolve;
          held.reject = reject;
        }),
    );
    return held;
  },

  /** Calls of one command, their arguments in order. */
  argsOf(cmd) {
    return state.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  },

  count(cmd) {
    return state.calls.filter((c) => c.cmd === cmd).length;
  },

  /** The next dialog answers with this (null for cancelled, a path or a list of paths). */
  queueDialog(answer) {
    state.dialogs.push(answer);
  },

  /** Addresses handed to the browser opener. */
  get opened() {
    return state.opened;
  },

  /** Delivers an event to its subscribers; resolves once every handler has finished. */
  emit(name, payload) {
    const handlers = [...(state.listeners.get(name) ?? [])];
    return Promise.all(handlers.map((h) => Promise.resolve().then(() => h(payload))));
  },

  /** A file drag over the window: kind 'enter', 'over', 'drop' or 'leave'. */
  drag(kind, paths = []) {
    return fake.emit(DRAG_EVENT, { kind, paths });
  },

  /** Number of live subscriptions to an event (the drag channel is "window:drag"). */
  subscribers(name) {
    return state.listeners.get(name)?.size ?? 0;
  },

  /** Lets pending answers and the work they start run to completion. */
  async settle(rounds = 10) {
    for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
  },
};

export function invoke(cmd, args = {}) {
  let copy;
  try {
    copy = plain(args);
  } catch (err) {
    return Promise.reject(`could not post arguments of ${cmd}: ${err.message}`);
  }
  state.calls.push({ cmd, args: copy });
  return answerOf(state.commands.get(cmd), copy);
}

export async function listen(event, handler) {
  if (!state.listeners.has(event)) state.listeners.set(event, new Set());
  const set = state.listeners.get(event);
  const entry = (payload) => handler(payload);
  set.add(entry);
  return () => set.delete(entry);
}

export function onDragDrop(handler) {
  return listen(DRAG_EVENT, (p) => handler({ kind: p?.kind, paths: p?.paths ?? [] }));
}

function dialog(kind, options) {
  state.calls.push({ cmd: 'dialog:' + kind, args: plain(options) });
  if (state.dialogs.length === 0) return Promise.resolve(null);
  const next = state.dialogs.shift();
  return next instanceof Error ? Promise.reject(next.message) : Promise.resolve(next);
}

export function openDialog(options = {}) {
  return dialog('open', options);
}

export function saveDialog(options = {}) {
  return dialog('save', options);
}

export function openUrl(url) {
  state.opened.push(url);
  return Promise.resolve(null);
}

export function convertFileSrc(path) {
  return 'http://127.0.0.1:9/media' + path;
}
