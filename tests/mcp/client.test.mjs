// brellin-mcp driven by the official MCP TypeScript SDK client over stdio, as an MCP host would run it,
// on a recording rendered from known notes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const SERVER = process.env.BRELLIN_MCP ?? join(root, 'build/bin/brellin-mcp');
const BENCH = process.env.BRELLIN_BENCH ?? join(root, 'build/bin/brellin-bench');
const PYTHON = process.env.BRELLIN_PYTHON3 ?? '/usr/bin/python3';
const TOOL = 'transcribe_audio';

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

test('standard output carries only protocol lines, and the server ends with its input', async () => {
  const child = spawn(SERVER, [], { env: { ...serverEnv(), PATH: process.env.PATH }, stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = [
    { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    'this is not JSON',
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: TOOL, arguments: { path: melody, outputDir: join(dir, 'raw') } } },
    { jsonrpc: '2.0', id: 3, method: 'ping' },
  ];
  child.stdin.end(lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n') + '\n');
  const { code, signal } = await exited;
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);

  const answers = stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(answers.map((a) => a.id), [1, null, 2, 3]);
  assert.ok(answers.every((a) => a.jsonrpc === '2.0'));
  assert.equal(answers[0].result.protocolVersion, '2024-11-05');
  assert.equal(answers[1].error.code, ErrorCode.ParseError);
  assert.equal(answers[2].result.isError, false);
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
