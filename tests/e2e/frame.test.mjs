// The application frame, the setup wizard and the settings page in the real window, against the real
// backend on a temporary data folder. Set BRELLIN_E2E_SHOTS to a folder to keep full-window
// screenshots of every page and state these tests pass through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { launch, sleep, SOURCE_DIR, DEFAULT_BINARY } from './harness.mjs';

const SHOTS = process.env.BRELLIN_E2E_SHOTS;
const PYTHON = process.env.BRELLIN_PYTHON3 || '/usr/bin/python3';
const ACCENT_BRIGHT = 'rgb(155, 127, 240)';

const tempRoot = () => fs.mkdtempSync(path.join(os.tmpdir(), 'brellin-frame-'));

// Lets the page render what the last change asked for before a screenshot or a visual check.
async function settle(app) {
  await app.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await sleep(250);
}

async function shot(app, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await settle(app);
  await app.screenshot(path.join(SHOTS, `${name}.png`));
}

// Marks the first element matching `css` whose text is `text`, so that WebDriver can click it as a
// user would (a real click, which also counts as a user gesture).
async function byText(app, css, text) {
  const found = await app.execute(
    (sel, t) => {
      document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
      const el = [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === t);
      el?.setAttribute('data-e2e', '1');
      return !!el;
    },
    css,
    text,
  );
  if (!found) throw new Error(`no ${css} reading "${text}"`);
  return '[data-e2e="1"]';
}

// The harness's click takes an element id from find(); it does not resolve a selector itself.
const click = async (app, css) => app.click(await app.find(css));

async function clickText(app, css, text) {
  await click(app, await byText(app, css, text));
}

const textOf = (app, css) => app.execute((sel) => document.querySelector(sel)?.innerText ?? null, css);

const present = (app, css) => app.execute((sel) => !!document.querySelector(sel), css);

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

async function waitForFile(app, file, check, what) {
  return app.waitFor(
    () => {
      try {
        return check(readJson(file));
      } catch {
        return false;
      }
    },
    { what },
  );
}

// The start-up sequence has run once the engine label left "Starting…" and a bridge call made after it
// has come back: commands are answered in order.
async function started(app) {
  await app.waitFor(
    () => app.execute(() => document.querySelector('[data-testid=engine-label]')?.textContent !== 'Starting…'),
    { what: 'the start-up sequence' },
  );
  await app.invoke('get_status');
  await settle(app);
}

function markOnboarded(app) {
  fs.mkdirSync(app.dataDir, { recursive: true });
  fs.writeFileSync(path.join(app.dataDir, 'onboarded'), '1');
}

// tests/http_server.py answers "/body/HEX..." with those bytes, whatever path follows.
async function manifestServer(t) {
  const child = spawn(PYTHON, [path.join(SOURCE_DIR, 'tests/http_server.py'), path.join(tempRoot(), 'requests.jsonl')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => child.kill('SIGKILL'));
  const [line] = await Promise.race([
    readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]().next().then((r) => [r.value]),
    sleep(10000).then(() => [null]),
  ]);
  if (!line) throw new Error('the test HTTP server did not start');
  return (manifest) => `http://127.0.0.1:${line.trim()}/body/${Buffer.from(JSON.stringify(manifest)).toString('hex')}`;
}

