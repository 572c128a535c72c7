// Start-up and shutdown of the real application: a used data folder, one that cannot be made, no
// display, the development server, and quitting while a job runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';

import { DEFAULT_BINARY, launch, recordEvents, recordedEvents, runBinary, writeWav } from './harness.mjs';

describe('start-up on a used data folder', () => {
  test('the previous output is gone, settings are kept, and quitting with a job running ends at once', async () => {
    let stale;
    const app = await launch({
      prepare: async (a) => {
        stale = path.join(a.dataDir, 'output', 'job-1', 'old.mid');
        fs.mkdirSync(path.dirname(stale), { recursive: true });
        fs.writeFileSync(stale, 'MThd');
        fs.writeFileSync(path.join(a.dataDir, 'settings.json'), '{\n  "gpu": "OFF"\n}');
      },
    });
    try {
      assert.equal(fs.existsSync(path.join(app.outputDir)), false);
      assert.equal((await app.invoke('get_settings')).ok.gpu, 'OFF');
      await app.waitFor(async () => (await app.invoke('get_status')).ok.state === 'ready', { timeoutMs: 60000 });
      await recordEvents(app);
      const song = writeWav(path.join(app.root, 'long.wav'), { seconds: 240 });
      assert.deepEqual(await app.invoke('transcribe_files', { paths: [song], stems: false }), {
        ok: [{ id: 1, path: song }],
      });
      await app.waitFor(async () => (await recordedEvents(app)).some((e) => e.name === 'amt:progress'), {
        what: 'the job to run',
      });
      const closing = Date.now();
      await fetch(`${app.base}/session/${app.session}/window`, { method: 'DELETE', signal: AbortSignal.timeout(10000) });
      const ended = await app.exited(10000);
      assert.ok(ended !== null, 'the process did not end');
      // The 400 ms telemetry wait and no waiting for the job (which would take many seconds).
      assert.ok(ended - closing >= 350, `ended after ${ended - closing} ms`);
      assert.ok(ended - closing < 3000, `ended after ${ended - closing} ms`);
      assert.equal(fs.existsSync(path.join(app.outputDir, 'job-1', 'long.mid')), false);
    } finally {
      await app.close();
    }
  });
});

describe('a data folder that cannot be made', () => {
  test('the window still opens and the commands that need the folder give their texts', async () => {
    const app = await launch({
      prepare: async (a) => {
        // A file where the data folder's parent should be.
        fs.writeFileSync(path.join(a.root, 'blocked'), 'not a folder');
        a.env.XDG_DATA_HOME = path.join(a.root, 'blocked', 'data');
      },
    });
    try {
      assert.deepEqual((await app.invoke('get_status')).ok.message, null);
      assert.deepEqual((await app.invoke('get_settings')).ok, {
        gpu: null,
        splitMode: null,
        analytics: null,
        checkUpdates: null,
      });
      assert.deepEqual(await app.invoke('set_settings', { settings: { gpu: 'off' } }), {
        error: 'Not a directory (os error 20)',
      });
      // The page's players have no folder to play from.
      const mediaBase = await app.execute(() => window.__BRELLIN__.mediaBase);
      const res = await fetch(mediaBase + path.join(app.root, 'blocked', 'data', 'com.tovarel.brellin', 'output', 'x.wav'));
      assert.equal(res.status, 404);
    } finally {
      await app.close();
    }
  });

  test('without HOME and XDG_DATA_HOME the folder does not resolve and the shell says so', async () => {
    const app = await launch({ env: { HOME: null, XDG_DATA_HOME: null } });
    try {
      assert.deepEqual(await app.invoke('set_settings', { settings: { gpu: 'off' } }), {
        error: 'cannot resolve the app config directory',
      });
      assert.deepEqual(await app.invoke('transcribe_files', { paths: ['/x.wav'], stems: false }), {
        ok: [{ id: 1, path: '/x.wav' }],
      });
    } finally {
      await app.close();
    }
  });
});

describe('without a display', () => {
  test('the program ends with status 101 and one line saying why', async () => {
    const home = fs.mkdtempSync('/tmp/brellin-nodisplay-');
    const run = await runBinary({ binary: DEFAULT_BINARY, env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: home } });
    assert.equal(run.code, 101);
    assert.equal(run.stderr, 'error while running the application: cannot open display \n');
  });
});

describe('the development server', () => {
  test('--dev loads the page from port 1428 and the bridge serves it', async (t) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>dev</title><div id="app"><p>served by the development server</p></div>');
    });
    const listening = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(1428, 'localhost', () => resolve(true));
    });
    if (!listening) return t.skip('port 1428 is taken');
    try {
      const app = await launch({ args: ['--dev'] });
      try {
        assert.equal(await app.url(), 'http://localhost:1428/');
        assert.equal((await app.invoke('get_status')).ok !== undefined, true);
        assert.match(await app.execute(() => window.__BRELLIN__.mediaBase), /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
      } finally {
        await app.close();
      }
    } finally {
      server.close();
    }
  });
});
