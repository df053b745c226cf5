// The scenario driver's socket (drive_server.mjs) over a real Unix socket in
// a folder of the test's own, with a drive function of the test's that says
// lines and waits as a scenario would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serveDrives } from './drive_server.mjs';

const BASE = 'http://127.0.0.1:8123/w/token/';
const request = (fields = {}) => JSON.stringify({ scenarios: 'one', base: BASE, seed: { id: 1 }, timeoutMs: 5000, env: { HOME: '/h' }, ...fields }) + '\n';

// The lines the server sends for `text` until it ends the connection.
function exchange(path, text) {
  return new Promise((resolve, reject) => {
    const socket = connect(path, () => socket.write(text));
    let answer = '';
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('error', reject);
    socket.on('close', () => resolve(answer.split('\n').filter(Boolean).map((line) => JSON.parse(line))));
  });
}

// A server whose drive answers by the request's scenario names: "say" says
// two lines first, "hang" waits for its signal, anything else echoes.
async function withServer(run, limits) {
  const folder = mkdtempSync(join(tmpdir(), 'bc-drive-server-'));
  const path = join(folder, 'socket');
  const stopped = [];
  const drive = async (req, say, signal) => {
    if (req.scenarios === 'say') {
      say({ opened: true });
      say({ step: 'two' });
      return { say: { ms: 1 } };
    }
    if (req.scenarios === 'hang') {
      await new Promise((resolve) => signal.addEventListener('abort', resolve, { once: true }));
      stopped.push(signal.reason);
      return { error: signal.reason };
    }
    if (req.scenarios === 'stuck') return new Promise(() => {});
    return { echo: req };
  };
  const server = await serveDrives(path, drive, limits);
  try {
    await run(path, stopped);
  } finally {
    await new Promise((resolve) => server.close(resolve));
    rmSync(folder, { recursive: true, force: true });
  }
}

test('a request gets its lines in order, the verdict last, and the socket is the owner\'s', () => withServer(async (path) => {
  assert.equal(statSync(path).mode & 0o777, 0o600);
  assert.deepEqual(await exchange(path, request({ scenarios: 'say' })), [{ opened: true }, { step: 'two' }, { say: { ms: 1 } }]);
  assert.deepEqual(await exchange(path, request()), [{ echo: { scenarios: 'one', base: BASE, seed: { id: 1 }, timeoutMs: 5000, env: { HOME: '/h' } } }]);
}));

test('a bad request is refused in words and runs nothing', () => withServer(async (path) => {
  const cases = [
    ['not json\n', /^the request is not JSON/],
    ['[1]\n', /^the request is not an object$/],
    [request({ scenarios: 'a;rm' }), /^the request names no scenarios/],
    [request({ scenarios: '' }), /^the request names no scenarios/],
    [request({ base: 'http://example.com/' }), /no address on 127\.0\.0\.1/],
    [request({ seed: [] }), /seed is not an object/],
    [request({ timeoutMs: 10 }), /timeoutMs is not a whole number from 1000/],
    [request({ timeoutMs: '5000' }), /timeoutMs is not a whole number/],
    [request({ env: { N: 1 } }), /env is not an object of at most 4096 texts/],
    [request({ env: Object.fromEntries(Array.from({ length: 4097 }, (_, i) => ['N' + i, ''])) }), /env is not an object/],
    ['x'.repeat(70000), /^the request is over 65536 bytes$/],
  ];
  for (const [text, expected] of cases) {
    const answer = await exchange(path, text);
    assert.equal(answer.length, 1, text.slice(0, 60));
    assert.match(answer[0].error, expected, text.slice(0, 60));
  }
}, { requestBytes: 65536 }));

test('a request that does not come, or ends before its line, is answered', () => withServer(async (path) => {
  assert.deepEqual(await exchange(path, ''), [{ error: 'no request line within 200 ms' }]);
  const ended = await new Promise((resolve) => {
    const socket = connect(path, () => socket.end('{"scenarios"'));
    let answer = '';
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('close', () => resolve(answer));
  });
  assert.equal(ended, '{"error":"the request ended before its line did"}\n');
}, { requestMs: 200 }));

test('a run past its time is stopped and the next request is answered as usual', () => withServer(async (path, stopped) => {
  assert.deepEqual(await exchange(path, request({ scenarios: 'hang', timeoutMs: 1000 })), [{ error: 'timed out' }]);
  assert.deepEqual(stopped, ['timed out']);
  assert.deepEqual(await exchange(path, request({ scenarios: 'say' })), [{ opened: true }, { step: 'two' }, { say: { ms: 1 } }]);
}));

test('a run that does not stop when told is answered for, and others go on beside it', () => withServer(async (path) => {
  const [stuck, echoed] = await Promise.all([
    exchange(path, request({ scenarios: 'stuck', timeoutMs: 1000 })),
    exchange(path, request({ scenarios: 'two' })),
  ]);
  assert.deepEqual(stuck, [{ error: 'the run did not stop within 300 ms of its timed out' }]);
  assert.equal(echoed[0].echo.scenarios, 'two');
}, { endingMs: 300 }));

test('a client that goes stops its run', () => withServer(async (path, stopped) => {
  await new Promise((resolve) => {
    const socket = connect(path, () => {
      socket.write(request({ scenarios: 'hang', timeoutMs: 60000 }));
      setTimeout(() => socket.destroy(), 200);
    });
    socket.on('close', resolve);
  });
  for (let i = 0; i < 100 && stopped.length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(stopped, ['the client went before the verdict']);
}));