test('first run: wizard, skip with both boxes unticked, restart without it, settings reach the file', async () => {
  const root = tempRoot();
  let app = await launch({ root });
  const settingsFile = path.join(app.dataDir, 'settings.json');
  try {
    await app.waitFor(() => present(app, '.wizard-layer'), { what: 'the setup wizard' });
    await shot(app, 'wizard-welcome');
    await clickText(app, '.box button', 'Continue');
    await shot(app, 'wizard-downloads');
    await clickText(app, '.box button', 'Continue');
    await shot(app, 'wizard-ready');
    await clickText(app, '.box button', 'Back');
    await clickText(app, '.box button', 'Back');

    for (const id of await app.findAll('.check')) await app.click(id);
    assert.deepEqual(await app.execute(() => [...document.querySelectorAll('.check input')].map((c) => c.checked)), [false, false]);
    await clickText(app, 'button', 'Skip setup');

    await app.waitFor(() => fs.existsSync(path.join(app.dataDir, 'onboarded')), { what: 'the setup marker' });
    await waitForFile(app, settingsFile, (s) => s.analytics === false && s.checkUpdates === false, 'the settings file');
    assert.deepEqual(readJson(settingsFile), { gpu: 'auto', splitMode: 'stems', analytics: false, checkUpdates: false });
    assert.equal(await present(app, '.wizard-layer'), false);
  } finally {
    await app.close();
  }

  app = await launch({ root });
  try {
    await started(app);
    assert.equal(await present(app, '.wizard-layer'), false, 'the wizard came back after a restart');

    await clickText(app, 'nav button', 'Settings');
    await app.waitFor(() => present(app, '.settings-page'), { what: 'the settings page' });
    // The boxes unticked in the wizard show as switched off here.
    assert.deepEqual(await app.execute(() => [...document.querySelectorAll('input.switch')].map((c) => c.checked)), [true, false, false]);
    await shot(app, 'settings');

    // A click on the row's text toggles its switch.
    await clickText(app, '.srow .stitle', 'Use the graphics card for separation when available');
    await waitForFile(app, settingsFile, (s) => s.gpu === 'off', 'gpu "off" in the settings file');
    await app.execute(() => {
      const select = document.querySelector('.settings-page select');
      select.value = 'song';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await waitForFile(app, settingsFile, (s) => s.splitMode === 'song', 'splitMode "song" in the settings file');
    assert.deepEqual(readJson(settingsFile), { gpu: 'off', splitMode: 'song', analytics: false, checkUpdates: false });
  } finally {
    await app.close();
  }
});

// The update page is handed to xdg-open; a stand-in earlier on PATH records the address instead.
function recordingXdgOpen() {
  const dir = tempRoot();
  const log = path.join(dir, 'xdg-open.log');
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  return {
    env: { PATH: `${dir}:${process.env.PATH}` },
    opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  };
}

test('update bar and the "Update needed" overlay against a local update service', async (t) => {
  const api = await manifestServer(t);
  const browser = recordingXdgOpen();

  let app = await launch({
    env: { ...browser.env, TOVAREL_API_BASE: api({ latest: '0.9.0', notes: 'Faster stems', url: 'https://tovarel.com/download' }) },
    prepare: markOnboarded,
  });
  try {
    await app.waitFor(() => present(app, '.update-bar'), { what: 'the update bar' });
    assert.equal((await textOf(app, '.update-bar .update-text')).trim(), 'Version 0.9.0 is available: Faster stems.');
    await shot(app, 'update-bar');
    await clickText(app, '.update-bar button', 'Download');
    await app.waitFor(() => browser.opened().includes('https://tovarel.com/download'), { what: 'the download page opened' });
    await clickText(app, '.update-bar button', 'Later');
    await app.waitFor(async () => !(await present(app, '.update-bar')), { what: 'the bar to go' });
  } finally {
    await app.close();
  }

  // A required update on a first run: the overlay, not the wizard, and nothing behind it answers.
  app = await launch({
    env: { ...browser.env, TOVAREL_API_BASE: api({ latest: '0.9.0', minSupported: '0.9.0', url: 'https://tovarel.com/get' }) },
  });
  try {
    await app.waitFor(() => present(app, '.overlay'), { what: 'the "Update needed" overlay' });
    await started(app);
    assert.equal(await present(app, '.wizard-layer'), false);
    assert.equal(await present(app, '.update-bar'), false);
    assert.equal(
      (await textOf(app, '.overlay p')).trim(),
      'This version of Tovarel Brellin has to be updated before it can keep running. The download only takes a moment.',
    );
    await shot(app, 'update-needed');
    await assert.rejects(click(app, await byText(app, 'nav button', 'Settings')), /intercepted|not interactable/);
    assert.equal(await present(app, '.settings-page'), false);
    await clickText(app, '.overlay button', 'Download the update');
    await app.waitFor(() => browser.opened().includes('https://tovarel.com/get'), { what: 'the download page opened' });
  } finally {
    await app.close();
  }
});

// The app with a companion server beside it: the real one when the build made it, else a stand-in file
// (the app only checks that a regular file is there).
function appWithCompanion() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brellin-bin-'));
  const binDir = path.dirname(DEFAULT_BINARY);
  fs.copyFileSync(DEFAULT_BINARY, path.join(dir, 'brellin'));
  fs.chmodSync(path.join(dir, 'brellin'), 0o755);
  for (const lib of fs.readdirSync(binDir).filter((f) => f.endsWith('.so.1'))) {
    fs.symlinkSync(path.join(binDir, lib), path.join(dir, lib));
  }
  const companion = path.join(binDir, 'brellin-mcp');
  if (fs.existsSync(companion)) fs.copyFileSync(companion, path.join(dir, 'brellin-mcp'));
  else fs.writeFileSync(path.join(dir, 'brellin-mcp'), '#!/bin/sh\n', { mode: 0o755 });
  return dir;
}

test('MCP card: Connect writes the Claude Desktop entry, Disconnect removes it and keeps the rest', async () => {
  const binDir = appWithCompanion();
  const others = { theme: 'dark', mcpServers: { other: { command: '/usr/local/bin/other-server' } } };
  let configFile;
  const app = await launch({
    binary: path.join(binDir, 'brellin'),
    prepare: (a) => {
      markOnboarded(a);
      // Where Claude Desktop's Linux builds keep their configuration.
      const claude = path.join(a.env.XDG_CONFIG_HOME, 'Claude');
      fs.mkdirSync(claude, { recursive: true });
      configFile = path.join(claude, 'claude_desktop_config.json');
      fs.writeFileSync(configFile, JSON.stringify(others, null, 2));
    },
  });
  try {
    await clickText(app, 'nav button', 'Settings');
    await app.waitFor(() => app.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Connect' && !b.disabled)), {
      what: 'an enabled Connect button',
    });
    await clickText(app, 'button', 'Connect');
    await app.waitFor(() => present(app, '[data-testid=mcp-note]'), { what: 'the note after Connect' });
    assert.equal(await textOf(app, '[data-testid=mcp-note]'), 'Added. Restart Claude Desktop and the tools appear automatically.');
    const written = readJson(configFile);
    assert.deepEqual(written.mcpServers['tovarel-brellin'], { command: path.join(binDir, 'brellin-mcp') });
    assert.deepEqual(written.mcpServers.other, others.mcpServers.other);
    assert.equal(written.theme, 'dark');

    // The snippet for other clients, copied through the clipboard by a real click.
    await clickText(app, 'summary', 'Using Claude Code or another MCP client? Get the config');
    await clickText(app, 'button', 'Copy config');
    await app.waitFor(async () => (await textOf(app, '[data-testid=mcp-note]')) === 'Copied.', { what: '"Copied."' });
    await app.execute(() => document.querySelector('.settings-page').scrollTo(0, 1e6));
    await shot(app, 'settings-mcp-connected');

    await clickText(app, 'button', 'Disconnect');
    await app.waitFor(() => app.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Connect')), {
      what: 'the Connect button again',
    });
    assert.equal(await present(app, '[data-testid=mcp-note]'), false);
    assert.deepEqual(readJson(configFile), others);
  } finally {
    await app.close();
    fs.rmSync(binDir, { recursive: true, force: true });
  }
});

