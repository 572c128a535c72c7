// brellin-mcp on raw protocol lines, as the MCP benchmarks drive it.
import { spawn } from 'node:child_process';

// Starts `binary` with TMPDIR `dir`. Each message it writes goes to `onMessage(message, receivedAt)`,
// `receivedAt` in nanoseconds of process.hrtime.
export function startServer(binary, dir, onMessage) {
  const child = spawn(binary, [], { env: { PATH: process.env.PATH, TMPDIR: dir }, stdio: ['pipe', 'pipe', 'inherit'] });
  let partial = '';
  child.stdout.on('data', (d) => {
    const at = process.hrtime.bigint();
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    for (const part of parts) onMessage(JSON.parse(part), at);
  });
  const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
  return {
    send,
    exited: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))),
    end: () => child.stdin.end(),
    // The session's opening, once `request` (which sends and awaits an answer) is at hand.
    initialize: async (request) => {
      await request(0, 'initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '0' } });
      send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    },
  };
}
