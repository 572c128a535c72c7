// brellin-mcp driven by the official MCP TypeScript SDK client over stdio, as an MCP host would run it,
// on a recording rendered from known notes; and on raw lines where the SDK has no words for them
// (batches, a stop signal).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  existsSync,
  lstatSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

import { writeWav } from '../e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const SERVER = process.env.BRELLIN_MCP ?? join(root, 'build/bin/brellin-mcp');
const BENCH = process.env.BRELLIN_BENCH ?? join(root, 'build/bin/brellin-bench');
const PYTHON = process.env.BRELLIN_PYTHON3 ?? '/usr/bin/python3';
const TOOL = 'transcribe_audio';
// Long enough that no machine transcribes it while a test pings the server and cancels the call.
const LONG_SECONDS = 600;

let dir;
let melody;

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'brellin-mcp-client-'));
  melody = join(dir, 'melody.wav');
  execFileSync(PYTHON, [join(root, 'tests/fixtures/render_notes.py'), 'melody', melody, join(dir, 'ref.txt')]);
});

after(() => rmSync(dir, { recursive: true, force: true }));

// The transport hands the server only a few variables of its own; the sanitizer build's settings and a
// temporary folder inside the test's are added.
function serverEnv() {
  const env = { TMPDIR: dir };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'])
    if (process.env[name] !== undefined) env[name] = process.env[name];
  return env;
}

async function connect(command = SERVER) {
  const client = new Client({ name: 'brellin-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args: [], env: serverEnv() }));
  return client;
}

// The server on raw pipes. With `fileSizeLimit`, a write past that many bytes fails (EFBIG) as on a full
// disk, instead of ending the process with SIGXFSZ.
function spawnServer(env = {}, { fileSizeLimit } = {}) {
  const options = { env: { ...serverEnv(), PATH: process.env.PATH, ...env }, stdio: ['pipe', 'pipe', 'pipe'] };
  if (fileSizeLimit === undefined) return spawn(SERVER, [], options);
  return spawn('/bin/sh', ['-c', 'trap "" XFSZ; exec prlimit --fsize="$1" "$0"', SERVER, String(fileSizeLimit)], options);
}

// Resolves with the child's exit, or with 'still running' once `ms` have passed.
function exitWithin(exited, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve('still running'), ms)));
  return Promise.race([exited, late]).finally(() => clearTimeout(timer));
}

// Every line the server writes, parsed, as it comes; `next(predicate)` waits for the first such line.
function readLines(child) {
  const lines = [];
  const waiting = [];
  let partial = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    for (const part of parts) {
      const line = JSON.parse(part);
      lines.push(line);
      for (const w of [...waiting]) if (w.predicate(line)) waiting.splice(waiting.indexOf(w), 1), w.resolve(line);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, stderr })));
  return {
    lines,
    exited,
    next: (predicate) =>
      new Promise((resolve) => {
        const seen = lines.find(predicate);
        if (seen) resolve(seen);
        else waiting.push({ predicate, resolve });
      }),
  };
}

const line = (l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n';

// Sends raw lines (objects are written as JSON), closes the server's input and gathers its answers.
async function exchange(lines, spawnOptions = {}) {
  const child = spawnServer({}, spawnOptions);
  const output = readLines(child);
  child.stdin.end(lines.map(line).join(''));
  const { code, signal, stderr } = await output.exited;
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  return output.lines;
}

const initialize = (protocolVersion) => ({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion, capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
});

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

test('lists the tool and transcribes a rendered recording into the named folder', async () => {
  const client = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'brellin-mcp', version: '0.8.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [TOOL]);
    assert.deepEqual(tools[0].inputSchema.required, ['path']);

    const out = join(dir, 'songs', 'new');
    const progress = [];
    const result = await client.callTool(
      { name: TOOL, arguments: { path: melody, outputDir: out } },
      undefined,
      { onprogress: (p) => progress.push(p), timeout: 300000 },
    );
    assert.equal(result.isError, false, text(result));
    // The client has already checked structuredContent against the tool's output schema.
    const { midiPath, musicxmlPath, tempo, key, notes } = result.structuredContent;
    assert.equal(midiPath, join(out, 'melody.mid'));
    assert.equal(musicxmlPath, join(out, 'melody.musicxml'));
    assert.equal(readFileSync(midiPath).subarray(0, 4).toString('latin1'), 'MThd');
    assert.match(readFileSync(musicxmlPath, 'utf8'), /<score-partwise/);
    assert.ok(tempo > 30 && tempo < 300, `tempo ${tempo}`);
    assert.equal(key, 'C major'); // the melody is a C major scale over a C major chord
    assert.ok(notes >= 10, `notes ${notes}`);
    const answer = text(result);
    for (const part of [midiPath, musicxmlPath, `${tempo.toFixed(1)} bpm`, key]) assert.ok(answer.includes(part), answer);

    assert.ok(progress.length > 0);
    const last = progress.at(-1);
    assert.equal(last.progress, last.total);
  } finally {
    await client.close();
  }
});

