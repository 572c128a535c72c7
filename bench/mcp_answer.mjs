#!/usr/bin/env node
// MCP answer benchmark: `node bench/mcp_answer.mjs [--runs N] [--seconds S] [--binary PATH]`.
// Renders a song-like recording of S seconds (bench/make_song.py), then calls brellin-mcp's tool on it
// N times into a folder where the song's two files already stand, and measures, as a median, the time
// from the call's last progress notification (the network is done) to its answer: notes, tempo and
// key, writing both files and putting them in place. Prints one JSON line.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { median, option } from './cli.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(option('--runs', 9));
const seconds = Number(option('--seconds', 60));
const binary = option('--binary', join(root, 'build/bin/brellin-mcp'));

const dir = mkdtempSync(join(tmpdir(), 'brellin-bench-mcp-answer-'));
const child = spawn(binary, [], { env: { PATH: process.env.PATH, TMPDIR: dir }, stdio: ['pipe', 'pipe', 'inherit'] });
const waiting = new Map(); // id -> {resolve, lastProgress}
let partial = '';
child.stdout.on('data', (d) => {
  const now = process.hrtime.bigint();
  const parts = (partial + d).split('\n');
  partial = parts.pop();
  for (const part of parts) {
    const message = JSON.parse(part);
    if (message.method === 'notifications/progress') {
      const call = waiting.get(message.params.progressToken);
      if (call && message.params.progress === message.params.total) call.lastProgress = now;
      continue;
    }
    const call = waiting.get(message.id);
    if (call) waiting.delete(message.id), call.resolve({ message, at: now, lastProgress: call.lastProgress });
  }
});
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
const request = (id, method, params) =>
  new Promise((resolve) => {
    waiting.set(id, { resolve, lastProgress: null });
    send({ jsonrpc: '2.0', id, method, params });
  });

try {
  const song = join(dir, 'song.mp3');
  execFileSync('/usr/bin/python3', [join(root, 'bench/make_song.py'), String(seconds), song]);
  const out = join(dir, 'out');
  await request(0, 'initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '0' } });
  send({ jsonrpc: '2.0', method: 'notifications/initialized' });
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
  child.stdin.end();
  const { code, signal } = await exited;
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
