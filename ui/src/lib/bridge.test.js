// The bridge against a stand-in for the shell: window.__BRELLIN__.post and the shell's calls of
// window.__BRELLIN__.emit / .reply, made the way the shell's scripts make them (synchronously, one
// after the other, with no chance for promise chains to run in between).
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import { invoke, listen, openUrl } from './bridge.js';

let posted;
let direct; // what the handler's own reply resolves to for the next message

const shell = () => window.__BRELLIN__;

beforeEach(() => {
  posted = [];
  direct = () => Promise.resolve('');
  shell().post = (message) => {
    posted.push(message);
    return direct(message);
  };
});

afterEach(() => {
  delete shell().post;
});

const settled = async (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
const waitFor = (fn) => vi.waitFor(fn, { timeout: 2000, interval: 1 });

describe('answers in order with the events', () => {
  test("an answer's awaiters are done before the events behind it arrive", async () => {
    const log = [];
    const stop = await listen('amt:start', (p) => log.push(`start ${p.id} known=${known.has(p.id)}`));
    const known = new Set();
    // As the store does: a few awaits deep before the job becomes known.
    const submit = async () => {
      const queued = await invoke('transcribe_files', { paths: ['/a.wav'] });
      await null;
      for (const job of queued) known.add(job.id);
      log.push('answered');
    };
    const done = submit();
    await Promise.resolve();
    const call = posted[0].call;
    expect(posted[0]).toEqual({ op: 'invoke', cmd: 'transcribe_files', args: { paths: ['/a.wav'] }, call });
    // One script: the answer, then the event the job's start sent; then another script right away.
    shell().reply(call, '{"ok":[{"id":1,"path":"/a.wav"}]}');
    shell().emit('amt:start', { id: 1 });
    shell().emit('amt:start', { id: 2 });
    await done;
    await waitFor(() => expect(log).toHaveLength(3));
    expect(log).toEqual(['answered', 'start 1 known=true', 'start 2 known=false']);
    stop();
  });

  test('events and answers keep their order across several calls; unknown calls are passed over', async () => {
    const log = [];
    await listen('e', (p) => log.push(`event ${p}`));
    const a = invoke('a').then((v) => log.push(`a ${v}`));
    const b = invoke('b').then((v) => log.push(`b ${v}`));
    await Promise.resolve();
    const [ca, cb] = posted.map((m) => m.call);
    shell().emit('e', 1);
    shell().reply(999, '{"ok":"nobody"}');
    shell().reply(cb, '{"ok":"B"}');
    shell().emit('e', 2);
    shell().reply(ca, '{"ok":"A"}');
    shell().emit('e', 3);
    await Promise.all([a, b]);
    await waitFor(() => expect(log).toHaveLength(5));
    expect(log).toEqual(['event 1', 'b B', 'event 2', 'a A', 'event 3']);
  });

  test('a listener that throws keeps neither its neighbours nor the later events from the page', async () => {
    const log = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await listen('x', () => {
      throw new Error('boom');
    });
    await listen('x', (p) => log.push(p));
    shell().emit('x', 1);
    shell().emit('x', 2);
    await waitFor(() => expect(log).toEqual([1, 2]));
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });

  test("a burst of events: what each one sets off (the page's rendering) is done before the next", async () => {
    const log = [];
    const stop = await listen('amt:progress', (p) => {
      log.push(`event ${p}`);
      queueMicrotask(() => log.push(`rendered ${p}`));
    });
    // Three events sent back to back, as the shell's scripts send them under load.
    for (const p of [1, 2, 3]) shell().emit('amt:progress', p);
    await waitFor(() => expect(log).toHaveLength(6));
    expect(log).toEqual(['event 1', 'rendered 1', 'event 2', 'rendered 2', 'event 3', 'rendered 3']);
    stop();
  });
});

describe('results and error texts', () => {
  test.each([
    ['a result', '{"ok":{"state":"ready"}}', { ok: { state: 'ready' } }],
    ['no result', '{"ok":null}', { ok: null }],
    ['an error text, byte for byte', '{"error":"can\'t read \\"x.mp3\\": ü\\u2028"}', { error: 'can\'t read "x.mp3": ü\u2028' }],
    ['an answer that is not JSON', 'nope', { error: expect.stringContaining('JSON') }],
  ])('%s through the ordered road', async (_, text, expected) => {
    const result = settled(invoke('c'));
    await Promise.resolve();
    shell().reply(posted[0].call, text);
    expect(await result).toEqual(expected);
  });

  test("a message's own reply that is not empty is the answer", async () => {
    direct = () => Promise.resolve('{"error":"the bridge is not available to this page"}');
    expect(await settled(openUrl('https://example.org'))).toEqual({
      error: 'the bridge is not available to this page',
    });
  });

  test('a message that cannot go fails with its reason', async () => {
    direct = () => Promise.reject(new Error('cannot be cloned'));
    expect(await settled(invoke('c'))).toEqual({ error: 'cannot be cloned' });
    direct = () => {
      throw new TypeError('not an object');
    };
    expect(await settled(invoke('c'))).toEqual({ error: 'not an object' });
    delete shell().post;
    expect(await settled(invoke('c'))).toEqual({ error: 'native bridge unavailable' });
  });
});