test('a missing path and a damaged file are tool errors, and the server keeps serving', async () => {
  const client = await connect();
  try {
    // The text says why, down to the system's own reason.
    const missing = join(dir, 'missing.wav');
    const lost = await client.callTool({ name: TOOL, arguments: { path: missing } });
    assert.equal(lost.isError, true);
    assert.equal(text(lost), `opening ${missing}: No such file or directory (os error 2)`);
    const folder = await client.callTool({ name: TOOL, arguments: { path: dir } });
    assert.equal(folder.isError, true);
    assert.equal(text(folder), `opening ${dir}: Is a directory (os error 21)`);

    const damaged = join(dir, 'damaged.mp3');
    writeFileSync(damaged, Buffer.alloc(4096, 0x5a));
    const broken = await client.callTool({ name: TOOL, arguments: { path: damaged, outputDir: join(dir, 'x') } });
    assert.equal(broken.isError, true);
    assert.match(text(broken), /^unrecognized audio format: /);
    assert.equal(existsSync(join(dir, 'x')), false);

    const unnamed = await client.callTool({ name: TOOL, arguments: {} });
    assert.equal(unnamed.isError, true);

    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, ErrorCode.InvalidParams);
      return true;
    });
    await assert.rejects(client.listResources(), (e) => e instanceof McpError && e.code === ErrorCode.MethodNotFound);
    await client.ping();

    // Still working: this time into a fresh temporary folder.
    const result = await client.callTool({ name: TOOL, arguments: { path: melody } }, undefined, { timeout: 300000 });
    assert.equal(result.isError, false, text(result));
    const { midiPath } = result.structuredContent;
    assert.equal(dirname(dirname(midiPath)), realpathSync(dir));
    assert.match(midiPath, /\/brellin-mcp-[^/]+\/melody\.mid$/);
    assert.ok(existsSync(midiPath));
  } finally {
    await client.close();
  }
});

test('standard output carries only protocol lines, and the server answers what it received before its input ended', async () => {
  const answers = await exchange([
    initialize('2024-11-05'),
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    'this is not JSON',
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: TOOL, arguments: { path: melody, outputDir: join(dir, 'raw') } } },
    { jsonrpc: '2.0', id: 3, method: 'ping' },
  ]);
  // The ping does not wait for the call: each answer carries its request's id, whatever their order.
  assert.deepEqual(answers.map((a) => a.id).sort(), [1, 2, 3, null]);
  assert.ok(answers.every((a) => a.jsonrpc === '2.0'));
  const byId = new Map(answers.map((a) => [a.id, a]));
  assert.equal(byId.get(1).result.protocolVersion, '2024-11-05');
  assert.equal(byId.get(null).error.code, ErrorCode.ParseError);
  assert.equal(byId.get(2).result.isError, false);
  assert.ok(answers.indexOf(byId.get(3)) < answers.indexOf(byId.get(2)));
});