async function pressTab(app) {
  const res = await fetch(`${app.base}/session/${app.session}/actions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' }] }],
    }),
    signal: AbortSignal.timeout(10000),
  });
  assert.equal(res.status, 200, 'the Tab key could not be sent');
}

const focusOutline = (app) =>
  app.execute(() => {
    const el = document.activeElement;
    const cs = getComputedStyle(el);
    return { tag: el.tagName, text: el.textContent.trim(), style: cs.outlineStyle, width: cs.outlineWidth, color: cs.outlineColor };
  });

test('focus outline for the keyboard only; at the smallest window no body scroll bar, pages scroll inside', async () => {
  const app = await launch({ prepare: markOnboarded });
  try {
    await started(app);
    await clickText(app, 'nav button', 'Settings');
    await app.waitFor(() => present(app, '.settings-page'), { what: 'the settings page' });
    await settle(app);

    // A mouse click focuses the button without the ring; Tab moves on and shows it.
    const clicked = await focusOutline(app);
    assert.equal(clicked.text, 'Settings');
    assert.equal(clicked.style, 'none');
    await pressTab(app);
    await settle(app);
    const tabbed = await focusOutline(app);
    assert.equal(tabbed.tag, 'SELECT');
    assert.deepEqual([tabbed.style, tabbed.width, tabbed.color], ['solid', '2px', ACCENT_BRIGHT]);
    await pressTab(app);
    await settle(app);
    const next = await focusOutline(app);
    assert.equal(next.tag, 'BUTTON');
    assert.deepEqual([next.style, next.width, next.color], ['solid', '2px', ACCENT_BRIGHT]);
    await shot(app, 'settings-keyboard-focus');

    // Resizing takes the keyboard focus from the window under Xvfb, so it comes last.
    await app.setWindowRect({ width: 720, height: 520 });
    await app.waitFor(() => app.execute(() => innerWidth <= 720 && innerHeight <= 520), { what: 'the smaller window' });
    await settle(app);
    const sizes = await app.execute(() => {
      const page = document.querySelector('.settings-page');
      const doc = document.scrollingElement;
      return {
        docScrolls: doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth,
        bodyOverflow: getComputedStyle(document.body).overflow,
        pageScrolls: page.scrollHeight > page.clientHeight,
        footerBottom: document.querySelector('footer').getBoundingClientRect().bottom,
        height: innerHeight,
      };
    });
    assert.equal(sizes.docScrolls, false, 'the body scrolls');
    assert.equal(sizes.bodyOverflow, 'hidden');
    assert.equal(sizes.pageScrolls, true, 'the settings page does not scroll inside its area');
    assert.equal(sizes.footerBottom, sizes.height, 'the footer is not at the bottom of the window');
    await shot(app, 'min-settings');
    await clickText(app, 'nav button', 'MIDI');
    await shot(app, 'min-midi');
    await app.execute(() => document.querySelectorAll('nav button')[3].click());
    await app.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Replay').click());
    await shot(app, 'min-wizard');
  } finally {
    await app.close();
  }
});
