// End-to-end harness: drives the real application window under its own Xvfb through WebKitWebDriver.
// Node 20, no packages: `node --test tests/e2e/<name>.test.mjs`.
//
//   import { launch } from './harness.mjs';
//   const app = await launch({ env: { BRELLIN_AUTODROP: '/x.mp3' } });
//   try { ... } finally { await app.close(); }
//
// launch(options) starts Xvfb, WebKitWebDriver and a session whose browser is the application
// started with --automation, then waits until the page has mounted (#app has content). Options:
//   binary       the executable (default: $BRELLIN_BINARY, else build/bin/brellin of this checkout)
//   args         more arguments after --automation (e.g. ['--dev'])
//   env          extra environment for the application (set on the driver, which passes it on)
//   root         a folder to use as the run's HOME and XDG base (default: a fresh temporary folder)
//   prepare(app) async callback run before the application starts (e.g. to fill app.dataDir)
//   waitForMount wait for the mounted page (default true)
//   size         Xvfb screen 'WxHxD' (default '1600x1200x24')
//   timeoutMs    limit of every WebDriver request (default 30000)
// The application's environment: HOME=<root>/home, XDG_DATA_HOME=<root>/data,
// XDG_RUNTIME_DIR=<root>/run, XDG_CACHE_HOME, XDG_CONFIG_HOME, TOVAREL_API_BASE (a closed local port
// unless given), BRELLIN_TEST_DIALOGS=<root>/dialogs.jsonl (answers of the native dialogs, one JSON
// line each; requests are recorded in dialogs.jsonl.asked), BRELLIN_TEST_OPENED_URLS=<root>/opened.txt
// (addresses the URL opener let through), BRELLIN_TRACE=<root>/trace.log (timestamped milestones),
// DBUS_SESSION_BUS_ADDRESS=disabled:, NO_AT_BRIDGE=1, GDK_BACKEND=x11, and `env` on top.
//
// The returned object:
//   root, dataDir (<root>/data/com.tovarel.brellin), outputDir, env, binary, pid (the application),
//   base and session (the driver's address and the session id, for raw WebDriver requests)
//   dialogAnswers(...answers)   appends answers for the next native dialogs
//   dialogRequests()            the dialog requests recorded so far (parsed)
//   openedUrls()                the addresses the URL opener let through
//   trace()                     [{ms, what}] from the trace file
//   find(css) / findAll(css)    element ids; throws (or []) when absent
//   click(cssOrId) / text(cssOrId) / attribute(cssOrId, name) / property(cssOrId, name)
//   switchToFrame(cssOrId)      finds and scripts run in that frame of the page from now on; null: the
//                               top frame again
//   execute(fnOrBody, ...args)  synchronous script in the page; returns its value
//   executeAsync(fnOrBody, ...args)  asynchronous script: the last argument is the callback; a function
//                               given here may be async and simply return its value
//   invoke(cmd, args)           posts {op:'invoke'} to the bridge; {ok} or {error}
//   post(message)               posts any message to the bridge (window.__BRELLIN__.post); the parsed answer
//   waitFor(fn, {timeoutMs, intervalMs, what})  polls an async predicate until it returns truthy
//   windowRect() / setWindowRect({x, y, width, height})
//   screenshot(file)            writes a full-window PNG (crop it for elements)
//   url() / navigate(url)
//   alive()                     whether the application process still runs
//   exited(timeoutMs)           waits for the application to end; its end time (ms) or null
//   close()                     ends the session and every process; safe to call twice
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../..');
export const DEFAULT_BINARY = process.env.BRELLIN_BINARY || path.join(SOURCE_DIR, 'build/bin/brellin');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const live = new Set(); // every process started here, reaped at exit whatever happens
function reapAll() {
  for (const child of live) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {}
  }
}
process.on('exit', reapAll);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { reapAll(); process.exit(130); });

