// The MIDI page, the practice player, the piano roll and the Stems page in the real window, with the
// real backend: a rendered recording is transcribed (plain and stems mode) and separated, played,
// slowed down, seeked and saved; a damaged file fails and a working job is cancelled.
//
// Set BRELLIN_E2E_SHOTS to a folder to also get full-window screenshots of every page state, at the
// default size and at the minimum size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SOURCE_DIR, launch, recordStatuses, sleep, statusesSeen } from './harness.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const PYTHON = '/usr/bin/python3';
const SHOTS = process.env.BRELLIN_E2E_SHOTS;
const SHEET_SAVED = '. Opens in MuseScore, Finale, Sibelius and Dorico.';

let fixtures;

before(() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brellin-pages-'));
  const song = path.join(dir, 'melody.wav');
  execFileSync(PYTHON, [path.join(SOURCE_DIR, 'tests/fixtures/render_notes.py'), 'melody', song, path.join(dir, 'melody.ref')]);
  // Four times over (half a minute), so a job of it works long enough to be seen working.
  const longSong = path.join(dir, 'practice song.wav');
  execFileSync('ffmpeg', ['-v', 'error', '-stream_loop', '3', '-i', song, longSong]);
  execFileSync(PYTHON, [path.join(SOURCE_DIR, 'tests/fixtures/make_separation_nets.py'), path.join(dir, 'nets')], {
    stdio: 'ignore',
  });
  // Twenty minutes: long enough that the job is surely still working when the test cancels it.
  const long = path.join(dir, 'long tone.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=1200', '-ar', '22050', '-ac', '1', '-b:a', '32k', long]);
  const broken = path.join(dir, 'broken.mp3');
  fs.writeFileSync(broken, 'not a song\n'.repeat(2000));
  fixtures = { dir, song, longSong, long, broken, model: path.join(dir, 'nets/gain4.onnx') };
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
});

after(() => fs.rmSync(fixtures.dir, { recursive: true, force: true }));

// Starts the window on a data folder with these settings, the setup guide already done.
function start({ settings = {}, autodrop, model = false, env = {} }) {
  return launch({
    env: { BRELLIN_AUTODROP: autodrop, ...env },
    prepare: async (app) => {
      fs.mkdirSync(path.join(app.dataDir, 'models'), { recursive: true });
      fs.writeFileSync(path.join(app.dataDir, 'settings.json'), JSON.stringify(settings));
      fs.writeFileSync(path.join(app.dataDir, 'onboarded'), '');
      if (model) fs.copyFileSync(fixtures.model, path.join(app.dataDir, 'models/htdemucs_fp16weights.onnx'));
    },
  });
}

const cardStatus = (app, id) =>
  app.execute((id) => document.querySelector(`[data-job="${id}"] .job-status`)?.textContent ?? null, id);

async function waitStatus(app, id, wanted, timeoutMs = 90000) {
  const ok = typeof wanted === 'string' ? (s) => s === wanted : (s) => wanted.test(s ?? '');
  let last;
  try {
    await app.waitFor(async () => ok((last = await cardStatus(app, id))), { timeoutMs });
  } catch {
    throw new Error(`job ${id} shows "${last}", not ${wanted}`);
  }
}

async function buttonIn(app, scope, text) {
  const el = await app.execute(
    (scope, text) => [...document.querySelectorAll(`${scope} button`)].find((b) => b.textContent.trim() === text) ?? null,
    scope,
    text,
  );
  assert.ok(el, `a button "${text}" in ${scope}`);
  return 'id:' + el[ELEMENT];
}

async function showPage(app, label) {
  const el = await app.execute(
    (label) => [...document.querySelectorAll('nav .nav')].find((b) => b.querySelector('.label')?.textContent === label) ?? null,
    label,
  );
  assert.ok(el, `a sidebar entry "${label}"`);
  await app.click('id:' + el[ELEMENT]);
}

