// A command's answer reaches the page before the events that follow it: a job submitted while the
// worker is idle starts at once, and its "amt:start" must not overtake the answer that tells the page
// the job exists (the page drops events of jobs it does not know), or its card stays "queued" until
// its result.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launch, recordStatuses, statusesSeen, writeWav } from './harness.mjs';

const shape = (statuses) => [...new Set(statuses.map((s) => s.replace(/\d+%$/, 'N%')))];

test('every job submitted to an idle worker is seen working before it is done', async () => {
  const app = await launch({
    prepare: async (app) => {
      fs.mkdirSync(app.dataDir, { recursive: true });
      fs.writeFileSync(path.join(app.dataDir, 'settings.json'), JSON.stringify({ splitMode: 'song' }));
      fs.writeFileSync(path.join(app.dataDir, 'onboarded'), '');
    },
  });
  try {
    await app.waitFor(async () => (await app.invoke('get_status')).ok?.state === 'ready', {
      what: 'the model to load',
      timeoutMs: 60000,
    });
    const song = writeWav(path.join(app.root, 'songs', 'tone.wav'), { seconds: 3 });
    await recordStatuses(app);
    // One file at a time, then two at once: each submission finds the worker idle.
    const picks = [[song], [song], [song], [song], [song], [song], [song], [song, song]];
    let jobs = 0;
    for (const pick of picks) {
      app.dialogAnswers(pick);
      const button = await app.execute(
        () => [...document.querySelectorAll('button')].find((b) => b.matches('.dropzone') || b.textContent.trim() === '+ Add songs') ?? null,
      );
      assert.ok(button, 'a button that adds songs');
      await app.click('id:' + Object.values(button)[0]);
      jobs += pick.length;
      await app.waitFor(
        async () => {
          const seen = await statusesSeen(app);
          return Object.keys(seen).length === jobs && Object.values(seen).every((s) => ['done', 'failed'].includes(s.at(-1)));
        },
        { what: `${jobs} jobs to end`, timeoutMs: 60000 },
      );
    }
    const seen = await statusesSeen(app);
    for (const [id, statuses] of Object.entries(seen))
      assert.deepEqual(shape(statuses), ['queued', 'transcribing N%', 'done'], `job ${id}: ${statuses}`);
  } finally {
    await app.close();
  }
});
