// One window per data folder, end to end: peers that connect to the window's socket and stay silent,
// send an endless line or flood it never keep it from answering a second launch.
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
