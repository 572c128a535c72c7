// The application window end to end: the page, the bridge, events, the page's policy, the window's
// size, the media server's scope, the URL opener, navigation, dialogs' test seam and a second launch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launch, recordEvents, recordedEvents, runBinary, sleep, writeWav } from './harness.mjs';

// A raw GET (no URL normalising, unlike fetch), for paths with "..".
function rawGet(base, rawPath, headers = {}) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: url.hostname, port: url.port, path: rawPath, headers, timeout: 5000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
    req.end();
  });
}

const encodePath = (p) => p.split('/').map(encodeURIComponent).join('/');

describe('the window', () => {
  let app;
  let mediaBase;
  before(async () => {
    app = await launch();
    mediaBase = await app.execute(() => window.__BRELLIN__.mediaBase);
  });
  after(async () => app?.close());

  test('the page mounts from the embedded files', async () => {
    assert.equal(await app.url(), 'brellin://app/index.html');
    assert.equal(await app.execute(() => document.title), 'Tovarel Brellin');
    assert.ok(await app.execute(() => document.getElementById('app').childElementCount > 0));
    // The shell's own definitions are there before the page's script ran, and the bridge with them.
    assert.match(await app.execute(() => window.__BRELLIN__.mediaBase), /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    assert.equal(await app.execute(() => typeof window.__BRELLIN__.emit), 'function');
  });

  test('the embedded files are served with their types; any other path is not found', async () => {
    const answers = await app.executeAsync(async () => {
      const get = async (p) => {
        const r = await fetch(p);
        return [r.status, r.headers.get('content-type')];
      };
      const script = document.querySelector('script[type=module]').getAttribute('src');
      const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
      return [await get('/index.html'), await get(script), await get(style), await get('/nope.js'), await get('/assets/'), await get('/index.html%00')];
    });
    assert.deepEqual(answers, [
      [200, 'text/html; charset=utf-8'],
      [200, 'text/javascript; charset=utf-8'],
      [200, 'text/css; charset=utf-8'],
      [404, 'text/plain; charset=utf-8'],
      [404, 'text/plain; charset=utf-8'],
      [404, 'text/plain; charset=utf-8'],
    ]);
  });

  test('a command answers with its result, and an error text arrives unchanged', async () => {
    const status = await app.invoke('get_status');
    assert.ok(['loading', 'ready'].includes(status.ok.state), JSON.stringify(status));
    assert.deepEqual(await app.invoke('transcribe_files', { paths: [], stems: false }), { error: 'no files given' });
    assert.deepEqual(await app.invoke('no_such_command'), { error: 'command no_such_command not found' });
    const settings = await app.invoke('get_settings');
    assert.deepEqual(Object.keys(settings.ok), ['gpu', 'splitMode', 'analytics', 'checkUpdates']);
    // Bad messages: an error answer each, and the window lives on.
    assert.deepEqual(await app.post('just a string'), { error: 'bridge message must be an object' });
    assert.deepEqual(await app.post({ op: 'teleport' }), { error: 'unknown bridge operation: teleport' });
    assert.deepEqual(await app.post({ op: 'invoke', cmd: 'get_status', args: [1] }), {
      error: 'command arguments must be an object',
    });
    assert.deepEqual(await app.post({ op: 'invoke', cmd: 'cancel_job', args: { id: 'x' } }).then((a) => 'error' in a), true);
    assert.ok(app.alive());
  });

  test('the policy blocks inline script and allows inline style', async () => {
    const result = await app.executeAsync(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.originalPolicy));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      const div = document.createElement('div');
      div.setAttribute('style', 'width: 123px; color: rgb(1, 2, 3)');
      document.body.appendChild(div);
      const style = document.createElement('style');
      style.textContent = '#styled-by-element { height: 45px; }';
      document.head.appendChild(style);
      const other = document.createElement('div');
      other.id = 'styled-by-element';
      document.body.appendChild(other);
      await new Promise((r) => setTimeout(r, 200));
      const out = {
        ran: window.__inlineRan === true,
        width: getComputedStyle(div).width,
        color: getComputedStyle(div).color,
        height: getComputedStyle(other).height,
        violations,
      };
      div.remove();
      other.remove();
      style.remove();
      script.remove();
      return out;
    });
    assert.equal(result.ran, false);
    assert.equal(result.width, '123px');
    assert.equal(result.color, 'rgb(1, 2, 3)');
    assert.equal(result.height, '45px');
    const port = new URL(mediaBase).port;
    assert.equal(
      result.violations[0],
      `default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://127.0.0.1:${port}`,
    );
  });

  test('the window opens at 1020 x 720, stops at 720 x 520 and grows without limit', async () => {
    const first = await app.windowRect();
    assert.equal(first.width, 1020);
    assert.equal(first.height, 720);
    await app.setWindowRect({ width: 400, height: 300 });
    await app.waitFor(async () => (await app.windowRect()).width !== 1020, { what: 'the resize' });
    const small = await app.windowRect();
    assert.equal(small.width, 720);
    assert.equal(small.height, 520);
    await app.setWindowRect({ width: 1500, height: 1100 });
    await app.waitFor(async () => (await app.windowRect()).width === 1500, { what: 'the resize' });
    assert.equal((await app.windowRect()).height, 1100);
    await app.setWindowRect({ width: 1020, height: 720 });
  });

  test('the media server serves job files, with ranges, and refuses everything else', async () => {
    const job = path.join(app.outputDir, 'job-7');
    const song = writeWav(path.join(job, 'a song ü.wav'), { seconds: 1 });
    fs.mkdirSync(path.join(job, 'sub'), { recursive: true });
    const outside = writeWav(path.join(app.root, 'next-to-recording.wav'), { seconds: 0.2 });
    fs.writeFileSync(path.join(app.dataDir, 'settings.json'), '{}');
    fs.symlinkSync(path.join(app.dataDir, 'settings.json'), path.join(job, 'escape.wav'));
    fs.symlinkSync(song, path.join(job, 'inside.wav'));

    const whole = await fetch(mediaBase + encodePath(song));
    assert.equal(whole.status, 200);
    assert.equal(whole.headers.get('content-type'), 'audio/wav');
    assert.equal(whole.headers.get('accept-ranges'), 'bytes');
    assert.deepEqual(Buffer.from(await whole.arrayBuffer()), fs.readFileSync(song));

    const part = await fetch(mediaBase + encodePath(song), { headers: { Range: 'bytes=4-11' } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get('content-range'), `bytes 4-11/${fs.statSync(song).size}`);
    assert.deepEqual(Buffer.from(await part.arrayBuffer()), fs.readFileSync(song).subarray(4, 12));
    const past = await fetch(mediaBase + encodePath(song), { headers: { Range: 'bytes=99999999-' } });
    assert.equal(past.status, 416);
    // No symbolic link is followed, not even one to a file inside.
    assert.equal((await fetch(mediaBase + encodePath(path.join(job, 'inside.wav')))).status, 403);

    const token = new URL(mediaBase).pathname;
    const origin = new URL(mediaBase).origin;
    const refused = [
      [token + encodePath(path.join(app.dataDir, 'settings.json')), 403],
      [token + encodePath(outside), 403],
      [token + encodePath(path.join(job, 'escape.wav')), 403],
      [token + encodePath(job), 403],
      [token + encodePath(path.join(job, 'sub')), 403],
      [token + encodePath(path.join(job, 'missing.wav')), 404],
      [token + encodePath(job) + '/../../settings.json', 400],
      [token + encodePath(job) + '/%2E%2E/%2E%2E/settings.json', 400],
      [token + encodePath(job) + '%2Fa%20song%20%C3%BC.wav', 400],
      [token + encodePath(job) + '/a%20song%20%C3%BC%2Ewav', 400],
      ['/wrongtoken' + encodePath(song), 404],
      [encodePath(song), 404],
      ['/', 404],
    ];
    for (const [p, status] of refused) {
      const res = await rawGet(origin, p);
      assert.equal(res.status, status, p);
      assert.ok(!res.body.includes('RIFF'), p);
    }
    const post = await fetch(mediaBase + encodePath(song), { method: 'POST', body: 'x' });
    assert.equal(post.status, 405);
  });

  test('a job file plays in the page; a file outside the scope does not', async () => {
    const song = writeWav(path.join(app.outputDir, 'job-8', 'play.wav'), { seconds: 0.5 });
    fs.writeFileSync(path.join(app.dataDir, 'settings.json'), '{}');
    const result = await app.executeAsync(
      async (good, bad) => {
        const base = window.__BRELLIN__.mediaBase;
        const src = (p) => base + p.split('/').map(encodeURIComponent).join('/');
        const play = (p) =>
          new Promise((resolve) => {
            const audio = new Audio();
            const timer = setTimeout(() => resolve('timeout'), 8000);
            audio.addEventListener('ended', () => (clearTimeout(timer), resolve('ended')));
            audio.addEventListener('error', () => (clearTimeout(timer), resolve('error ' + audio.error?.code)));
            audio.src = src(p);
            audio.play().catch(() => {});
          });
        return { good: await play(good), bad: await play(bad) };
      },
      song,
      path.join(app.dataDir, 'settings.json'),
    );
    assert.equal(result.good, 'ended');
    assert.match(result.bad, /^error/);
  });

  test('the URL opener opens the maker site and below, nothing else', async () => {
    const allowed = ['https://tovarel.com', 'https://tovarel.com/brellin/help?from=app'];
    for (const url of allowed) assert.deepEqual(await app.post({ op: 'open_url', url }), { ok: null });
    for (const url of ['https://evil.com/', 'https://tovarel.com.evil.com/', 'http://tovarel.com/', 'file:///etc/passwd']) {
      assert.deepEqual(await app.post({ op: 'open_url', url }), { error: `not allowed to open the address ${url}` });
    }
    assert.deepEqual(app.openedUrls(), allowed);
  });

  test('navigation away is refused and no new window opens', async () => {
    await app.execute(() => {
      window.open('https://example.com/', '_blank');
      location.href = 'file:///etc/passwd';
    });
    await sleep(500);
    assert.equal(await app.url(), 'brellin://app/index.html');
    assert.equal(await app.execute(() => typeof window.__BRELLIN__.post), 'function');
    const handles = await fetch(`${app.base}/session/${app.session}/window/handles`).then((r) => r.json());
    assert.equal(handles.value.length, 1);
  });

  test('only the top frame reaches the bridge; no other site loads in a frame', async () => {
    // The handler lives in a script world of the shell's own: the page's world has none, not even in
    // the top frame, whose door is window.__BRELLIN__.post.
    assert.equal(await app.execute(() => typeof window.webkit?.messageHandlers?.brellin), 'undefined');
    const frames = [
      // name, attributes, the document the frame ends up with; the navigation policy keeps srcdoc out,
      // the page's content security policy the other sites
      ['page', { src: '/index.html' }, 'brellin://app/index.html'],
      ['sandboxed page', { src: '/index.html', sandbox: 'allow-scripts' }, 'brellin://app/index.html'],
      ['srcdoc', { srcdoc: '<p>framed</p>' }, 'about:blank'],
      ['blank', {}, 'about:blank'],
      ['data', { src: 'data:text/html,<p>framed</p>' }, 'about:blank'],
      ['media origin', { src: mediaBase + '/framed.html' }, 'about:blank'],
    ];
    await app.executeAsync(async (frames) => {
      const violations = (window.__frameViolations = []);
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
      for (const [name, attributes] of frames) {
        const frame = document.createElement('iframe');
        frame.dataset.test = name;
        for (const [key, value] of Object.entries(attributes)) frame.setAttribute(key, value);
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        document.body.appendChild(frame);
        await Promise.race([loaded, new Promise((resolve) => setTimeout(resolve, 3000))]);
      }
    }, frames);
    try {
      const refused = await app.waitFor(
        async () => {
          const seen = await app.execute(() => window.__frameViolations);
          return seen.length >= 2 && seen;
        },
        { what: 'the policy to refuse two frames' },
      );
      assert.deepEqual(refused.sort(), ['data', new URL(mediaBase).origin].sort());
      for (const [name, , url] of frames) {
        await app.switchToFrame(`iframe[data-test="${name}"]`);
        if (name === 'page') {
          // The application's own page runs in the frame, without a way to the native side (in the
          // sandboxed frame its module script is of another origin and does not run).
          await app.waitFor(() => app.execute(() => document.getElementById('app')?.childElementCount > 0), {
            what: `the page to mount in the frame "${name}"`,
          });
        }
        const seen = await app.execute(() => {
          let parentDocument;
          try {
            parentDocument = parent.document !== document;
          } catch {
            parentDocument = false;
          }
          return {
            url: location.href,
            text: document.body?.textContent.includes('framed') ?? false,
            handler: typeof window.webkit?.messageHandlers?.brellin,
            door: typeof window.__BRELLIN__?.post,
            // The relay takes a message off the top frame's document only.
            relay: !document.dispatchEvent(
              new CustomEvent('brellin-bridge-post', { detail: '[1,{"op":"invoke","cmd":"get_status"}]', cancelable: true }),
            ),
            parentDocument,
          };
        });
        assert.deepEqual(
          seen,
          { url, text: false, handler: 'undefined', door: 'undefined', relay: false, parentDocument: name !== 'sandboxed page' },
          name,
        );
        await app.switchToFrame(null);
      }
    } finally {
      await app.switchToFrame(null);
      // Scripting a frame gave it the focus: the top frame takes it back.
      await app.execute(() => {
        document.querySelectorAll('iframe[data-test]').forEach((f) => f.remove());
        window.focus();
      });
    }
    // The top frame's road still works.
    assert.equal((await app.invoke('get_status')).ok.state !== undefined, true);
  });

  test('the native dialogs answer through the test seam, and record what was asked', async () => {
    app.dialogAnswers(['/music/a.mp3', '/music/b.flac'], null, '/out/song.mid');
    const filters = [{ name: 'Audio', extensions: ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg'] }];
    assert.deepEqual(await app.post({ op: 'open', multiple: true, directory: false, filters }), {
      ok: ['/music/a.mp3', '/music/b.flac'],
    });
    assert.deepEqual(await app.post({ op: 'open', directory: true }), { ok: null });
    assert.deepEqual(await app.post({ op: 'save', defaultPath: 'song.mid', filters: [{ name: 'MIDI', extensions: ['mid'] }] }), {
      ok: '/out/song.mid',
    });
    assert.deepEqual(app.dialogRequests(), [
      { op: 'open', multiple: true, directory: false, filters },
      { op: 'open', multiple: false, directory: true, filters: [] },
      { op: 'save', defaultPath: 'song.mid', filters: [{ name: 'MIDI', extensions: ['mid'] }] },
    ]);
  });

  test('a second launch presents the running window and ends, starting nothing', async () => {
    const before = app.trace().filter((t) => t.what === 'second-instance').length;
    const second = await runBinary(app, [path.join(app.root, 'some song.mp3')]);
    assert.equal(second.code, 0, second.stderr);
    assert.equal(app.trace().filter((t) => t.what === 'second-instance').length, before + 1);
    assert.equal(await app.execute(() => document.hasFocus()), true);
    const handles = await fetch(`${app.base}/session/${app.session}/window/handles`).then((r) => r.json());
    assert.equal(handles.value.length, 1);
    // The song given to the second launch was not submitted.
    assert.equal(fs.existsSync(path.join(app.outputDir, 'job-1')), false);
    assert.ok(app.alive());
  });

  test('worker events arrive in the order they were emitted; job ids start at 1', async () => {
    await recordEvents(app);
    const song = writeWav(path.join(app.root, 'tune.wav'), {
      seconds: 3,
      notes: [
        { freq: 261.63, start: 0.2, end: 1.2 },
        { freq: 392.0, start: 1.5, end: 2.5 },
      ],
    });
    const queued = await app.invoke('transcribe_files', { paths: [song], stems: false });
    assert.deepEqual(queued, { ok: [{ id: 1, path: song }] });
    await app.waitFor(async () => (await recordedEvents(app)).some((e) => e.name === 'amt:result'), {
      timeoutMs: 120000,
      what: 'the job result',
    });
    await sleep(200);
    const events = (await recordedEvents(app)).filter((e) => e.name.startsWith('amt:'));
    const names = events.map((e) => e.name);
    const start = names.indexOf('amt:start');
    const result = names.indexOf('amt:result');
    assert.ok(start >= 0 && result > start, names.join(' '));
    assert.deepEqual(events[start].payload, { id: 1 });
    assert.deepEqual(events[start + 1], { name: 'amt:status', payload: { state: 'working', message: null } });
    const progress = events.slice(start, result).filter((e) => e.name === 'amt:progress');
    assert.ok(progress.length >= 1);
    for (let i = 1; i < progress.length; i++) assert.ok(progress[i].payload.done >= progress[i - 1].payload.done);
    assert.deepEqual(events[result + 1], { name: 'amt:status', payload: { state: 'ready', message: null } });
    const payload = events[result].payload;
    assert.equal(payload.ok, true, payload.error);
    assert.ok(payload.result.midiPath.startsWith(path.join(app.outputDir, 'job-1') + '/'));
    // The job's own audio plays from its folder.
    const audio = payload.result.tracks[0].audioPath;
    const played = await app.executeAsync(async (p) => {
      const audio = new Audio(window.__BRELLIN__.mediaBase + p.split('/').map(encodeURIComponent).join('/'));
      return new Promise((resolve) => {
        audio.addEventListener('timeupdate', () => audio.currentTime > 0.2 && resolve('playing'));
        audio.addEventListener('error', () => resolve('error'));
        audio.play().catch((e) => resolve('refused ' + e));
        setTimeout(() => resolve('timeout'), 8000);
      });
    }, audio);
    assert.equal(played, 'playing');
  });
});