test('a ping is answered while a long call runs; the call, cancelled, answers nothing and leaves nothing', async () => {
  const long = join(dir, 'long.wav');
  writeWav(long, { seconds: LONG_SECONDS });
  const transport = new StdioClientTransport({ command: SERVER, args: [], env: serverEnv() });
  const client = new Client({ name: 'brellin-test', version: '1.0.0' });
  await client.connect(transport);
  // Everything the server sends, as the client receives it.
  const received = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    deliver(message, extra);
  };
  try {
    const out = join(dir, 'never-written');
    const controller = new AbortController();
    let running;
    const started = new Promise((resolve) => (running = resolve));
    let ended = false;
    const outcome = client
      .callTool({ name: TOOL, arguments: { path: long, outputDir: out } }, undefined, {
        signal: controller.signal,
        onprogress: () => running(),
        timeout: 600000,
      })
      .then(
        () => 'answered',
        (e) => e,
      )
      .finally(() => (ended = true));
    await started;
    for (let k = 0; k < 5; ++k) {
      await client.ping();
      assert.equal(ended, false, 'the call ended before a ping sent during it was answered');
    }
    // The SDK uses the request's id as its progress token.
    const callId = received.find((m) => m.method === 'notifications/progress').params.progressToken;

    controller.abort('the user changed their mind');
    assert.ok((await outcome) instanceof McpError);
    // Calls run one after the other: once a later one is answered, the cancelled one has ended.
    const later = await client.callTool({ name: TOOL, arguments: { path: join(dir, 'missing.wav') } });
    assert.equal(later.isError, true);
    assert.equal(received.filter((m) => m.id === callId).length, 0, 'the cancelled call was answered');
    assert.equal(existsSync(out), false);
  } finally {
    await client.close();
  }
});

test('a batch is answered as one array in a 2025-03-26 session and refused in a 2025-11-25 one', async () => {
  const missing = join(dir, 'missing.wav');
  const batch = [
    { jsonrpc: '2.0', id: 2, method: 'ping' },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 3, method: 'tools/list' },
    { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: TOOL, arguments: { path: missing } } },
  ];
  const [, answer] = await exchange([initialize('2025-03-26'), batch]);
  assert.ok(Array.isArray(answer), JSON.stringify(answer));
  assert.deepEqual(answer.map((a) => a.id).sort(), [2, 3, 4]);
  const call = answer.find((a) => a.id === 4);
  assert.equal(call.result.content[0].text, `opening ${missing}: No such file or directory (os error 2)`);

  const refused = await exchange([initialize('2025-11-25'), batch]);
  assert.equal(refused.length, 2);
  assert.equal(refused[1].id, null);
  assert.equal(refused[1].error.code, ErrorCode.InvalidRequest);
});

test('a stop signal after the input has closed cancels the running call: no answer, no files, a clean exit', async () => {
  // The way a client shuts a server down: it closes the server's input, then sends SIGTERM.
  const long = join(dir, 'long.wav');
  if (!existsSync(long)) writeWav(long, { seconds: LONG_SECONDS });
  const tmp = mkdtempSync(join(dir, 'tmp-'));
  const child = spawnServer({ TMPDIR: tmp });
  const output = readLines(child);
  child.stdin.end(
    [
      initialize('2025-11-25'),
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: TOOL, arguments: { path: long }, _meta: { progressToken: 'p' } } },
    ]
      .map((l) => JSON.stringify(l))
      .join('\n') + '\n',
  );
  await output.next((l) => l.method === 'notifications/progress');
  child.kill('SIGTERM');
  const { code, signal, stderr } = await output.exited;
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  assert.equal(output.lines.filter((l) => l.id === 2).length, 0);
  assert.deepEqual(readdirSync(tmp), []);
});

test('mcp_info finds the server next to the app, and its snippet starts a working server', async () => {
  // A home without Claude Desktop keeps the command away from the machine's own configuration.
  const home = join(dir, 'home');
  const output = execFileSync(BENCH, ['command', 'mcp_info', '{}', '--data', join(dir, 'data')], {
    env: { ...process.env, HOME: home },
    encoding: 'utf8',
  });
  // The worker's events may come before or after the reply, each on a line of its own.
  const info = output.trimEnd().split('\n').map((l) => JSON.parse(l)).find((l) => l.event === undefined);
  assert.equal(info.exe, realpathSync(SERVER));
  assert.equal(info.claudeInstalled, false);
  const command = JSON.parse(info.snippet).mcpServers['tovarel-brellin'].command;
  assert.equal(command, info.exe);

  const client = await connect(command);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [TOOL]);
  } finally {
    await client.close();
  }
});