// A real pointer click at a point of the page (a user gesture, as on the audio controls or the roll).
async function clickAt(app, x, y) {
  const res = await fetch(`${app.base}/session/${app.session}/actions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    signal: AbortSignal.timeout(20000),
    body: JSON.stringify({
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    }),
  });
  assert.equal(res.status, 200, `pointer click at ${x},${y}`);
}

const rectOf = (app, css) =>
  app.execute((css) => {
    const r = document.querySelector(css).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }, css);

const audioState = (app, css) =>
  app.execute((css) => {
    const a = document.querySelector(css);
    return { time: a.currentTime, paused: a.paused, rate: a.playbackRate, pitch: a.preservesPitch, src: a.src, error: a.error?.code ?? null };
  }, css);

async function noticeIs(app, text) {
  await app.waitFor(async () => (await app.execute(() => document.querySelector('[data-testid="notice"] .bar-text')?.textContent)) === text, {
    what: `the notice "${text}"`,
  });
}

// Full-window pictures at the default and the minimum window size.
async function shots(app, name) {
  if (!SHOTS) return;
  for (const [w, h] of [
    [1020, 720],
    [720, 520],
  ]) {
    await app.setWindowRect({ width: w, height: h });
    // Two display frames after the resize, so the picture is of the page as it is now.
    await app.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await sleep(150);
    await app.screenshot(path.join(SHOTS, `${name}-${w}x${h}.png`));
  }
  await app.setWindowRect({ width: 1020, height: 720 });
  await sleep(150);
}

// Pixels of the roll's canvas in one colour family: the notes (bright accent over the dark background)
// or the playhead's gold.
const rollPixels = (app, card, kind) =>
  app.execute(
    (card, kind) => {
      const c = document.querySelector(`[data-job="${card}"] .roll canvas`);
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) {
        const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
        if (kind === 'note' ? b > 110 && b > r + 40 && g < b : r > 180 && g > 150 && b < 140) n++;
      }
      return n;
    },
    card,
    kind,
  );

test('plain mode: transcribe, follow, play, slow down, seek and save', async (t) => {
  const app = await start({
    settings: { splitMode: 'song' },
    autodrop: `midi:${fixtures.longSong};${fixtures.longSong}`,
  });
  try {
    await recordStatuses(app);
    await waitStatus(app, 2, 'done', 180000);
    const seen = await statusesSeen(app);
    const shape = (id) => [...new Set(seen[id].map((s) => s.replace(/\d+%$/, 'N%')))];
    // The first job starts as soon as it is queued, the second waits for the first: both cards see
    // every state (a job's start never overtakes the answer that makes its card).
    assert.deepEqual(shape('1'), ['queued', 'transcribing N%', 'done'], `job 1: ${seen['1']}`);
    assert.deepEqual(shape('2'), ['queued', 'transcribing N%', 'done'], `job 2: ${seen['2']}`);

    const card = '[data-job="1"]';
    const badges = await app.execute(() => [...document.querySelectorAll('[data-job="1"] .badge')].map((b) => b.textContent));
    assert.match(badges[0], /^♩ \d+ BPM$/);
    assert.match(badges[1], /^[A-G]#? (major|minor)$/);
    assert.deepEqual(
      await app.execute(() => [...document.querySelectorAll('[data-job="1"] .job-head button')].map((b) => b.textContent.trim())),
      ['Save sheet…', 'Save MIDI…'],
    );
    assert.equal(await app.execute(() => document.querySelectorAll('[data-job="1"] .tab').length), 0);
    await app.waitFor(async () => (await rollPixels(app, 1, 'note')) > 200, { what: 'the roll to show the notes' });
    await shots(app, 'midi-done');

    // The player takes its file from the job folder through the media origin, and plays on a click.
    const audio = `${card} audio`;
    const mediaBase = await app.execute(() => window.__BRELLIN__.mediaBase);
    const first = await audioState(app, audio);
    assert.ok(first.src.startsWith(mediaBase) && first.src.endsWith('/output/job-1/source.wav'), first.src);
    assert.equal(await app.execute((css) => document.querySelector(css).preload, audio), 'metadata');
    const box = await rectOf(app, audio);
    await clickAt(app, box.left + 56, box.top + box.height / 2); // the controls' play button
    await app.waitFor(async () => (await audioState(app, audio)).time > 0.5, { what: 'playback to advance' });
    assert.ok((await rollPixels(app, 1, 'playhead')) > 0, 'the playhead is drawn while playing');
    await shots(app, 'midi-playing');

    // Half speed: the rate halves at once and the pitch is kept.
    await app.click(await buttonIn(app, card, '0.5×'));
    const changed = await audioState(app, audio);
    assert.equal(changed.rate, 0.5);
    assert.equal(changed.pitch, true);
    // WebKitGTK's media pipeline applies a new rate with a seek, and on a starved machine (seen on two
    // cores) its 2.50 releases can stand still for good after one, even through load() and play().
    // The speed heard is measured when it plays on; when it does not, the test says so and goes on.
    const playsOn = await app
      .waitFor(async () => (await audioState(app, audio)).time > changed.time + 0.1, { timeoutMs: 8000 })
      .then(() => true, () => false);
    if (playsOn) {
      const t0 = (await audioState(app, audio)).time;
      const wall0 = Date.now();
      await sleep(2000);
      const ratio = ((await audioState(app, audio)).time - t0) / ((Date.now() - wall0) / 1000);
      assert.ok(ratio > 0.3 && ratio < 0.7, `played at ${ratio} of real time`);
    } else {
      t.diagnostic('the media pipeline stood still after the speed change: the speed heard was not measured');
    }

    // A click at three quarters of the roll moves the player there.
    await app.execute((css) => document.querySelector(css).pause(), audio);
    const roll = await rectOf(app, `${card} .roll canvas`);
    await clickAt(app, roll.left + roll.width * 0.75, roll.top + roll.height / 2);
    const duration = await app.execute((css) => document.querySelector(css).duration, audio);
    const seeked = (await audioState(app, audio)).time;
    assert.ok(Math.abs(seeked - duration * 0.75) < 0.35, `seeked to ${seeked} of ${duration}`);

    // Saving: the native dialogs are answered through the shell's seam.
    const outMid = path.join(app.root, 'My Melody.mid');
    const outXml = path.join(app.root, 'My Melody.musicxml');
    app.dialogAnswers(outMid);
    await app.click(await buttonIn(app, card, 'Save MIDI…'));
    await noticeIs(app, 'Saved My Melody.mid');
    assert.equal(fs.readFileSync(outMid).subarray(0, 4).toString(), 'MThd');
    app.dialogAnswers(outXml);
    await app.click(await buttonIn(app, card, 'Save sheet…'));
    await noticeIs(app, 'Saved My Melody.musicxml' + SHEET_SAVED);
    assert.match(fs.readFileSync(outXml, 'utf8'), /<score-partwise/);
    const asked = app.dialogRequests().map((r) => r.defaultPath);
    assert.deepEqual(asked, ['practice song.mid', 'practice song.musicxml']);
    await shots(app, 'midi-saved');
  } finally {
    await app.close();
  }
});

test('stems mode and the Stems page: tabs, the drums box, tab switching, saving every stem', async () => {
  // The GPU setting is left at "auto", and the Vulkan loader finds no driver (VK_DRIVER_FILES naming
  // a missing file), so the runtime refuses the WebGPU provider as on a machine without a GPU.
  const noDriver = '/nonexistent/no-vulkan-driver.json';
  const app = await start({
    model: true,
    autodrop: `${fixtures.song};stems:${fixtures.song}`,
    env: { VK_DRIVER_FILES: noDriver, VK_ICD_FILENAMES: noDriver },
  });
  try {
    // The "stems:" entry shows the Stems page; the transcription waits on the MIDI page.
    await app.waitFor(async () => (await app.execute(() => document.querySelector('h1')?.textContent)) === 'Stems');
    await showPage(app, 'MIDI');
    await waitStatus(app, 1, 'done', 120000);
    // The footer tells where separation really ran.
    const chip = () => app.execute(() => document.querySelector('[data-testid="gpu-chip"]')?.textContent.trim() ?? null);
    await app.waitFor(async () => (await chip()) !== null, { what: 'the separation chip' });
    assert.equal(await chip(), 'Separation on CPU');
    const card = '[data-job="1"]';
    const tabs = () => app.execute(() => [...document.querySelectorAll('[data-job="1"] .tab')].map((t) => t.textContent.trim()));
    const tabTexts = await tabs();
    assert.deepEqual(
      tabTexts.map((t) => t.replace(/\d+$/, '')),
      ['🥁 Drums', '🎸 Bass', '🎹 Other', '🎤 Vocals'],
    );
    assert.equal(tabTexts[0], '🥁 Drums', 'drums carry no note count');
    assert.ok(tabTexts.slice(1).every((t) => /\d+$/.test(t)), tabTexts.join(', '));
    assert.deepEqual(
      await app.execute(() => [...document.querySelectorAll('[data-job="1"] .job-head button')].map((b) => b.textContent.trim())),
      ['Save stems…', 'Save sheet…', 'Save MIDI…'],
    );
    await shots(app, 'midi-stems-done');

    // Drums: no roll, the box, and the drums audio.
    await app.click(await buttonIn(app, card, tabTexts[0]));
    await app.waitFor(() => app.execute(() => !!document.querySelector('[data-job="1"] .no-roll')));
    assert.equal(await app.execute(() => document.querySelector('[data-job="1"] .roll')), null);
    assert.match((await audioState(app, `${card} audio`)).src, /\/output\/job-1\/drums\.wav$/);
    await shots(app, 'midi-drums');

    // Playing vocals at 0.75×, then switching to bass: a new player at 0, paused, at 0.75×.
    await app.click(await buttonIn(app, card, tabTexts[3]));
    await app.click(await buttonIn(app, card, '0.75×'));
    await app.executeAsync((css) => document.querySelector(css).play(), `${card} audio`);
    await app.waitFor(async () => (await audioState(app, `${card} audio`)).time > 0.3, { what: 'vocals to play' });
    await app.execute((css) => (document.querySelector(css).dataset.was = 'vocals'), `${card} audio`);
    await app.click(await buttonIn(app, card, tabTexts[1]));
    const bass = await audioState(app, `${card} audio`);
    assert.match(bass.src, /\/bass\.wav$/);
    assert.deepEqual([bass.time, bass.paused, bass.rate, bass.pitch], [0, true, 0.75, true]);
    assert.equal(await app.execute(() => document.querySelector('[data-was]')), null, 'the vocals player is gone');

    const stemsDir = path.join(app.root, 'stems out');
    fs.mkdirSync(stemsDir);
    app.dialogAnswers(stemsDir);
    await app.click(await buttonIn(app, card, 'Save stems…'));
    await noticeIs(app, `Saved 4 files to ${stemsDir}`);
    assert.deepEqual(fs.readdirSync(stemsDir).sort(), ['bass', 'drums', 'other', 'vocals'].map((n) => `melody - ${n}.wav`));

    // The Stems page: the model's stems, then the instrumental.
    await showPage(app, 'Stems');
    await waitStatus(app, 2, 'done', 120000);
    const rows = await app.execute(() =>
      [...document.querySelectorAll('[data-job="2"] .stem-row')].map((r) => [r.querySelector('.stem-name').textContent, r.querySelector('audio').preload]),
    );
    assert.deepEqual(rows, [
      ['🥁 Drums', 'none'],
      ['🎸 Bass', 'none'],
      ['🎹 Other', 'none'],
      ['🎤 Vocals', 'none'],
      ['🎼 Instrumental', 'none'],
    ]);
    await shots(app, 'stems-done');

    const row = (name) => `[data-job="2"] [data-stem="${name}"] audio`;
    await app.executeAsync((css) => document.querySelector(css).play(), row('vocals'));
    await app.waitFor(async () => (await audioState(app, row('vocals'))).time > 0.3, { what: 'the vocals stem to play' });
    await app.executeAsync((css) => document.querySelector(css).play(), row('instrumental'));
    await app.waitFor(async () => (await audioState(app, row('instrumental'))).time > 0.3, { what: 'the instrumental to play' });
    assert.equal((await audioState(app, row('vocals'))).paused, true, 'starting one stem pauses the other');
    await shots(app, 'stems-playing');

    const allDir = path.join(app.root, 'all stems');
    fs.mkdirSync(allDir);
    app.dialogAnswers(allDir);
    await app.click(await buttonIn(app, '[data-job="2"]', 'Save all…'));
    await noticeIs(app, `Saved 5 files to ${allDir}`);
    assert.deepEqual(
      fs.readdirSync(allDir).sort(),
      ['bass', 'drums', 'instrumental', 'other', 'vocals'].map((n) => `melody - ${n}.wav`),
    );
  } finally {
    await app.close();
  }
});

test('a damaged file fails with the engine text; a working job can be cancelled', async () => {
  // The long job waits behind a working one, so the page knows it before it starts (see above).
  const app = await start({
    settings: { splitMode: 'song' },
    autodrop: `midi:${fixtures.broken};midi:${fixtures.longSong};midi:${fixtures.long}`,
  });
  try {
    await waitStatus(app, 1, 'failed');
    const failed = await app.execute(() => {
      const c = document.querySelector('[data-job="1"]');
      return { failed: c.classList.contains('failed'), error: c.querySelector('.job-error')?.textContent, buttons: c.querySelectorAll('button').length };
    });
    assert.deepEqual(failed, { failed: true, error: 'unrecognized audio format', buttons: 0 });

    await waitStatus(app, 3, /^transcribing \d+%$/);
    await shots(app, 'midi-failed-and-working');
    await app.click(await buttonIn(app, '[data-job="3"]', 'Cancel'));
    await waitStatus(app, 3, 'cancelled');
    assert.equal(await app.execute(() => document.querySelectorAll('[data-job="3"] button, [data-job="3"] progress').length), 0);
    await shots(app, 'midi-failed-and-cancelled');

    // Clearing the finished cards brings the drop zone back; the Stems page starts empty too.
    await app.click(await buttonIn(app, '.jobs-bar', 'Clear finished'));
    await app.waitFor(() => app.execute(() => !!document.querySelector('.dropzone')));
    await shots(app, 'midi-empty');
    await showPage(app, 'Stems');
    await app.waitFor(() => app.execute(() => !!document.querySelector('.dropzone')));
    await shots(app, 'stems-empty');
  } finally {
    await app.close();
  }
});
