// One window per data folder, end to end: a second launch whose runtime folder lost the lock file, or
// that runs with another runtime folder, never takes the data folder (and its job output) from the
// running window; peers that connect to the window's socket and stay silent, send an endless line or
// flood it never keep it from answering.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launch, recordEvents, recordedEvents, runBinary, writeWav } from './harness.mjs';

const RENDEZVOUS = 'com.tovarel.brellin-';

describe('a second launch on the data folder of a running window', () => {
  let app;
  let midiPath;
  let runDir;
  const raised = () => app.trace().filter((t) => t.what === 'second-instance').length;
  const rendezvous = (ext) => fs.readdirSync(runDir).filter((n) => n.startsWith(RENDEZVOUS) && n.endsWith(ext));

  // The running window still owns its job: the output is there, the page answers, and "Save MIDI…"
  // (the export of the job's file) works.
  async function assertFirstWindowIntact(name) {
    assert.ok(app.alive());
    assert.ok(fs.existsSync(midiPath), `${midiPath} is gone`);
    assert.equal((await app.invoke('get_status')).ok.state, 'ready');
    const dest = path.join(app.root, `${name}.mid`);
    assert.deepEqual(await app.invoke('export_file', { src: midiPath, dest }), { ok: null });
    assert.deepEqual(fs.readFileSync(dest), fs.readFileSync(midiPath));
    const handles = await fetch(`${app.base}/session/${app.session}/window/handles`).then((r) => r.json());
    assert.equal(handles.value.length, 1);
  }

  before(async () => {
    app = await launch();
    runDir = app.env.XDG_RUNTIME_DIR;
    await recordEvents(app);
    const song = writeWav(path.join(app.root, 'tune.wav'), { seconds: 2 });
    assert.deepEqual(await app.invoke('transcribe_files', { paths: [song], stems: false }), {
      ok: [{ id: 1, path: song }],
    });
    const result = await app.waitFor(
      async () => (await recordedEvents(app)).find((e) => e.name === 'amt:result'),
      { timeoutMs: 120000, what: 'the job result' },
    );
    assert.equal(result.payload.ok, true, result.payload.error);
    midiPath = result.payload.result.midiPath;
    assert.ok(midiPath.startsWith(path.join(app.outputDir, 'job-1') + '/'), midiPath);
    await app.waitFor(async () => (await app.invoke('get_status')).ok.state === 'ready', { what: 'the worker' });
  });
  after(async () => app?.close());

  test('without the runtime lock file, it hands over to the window and deletes nothing', async () => {
    const [lock] = rendezvous('.lock');
    assert.ok(lock, fs.readdirSync(runDir).join(' '));
    fs.rmSync(path.join(runDir, lock));
    const before = raised();
    const second = await runBinary(app, []);
    assert.equal(second.code, 0, second.stderr);
    assert.equal(raised(), before + 1);
    assert.deepEqual(rendezvous('.lock'), []);
    await assertFirstWindowIntact('after-lock-removed');
  });

  test('from another runtime folder, it ends with a message and deletes nothing', async () => {
    const otherRun = path.join(app.root, 'other-run');
    fs.mkdirSync(otherRun, { mode: 0o700 });
    const before = raised();
    const second = await runBinary(app, [], { env: { XDG_RUNTIME_DIR: otherRun } });
    assert.equal(second.code, 1, second.stderr);
    assert.match(
      second.stderr,
      new RegExp(`^Tovarel Brellin is already running and did not answer: its data folder ${app.dataDir} is in use`),
    );
    assert.deepEqual(fs.readdirSync(otherRun), []);
    assert.equal(raised(), before);
    await assertFirstWindowIntact('after-other-session');
  });

  test('silent peers, an endless line and a flood on its socket do not keep the window from answering', async () => {
    const [socket] = rendezvous('.sock');
    assert.ok(socket);
    const peers = [];
    const connect = () =>
      new Promise((resolve) => {
        const peer = net.createConnection({ path: path.join(runDir, socket) });
        // A full backlog refuses some of the flood, and the window closes the rest as it sees fit.
        peer.on('error', () => resolve(peer));
        peer.once('connect', () => resolve(peer));
        peers.push(peer);
      });
    try {
      for (let i = 0; i < 16; i++) await connect();
      (await connect()).write('x'.repeat(100000));
      await Promise.all(Array.from({ length: 100 }, connect));
      await connect(); // silent, and the newest while the second launch knocks
      const before = raised();
      const second = await runBinary(app, []);
      assert.equal(second.code, 0, second.stderr);
      assert.equal(raised(), before + 1);
      await assertFirstWindowIntact('after-flood');
    } finally {
      for (const peer of peers) peer.destroy();
    }
  });
});
