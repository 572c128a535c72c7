#!/usr/bin/env node
// Window benchmark: `node bench/window.mjs [--runs N] [--round-trips N] [--binary PATH]`.
// On a private Xvfb it measures, as medians over the runs:
//  - process start to the first paint of the mounted page (the application's BRELLIN_TRACE milestones
//    against the time the process was spawned),
//  - resident memory once the started application has been idle for two seconds: the application's
//    own process, and with WebKit's web and network processes,
//  - the round trip of `get_status` through the page's bridge (invoke to reply, timed in the page).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DEFAULT_BINARY, launch, sleep } from '../tests/e2e/harness.mjs';
import { median, option } from './cli.mjs';

const runs = Number(option('--runs', 7));
const roundTrips = Number(option('--round-trips', 500));
const binary = option('--binary', DEFAULT_BINARY);

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function descendants(pid) {
  const byParent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(entry));
    } catch {}
  }
  const out = [];
  const stack = [pid];
  while (stack.length) for (const child of byParent.get(stack.pop()) ?? []) out.push(child), stack.push(child);
  return out;
}

async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(':' + out.trim());
    });
    child.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  return { child, display };
}

async function startupRun(display) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brellin-bench-'));
  const trace = path.join(root, 'trace.log');
  const env = {
    PATH: process.env.PATH,
    HOME: root,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_RUNTIME_DIR: root,
    XDG_CACHE_HOME: path.join(root, 'cache'),
    DISPLAY: display,
    BRELLIN_TRACE: trace,
    TOVAREL_API_BASE: 'http://127.0.0.1:9',
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    NO_AT_BRIDGE: '1',
  };
  const spawned = Date.now();
  const app = spawn(binary, [], { env, stdio: 'ignore' });
  try {
    const deadline = spawned + 30000;
    let lines = [];
    while (Date.now() < deadline) {
      await sleep(10);
      if (!fs.existsSync(trace)) continue;
      lines = fs.readFileSync(trace, 'utf8').trim().split('\n').map((l) => l.split(' '));
      if (lines.some(([, what]) => what === 'first-paint')) break;
    }
    const at = Object.fromEntries(lines.map(([ms, what]) => [what, Number(ms) - spawned]));
    if (!('first-paint' in at)) throw new Error('no first paint within 30 s');
    await sleep(2000);
    const own = rssKiB(app.pid);
    const all = own + descendants(app.pid).reduce((sum, pid) => sum + rssKiB(pid), 0);
    return { ...at, own, all };
  } finally {
    app.kill('SIGTERM');
    await new Promise((r) => (app.exitCode !== null ? r() : app.once('exit', r)));
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const xvfb = await startXvfb();
const results = [];
try {
  for (let i = 0; i < runs; i++) {
    const r = await startupRun(xvfb.display);
    results.push(r);
    console.log(
      `run ${i + 1}: main ${r.main} ms, window ${r.window} ms, page loaded ${r['page-loaded']} ms, ` +
        `first paint ${r['first-paint']} ms; resident ${(r.own / 1024).toFixed(1)} MiB ` +
        `(${(r.all / 1024).toFixed(1)} MiB with WebKit's processes)`,
    );
  }
} finally {
  xvfb.child.kill();
}

const app = await launch({ binary });
let trips;
try {
  // The page's clock is coarse (whole milliseconds): time batches of round trips and divide.
  trips = await app.executeAsync(async (n) => {
    const post = (m) => window.__BRELLIN__.post(m);
    for (let i = 0; i < 20; i++) await post({ op: 'invoke', cmd: 'get_status', args: {} });
    const batch = 50;
    const means = [];
    for (let b = 0; b < Math.max(1, Math.round(n / batch)); b++) {
      const t0 = performance.now();
      for (let i = 0; i < batch; i++) JSON.parse(await post({ op: 'invoke', cmd: 'get_status', args: {} }));
      means.push((performance.now() - t0) / batch);
    }
    return means;
  }, roundTrips);
} finally {
  await app.close();
}

console.log(`\nmedians over ${runs} runs:`);
console.log(`  process start to first paint of the mounted page: ${median(results.map((r) => r['first-paint']))} ms`);
console.log(`  (process start to main ${median(results.map((r) => r.main))} ms, to the window shown ${median(results.map((r) => r.window))} ms, to the page loaded ${median(results.map((r) => r['page-loaded']))} ms)`);
console.log(`  idle resident memory: ${(median(results.map((r) => r.own)) / 1024).toFixed(1)} MiB application process, ` +
    `${(median(results.map((r) => r.all)) / 1024).toFixed(1)} MiB with WebKit's web and network processes`);
console.log(`  get_status round trip through the bridge: ${median(trips).toFixed(3)} ms (median of ${trips.length} batches of 50)`);
