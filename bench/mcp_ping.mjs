#!/usr/bin/env node
// MCP ping benchmark: `node bench/mcp_ping.mjs [--pings N] [--seconds S] [--binary PATH]`.
// Starts brellin-mcp on raw protocol lines and measures, as medians over N pings sent one after the
// other, the time from writing a ping to reading its answer: first with the server idle, then while a
// call transcribes S seconds of a generated tone (from the call's first progress notification on). The
// call is cancelled afterwards. Prints one JSON line.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { writeWav } from '../tests/e2e/harness.mjs';
import { median, option } from './cli.mjs';
import { startServer } from './mcp_session.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const pings = Number(option('--pings', 25));
const seconds = Number(option('--seconds', 600));
const binary = option('--binary', join(root, 'build/bin/brellin-mcp'));

const dir = mkdtempSync(join(tmpdir(), 'brellin-bench-mcp-'));
const waiting = new Map(); // id or 'progress' -> resolve
const server = startServer(binary, dir, (message) => {
  const key = message.method === 'notifications/progress' ? 'progress' : message.id;
  const resolve = waiting.get(key);
  if (resolve) waiting.delete(key), resolve(message);
});
const { send, exited } = server;
const next = (key) => new Promise((resolve) => waiting.set(key, resolve));

async function request(id, method, params) {
  const answered = next(id);
  send({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
  return answered;
}

async function pingTimes(prefix) {
  const times = [];
  for (let k = 0; k < pings; ++k) {
    const start = process.hrtime.bigint();
    await request(`${prefix}-${k}`, 'ping');
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return times;
}

try {
  // A tone at the network's own rate: nothing is resampled.
  const recording = writeWav(join(dir, 'tone.wav'), { seconds });
  await server.initialize(request);
  const idle = await pingTimes('idle');

  const running = next('progress');
  const call = next('call');
  send({
    jsonrpc: '2.0',
    id: 'call',
    method: 'tools/call',
    params: { name: 'transcribe_audio', arguments: { path: recording }, _meta: { progressToken: 1 } },
  });
  await running;
  const busy = await pingTimes('busy');
  let callEnded = false;
  call.then(() => (callEnded = true));
  send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'call', reason: 'benchmark done' } });
  server.end();
  const { code, signal } = await exited;
  console.log(
    JSON.stringify({
      pings,
      recordingSeconds: seconds,
      idlePingMs: Number(median(idle).toFixed(3)),
      pingDuringCallMs: Number(median(busy).toFixed(3)),
      slowestPingDuringCallMs: Number(Math.max(...busy).toFixed(3)),
      callAnswered: callEnded,
      exit: signal ?? code,
    }),
  );
  if (code !== 0 || callEnded) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