// The files a user had in the output folder before a call, and what a call that stopped may leave there:
// those files byte for byte, or (once the call was committed) whole new ones; never a temporary file.
const USERS_MIDI = 'the MIDI file the user had';
const USERS_SCORE = 'the score the user had';

function userFolder(name) {
  const out = mkdtempSync(join(dir, `${name}-`));
  writeFileSync(join(out, 'melody.mid'), USERS_MIDI);
  writeFileSync(join(out, 'melody.musicxml'), USERS_SCORE);
  return out;
}

// 'old' or 'new' for each of the two files; fails on anything cut, mixed or left over.
function songState(out) {
  assert.deepEqual(readdirSync(out).sort(), ['melody.mid', 'melody.musicxml'], 'only the two song files are there');
  const midi = readFileSync(join(out, 'melody.mid'));
  const score = readFileSync(join(out, 'melody.musicxml'), 'utf8');
  const midiState = midi.toString('latin1') === USERS_MIDI ? 'old' : 'new';
  if (midiState === 'new') assert.equal(midi.subarray(0, 4).toString('latin1'), 'MThd');
  const scoreState = score === USERS_SCORE ? 'old' : 'new';
  if (scoreState === 'new') assert.match(score, /<\/score-partwise>\n$/);
  return { midi: midiState, score: scoreState };
}

const callInto = (id, out, path = melody) => ({
  jsonrpc: '2.0',
  id,
  method: 'tools/call',
  params: { name: TOOL, arguments: { path, outputDir: out }, _meta: { progressToken: 'p' } },
});

// Stops arriving after the last progress notification, while the call makes and writes its files.
const LATE_STOPS = [
  {
    name: 'a cancel',
    stop: async (child, output) => {
      child.stdin.write(line({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 2 } }));
      // Calls run one after the other: once a later one is answered, the cancelled one has ended.
      child.stdin.end(line({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: TOOL, arguments: { path: '/nonexistent.wav' } } }));
      await output.next((l) => l.id === 3);
    },
  },
  {
    name: 'SIGTERM',
    stop: async (child) => child.kill('SIGTERM'),
  },
];

for (const { name, stop } of LATE_STOPS) {
  test(`${name} while the call writes its files leaves the user's files whole: the old ones, or the new ones with an answer`, async () => {
    const outcomes = [];
    for (let run = 0; run < 3; ++run) {
      const out = userFolder('late');
      const child = spawnServer();
      const output = readLines(child);
      child.stdin.write([initialize('2025-11-25'), { jsonrpc: '2.0', method: 'notifications/initialized' }, callInto(2, out)].map(line).join(''));
      await output.next((l) => l.method === 'notifications/progress' && l.params.progress === l.params.total);
      await stop(child, output);
      child.stdin.end();
      const { code, signal, stderr } = await output.exited;
      assert.equal(signal, null, stderr);
      assert.equal(code, 0, stderr);
      const answered = output.lines.some((l) => l.id === 2);
      const state = songState(out);
      // An answered call has replaced both; one that was not may still have replaced both when the stop
      // came after its commit, but never just one.
      if (answered) assert.deepEqual(state, { midi: 'new', score: 'new' });
      else assert.equal(state.midi, state.score);
      outcomes.push(answered ? 'answered' : state.midi);
    }
    console.log(`${name}: ${outcomes.join(', ')}`);
  });
}

test("a full disk leaves the user's file that could not be written: a score that does not fit is answered as none", async () => {
  // The song's MIDI file has a few hundred bytes, its score several thousand.
  const cases = [
    { limit: 2048, expect: (answer) => assert.equal(answer.result.structuredContent.musicxmlPath, null), state: { midi: 'new', score: 'old' } },
    {
      limit: 16,
      expect: (answer, out) =>
        assert.equal(answer.result.content[0].text, `writing ${join(out, 'melody.mid')}: File too large (os error 27)`),
      state: { midi: 'old', score: 'old' },
    },
  ];
  for (const c of cases) {
    const out = userFolder('full');
    const answers = await exchange([initialize('2025-11-25'), callInto(2, out)], { fileSizeLimit: c.limit });
    const answer = answers.find((a) => a.id === 2);
    assert.equal(answer.result.isError, c.state.midi === 'old', JSON.stringify(answer));
    c.expect(answer, out);
    assert.deepEqual(songState(out), c.state);
  }
});

