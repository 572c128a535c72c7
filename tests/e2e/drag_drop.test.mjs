// Files dragged onto the window from another application become "window:drag" events (enter with
// the paths, over, drop with the paths; or leave), and the page never navigates to a dropped file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { SOURCE_DIR, launch, recordEvents, recordedEvents, runBinary, sleep, writeWav } from './harness.mjs';

const DRAG_SOURCE = process.env.BRELLIN_DRAG_SOURCE || path.join(SOURCE_DIR, 'build/tests/e2e/drag_source');

describe('file drags onto the window', () => {
  let app;
  let files;
  before(async () => {
    app = await launch();
    files = [writeWav(path.join(app.root, 'in', 'first song.wav')), writeWav(path.join(app.root, 'in', 'zweites Lied ü.wav'))];
  });
  after(async () => app?.close());

  const drag = (extra) =>
    runBinary({ ...app, binary: DRAG_SOURCE }, ['--to', '500', '360', ...extra, ...files], { timeoutMs: 20000 });
  const dragEvents = async () => (await recordedEvents(app)).filter((e) => e.name === 'window:drag').map((e) => e.payload);

  test('a drop gives enter with the paths, over, then drop with the paths', async () => {
    await recordEvents(app);
    const run = await drag([]);
    assert.equal(run.code, 0, run.stderr);
    await app.waitFor(async () => (await dragEvents()).some((e) => e.kind === 'drop'), { what: 'the drop event' });
    const events = await dragEvents();
    assert.deepEqual(events[0], { kind: 'enter', paths: files });
    assert.deepEqual(events.at(-1), { kind: 'drop', paths: files });
    const middle = events.slice(1, -1);
    assert.ok(middle.length >= 1);
    for (const e of middle) assert.deepEqual(e, { kind: 'over', paths: [] });
    assert.equal(await app.url(), 'brellin://app/index.html');
  });

  test('a drag that leaves again ends with leave and no drop', async () => {
    await app.execute(() => (window.__events.length = 0));
    const run = await drag(['--leave']);
    assert.equal(run.code, 0, run.stderr);
    await app.waitFor(async () => (await dragEvents()).some((e) => e.kind === 'leave'), { what: 'the leave event' });
    await sleep(300);
    const events = await dragEvents();
    assert.deepEqual(events[0], { kind: 'enter', paths: files });
    assert.deepEqual(events.at(-1), { kind: 'leave', paths: [] });
    assert.ok(!events.some((e) => e.kind === 'drop'));
    assert.equal(await app.url(), 'brellin://app/index.html');
    assert.ok(fs.existsSync(files[0]));
  });
});