function track(child) {
  live.add(child);
  child.once('exit', () => live.delete(child));
  return child;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself and writes its number to the descriptor we give it.
async function startXvfb(size) {
  const child = track(
    spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    }),
  );
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const display = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start: ' + stderr)), 15000);
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + out.trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}: ${stderr}`));
    });
  });
  return { child, display };
}

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function stop(child, graceMs = 2000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  try {
    child.kill('SIGTERM');
  } catch {}
  const timer = setTimeout(() => {
    try {
      child.kill('SIGKILL');
    } catch {}
  }, graceMs);
  await done;
  clearTimeout(timer);
}

function fnSource(fnOrBody) {
  return typeof fnOrBody === 'function' ? `return (${fnOrBody}).apply(null, arguments);` : fnOrBody;
}

export async function launch(options = {}) {
  const binary = options.binary || DEFAULT_BINARY;
  if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);
  const timeoutMs = options.timeoutMs ?? 30000;
  const root = options.root || fs.mkdtempSync(path.join(os.tmpdir(), 'brellin-e2e-'));
  for (const d of ['home', 'data', 'run', 'cache', 'config']) fs.mkdirSync(path.join(root, d), { recursive: true });
  fs.chmodSync(path.join(root, 'run'), 0o700);
  const dataDir = path.join(root, 'data', 'com.tovarel.brellin');
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    TOVAREL_API_BASE: 'http://127.0.0.1:9',
    BRELLIN_TEST_DIALOGS: path.join(root, 'dialogs.jsonl'),
    BRELLIN_TEST_OPENED_URLS: path.join(root, 'opened.txt'),
    BRELLIN_TRACE: path.join(root, 'trace.log'),
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    ...(options.env || {}),
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined || v === null) delete env[k];
  if (!fs.existsSync(env.BRELLIN_TEST_DIALOGS ?? '/nonexistent')) fs.writeFileSync(env.BRELLIN_TEST_DIALOGS, '');

  const app = {
    root,
    dataDir,
    outputDir: path.join(dataDir, 'output'),
    env,
    binary,
    pid: null,
    xvfb: null,
    driver: null,
    session: null,
    base: null,
  };

  const request = async (method, url, body, ms = timeoutMs) => {
    const res = await fetch(app.base + url, {
      method,
      headers: body ? { 'content-type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(ms),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) {
      const v = json.value || {};
      throw new Error(`WebDriver ${method} ${url}: ${res.status} ${v.error || ''} ${v.message || ''}`.trim());
    }
    return json.value;
  };
  const sessionRequest = (method, url, body, ms) => request(method, `/session/${app.session}${url}`, body, ms);

  app.close = async () => {
    if (app.closed) return;
    app.closed = true;
    if (app.session) {
      try {
        await request('DELETE', `/session/${app.session}`, undefined, 10000);
      } catch {}
      app.session = null;
    }
    if (app.pid && isAlive(app.pid)) {
      await app.exited(3000);
      if (isAlive(app.pid)) {
        try {
          process.kill(app.pid, 'SIGKILL');
        } catch {}
      }
    }
    await stop(app.driver);
    await stop(app.xvfb);
  };

  try {
    const x = await startXvfb(options.size || '1600x1200x24');
    app.xvfb = x.child;
    env.DISPLAY = x.display;
    if (options.prepare) await options.prepare(app);

    const port = await freePort();
    app.base = `http://127.0.0.1:${port}`;
    // The application inherits the driver's working folder: files it may write there stay in the run's root.
    app.driver = track(
      spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] }),
    );
    app.driverLog = '';
    app.driver.stdout.on('data', (d) => (app.driverLog += d));
    app.driver.stderr.on('data', (d) => (app.driverLog += d));
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        await request('GET', '/status', undefined, 1000);
        break;
      } catch (e) {
        if (Date.now() > deadline) throw new Error('WebKitWebDriver did not start: ' + app.driverLog);
        await sleep(50);
      }
    }
    const created = await request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...(options.args || [])] },
        },
      },
    });
    app.session = created.sessionId;
    const kids = childrenOf(app.driver.pid).filter((pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`) === fs.realpathSync(binary);
      } catch {
        return false;
      }
    });
    app.pid = kids[0] ?? null;
  } catch (e) {
    // A failed start must not leave the application behind: the driver's children go first.
    if (app.driver) for (const pid of childrenOf(app.driver.pid)) try { process.kill(pid, 'SIGKILL'); } catch {}
    await app.close();
    throw e;
  }

  // Element ids handed out are prefixed "id:" so that they cannot be mistaken for selectors.
  const elementId = async (target) => (target.startsWith('id:') ? target : await app.find(target)).slice(3);

  Object.assign(app, {
    async find(css) {
      const v = await sessionRequest('POST', '/element', { using: 'css selector', value: css });
      return 'id:' + v[ELEMENT];
    },
    async findAll(css) {
      const v = await sessionRequest('POST', '/elements', { using: 'css selector', value: css });
      return v.map((e) => 'id:' + e[ELEMENT]);
    },
    async click(target) {
      await sessionRequest('POST', `/element/${await elementId(target)}/click`, {});
    },
    async text(target) {
      return sessionRequest('GET', `/element/${await elementId(target)}/text`);
    },
    async attribute(target, name) {
      return sessionRequest('GET', `/element/${await elementId(target)}/attribute/${name}`);
    },
    async property(target, name) {
      return sessionRequest('GET', `/element/${await elementId(target)}/property/${name}`);
    },
    async switchToFrame(target) {
      await sessionRequest('POST', '/frame', { id: target === null ? null : { [ELEMENT]: await elementId(target) } });
    },
    async execute(fnOrBody, ...args) {
      return sessionRequest('POST', '/execute/sync', { script: fnSource(fnOrBody), args });
    },
    async executeAsync(fnOrBody, ...args) {
      const script =
        typeof fnOrBody === 'function'
          ? `const done = arguments[arguments.length - 1];
             Promise.resolve((${fnOrBody}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
               .then(done, (e) => done({ __harnessError: String(e && e.message || e) }));`
          : fnOrBody;
      const v = await sessionRequest('POST', '/execute/async', { script, args });
      if (v && typeof v === 'object' && '__harnessError' in v) throw new Error('page script failed: ' + v.__harnessError);
      return v;
    },
    async post(message) {
      const answer = await app.executeAsync(
        (m) => window.__BRELLIN__.post(m),
        message,
      );
      return JSON.parse(answer);
    },
    async invoke(cmd, args = {}) {
      return app.post({ op: 'invoke', cmd, args });
    },
    async waitFor(fn, { timeoutMs: limit = 20000, intervalMs = 50, what = 'condition' } = {}) {
      const end = Date.now() + limit;
      let last;
      for (;;) {
        try {
          last = await fn();
          if (last) return last;
        } catch (e) {
          last = e;
        }
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ''));
        await sleep(intervalMs);
      }
    },
    async windowRect() {
      return sessionRequest('GET', '/window/rect');
    },
    async setWindowRect(rect) {
      return sessionRequest('POST', '/window/rect', rect);
    },
    async screenshot(file) {
      const b64 = await sessionRequest('GET', '/screenshot', undefined, 60000);
      fs.writeFileSync(file, Buffer.from(b64, 'base64'));
      return file;
    },
    async url() {
      return sessionRequest('GET', '/url');
    },
    async navigate(url) {
      return sessionRequest('POST', '/url', { url });
    },
    alive() {
      return app.pid !== null && isAlive(app.pid);
    },
    async exited(limit = 5000) {
      const end = Date.now() + limit;
      while (Date.now() < end) {
        if (!app.alive()) return Date.now();
        await sleep(5);
      }
      return app.alive() ? null : Date.now();
    },
    dialogAnswers(...answers) {
      fs.appendFileSync(env.BRELLIN_TEST_DIALOGS, answers.map((a) => JSON.stringify(a) + '\n').join(''));
    },
    dialogRequests() {
      const file = env.BRELLIN_TEST_DIALOGS + '.asked';
      if (!fs.existsSync(file)) return [];
      return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    openedUrls() {
      const file = env.BRELLIN_TEST_OPENED_URLS;
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
    },
    trace() {
      const file = env.BRELLIN_TRACE;
      if (!file || !fs.existsSync(file)) return [];
      return fs
        .readFileSync(file, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => ({ ms: Number(l.slice(0, l.indexOf(' '))), what: l.slice(l.indexOf(' ') + 1) }));
    },
  });

  if (options.waitForMount ?? true) {
    try {
      await app.waitFor(() => app.execute(() => (document.getElementById('app')?.childElementCount ?? 0) > 0), {
        what: 'the page to mount',
      });
    } catch (e) {
      await app.close();
      throw e;
    }
  }
  return app;
}

// Runs the executable directly (not through the driver) with the environment of `app`; resolves with
// {code, signal, stdout, stderr, ms} when it ends, or kills it after `timeoutMs`.
export function runBinary(app, args = [], { timeoutMs = 15000, env = {} } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = track(
      spawn(app.binary, args, { cwd: app.root ?? os.tmpdir(), env: { ...app.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] }),
    );
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}

// Writes a 16-bit mono PCM WAV of `seconds` with sine tones: notes [{freq, start, end}] (seconds);
// default one 440 Hz tone over the whole length. A small fixture for jobs and players.
export function writeWav(file, { seconds = 2, rate = 22050, notes } = {}) {
  const tones = notes ?? [{ freq: 440, start: 0, end: seconds }];
  const frames = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + frames * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + frames * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    let v = 0;
    for (const n of tones) if (t >= n.start && t < n.end) v += Math.sin(2 * Math.PI * n.freq * t) * 0.3;
    buf.writeInt16LE(Math.max(-32767, Math.min(32767, Math.round(v * 32767))), 44 + i * 2);
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, buf);
  return file;
}

// Records every event the shell delivers to the page from now on (in window.__events), keeping the
// page's own listeners working.
export async function recordEvents(app) {
  await app.execute(() => {
    const shell = window.__BRELLIN__;
    if (shell.__recording) return;
    shell.__recording = true;
    window.__events = [];
    const original = shell.emit;
    shell.emit = (name, payload) => {
      window.__events.push({ name, payload });
      return original?.(name, payload);
    };
  });
}

export async function recordedEvents(app) {
  return app.execute(() => window.__events ?? []);
}

// Records every status text each job card shows, in order, as the page draws them (not sampled);
// statusesSeen(app) then gives {jobId: [text, ...]}.
export async function recordStatuses(app) {
  await app.execute(() => {
    const seen = (window.__statusesSeen = {});
    const record = () => {
      for (const card of document.querySelectorAll('[data-job]')) {
        const list = (seen[card.dataset.job] ??= []);
        const text = card.querySelector('.job-status')?.textContent;
        if (list.at(-1) !== text) list.push(text);
      }
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
    record();
  });
}
export const statusesSeen = (app) => app.execute(() => window.__statusesSeen);