test('a FIFO at an output name is replaced, and a FIFO as the input is refused, without waiting', async () => {
  const out = mkdtempSync(join(dir, 'fifo-'));
  execFileSync('mkfifo', [join(out, 'melody.mid')]);
  const input = join(dir, 'input.wav');
  execFileSync('mkfifo', [input]);
  const client = await connect();
  try {
    const result = await client.callTool({ name: TOOL, arguments: { path: melody, outputDir: out } }, undefined, { timeout: 120000 });
    assert.equal(result.isError, false, text(result));
    assert.ok(lstatSync(join(out, 'melody.mid')).isFile());
    assert.equal(readFileSync(join(out, 'melody.mid')).subarray(0, 4).toString('latin1'), 'MThd');

    const refused = await client.callTool({ name: TOOL, arguments: { path: input } }, undefined, { timeout: 120000 });
    assert.equal(refused.isError, true);
    assert.equal(text(refused), `opening ${input}: Invalid argument (os error 22)`);
  } finally {
    await client.close();
  }
});

test('a client that stops reading cannot keep the server from ending on a stop signal', async () => {
  const child = spawnServer();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stdin.on('error', () => {});
  // Once initialize is answered the server is up and watching its stop signals.
  child.stdin.write(line(initialize('2025-11-25')));
  await new Promise((resolve) => child.stdout.once('data', resolve));
  child.stdout.pause(); // nothing more is read of what the server writes
  const requests = [];
  for (let id = 2; id < 5000; ++id) requests.push({ jsonrpc: '2.0', id, method: 'tools/list' });
  child.stdin.write(requests.map(line).join(''));
  // Held back by the server once its answers pile up: the rest waits in this process.
  for (let waited = 0; child.stdin.writableLength === 0 && waited < 30000; waited += 50)
    await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 200));
  const start = Date.now();
  child.kill('SIGTERM');
  const outcome = await exitWithin(exited, 10000);
  if (outcome === 'still running') child.kill('SIGKILL');
  assert.deepEqual(outcome, { code: 0, signal: null });
  console.log(`ended ${Date.now() - start} ms after SIGTERM`);
});

test('a client that closes its end of the output ends the server while its input stays open', async () => {
  const long = join(dir, 'long.wav');
  if (!existsSync(long)) writeWav(long, { seconds: LONG_SECONDS });
  const out = mkdtempSync(join(dir, 'gone-'));
  const child = spawnServer();
  const output = readLines(child);
  child.stdin.on('error', () => {});
  child.stdin.write([initialize('2025-11-25'), callInto(2, out, long)].map(line).join(''));
  await output.next((l) => l.method === 'notifications/progress');
  // The call's next progress notification finds nobody to read it.
  child.stdout.destroy();
  const outcome = await exitWithin(output.exited, 10000);
  if (outcome === 'still running') child.kill('SIGKILL');
  assert.equal(outcome.signal, null);
  assert.equal(outcome.code, 0);
  assert.deepEqual(readdirSync(out), []);
});

test('a line nested too deep or too long is refused, and the server goes on', async () => {
  const deep = `{"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":${'['.repeat(100000)}${']'.repeat(100000)}}}`;
  const long = `{"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":"${'a'.repeat(64 * 1024 * 1024)}"}}`;
  const answers = await exchange([initialize('2025-11-25'), deep, long, { jsonrpc: '2.0', id: 4, method: 'ping' }]);
  assert.deepEqual(answers.slice(1), [
    { jsonrpc: '2.0', id: 2, error: { code: ErrorCode.InvalidRequest, message: 'Invalid Request: nested deeper than 512 levels' } },
    { jsonrpc: '2.0', id: null, error: { code: ErrorCode.ParseError, message: 'Parse error: a line longer than 67108864 bytes' } },
    { jsonrpc: '2.0', id: 4, result: {} },
  ]);
});
