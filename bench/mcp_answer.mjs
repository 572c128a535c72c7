#!/usr/bin/env node
// MCP answer benchmark: `node bench/mcp_answer.mjs [--runs N] [--seconds S] [--binary PATH]`.
// Renders a song-like recording of S seconds (bench/make_song.py), then calls brellin-mcp's tool on it
// N times into a folder where the song's two files already stand, and measures, as a median, the time
// from the call's last progress notification (the network is done) to its answer: notes, tempo and
// key, writing both files and putting them in place. Prints one JSON line.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { median, option } from './cli.mjs';
import { startServer } from './mcp_session.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(option('--runs', 9));
const seconds = Number(option('--seconds', 60));
const binary = option('--binary', join(root, 'build/bin/brellin-mcp'));

const dir = mkdtempSync(join(tmpdir(), 'brellin-bench-mcp-answer-'));
const waiting = new Map(); // id -> {resolve, lastProgress}
const server = startServer(binary, dir, (message, at) => {
  if (message.method === 'notifications/progress') {
    const call = waiting.get(message.params.progressToken);
    if (call && message.params.progress === message.params.total) call.lastProgress = at;
    return;
  }
  const call = waiting.get(message.id);
  if (call) waiting.delete(message.id), call.resolve({ message, at, lastProgress: call.lastProgress });
});
const request = (id, method, params) =>
  new Promise((resolve) => {
    waiting.set(id, { resolve, lastProgress: null });
    server.send({ jsonrpc: '2.0', id, method, params });
  });

try {
  const song = join(dir, 'song.mp3');
  execFileSync('/usr/bin/python3', [join(root, 'bench/make_song.py'), String(seconds), song]);
  const out = join(dir, 'out');
  await server.initialize(async (...args) => (await request(...args)).message);
  const times = [];
  let notes = null;
  for (let run = 1; run <= runs; ++run) {
    // The user's files stand where the call writes, as when a song is transcribed again.
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, 'song.mid'), 'an earlier MIDI file');
    writeFileSync(join(out, 'song.musicxml'), 'an earlier score');
    const { message, at, lastProgress } = await request(run, 'tools/call', {
      name: 'transcribe_audio',
      arguments: { path: song, outputDir: out },
      _meta: { progressToken: run },
    });
    if (message.result?.isError !== false || lastProgress === null) throw new Error(JSON.stringify(message));
    notes = message.result.structuredContent.notes;
    times.push(Number(at - lastProgress) / 1e6);
  }
  server.end();
  const { code, signal } = await server.exited;
  console.log(
    JSON.stringify({
      runs,
      recordingSeconds: seconds,
      notes,
      lastProgressToAnswerMs: Number(median(times).toFixed(3)),
      slowestMs: Number(Math.max(...times).toFixed(3)),
      exit: signal ?? code,
    }),
  );
  if (code !== 0) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
