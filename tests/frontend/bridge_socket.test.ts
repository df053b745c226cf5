// The page bridge over a real loopback WebSocket: a small server of the
// test's own speaks the bridge's text and binary frames to installBridge().
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';
import { installBridge, type PageBridge, type TabFrame } from '../../frontend/src/bridge';

const TOKEN = 'tok_1';

// One WebSocket frame from the server (never masked).
function frame(opcode: number, payload: Uint8Array): Buffer {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255])
      : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, payload]);
}

// Reads the client's masked text frames as they come.
function readFrames(socket: Socket, onText: (text: string) => void) {
  let buffered = Buffer.alloc(0);
  socket.on('data', (chunk: Buffer) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (;;) {
      if (buffered.length < 2) return;
      const opcode = buffered[0] & 15;
      let length = buffered[1] & 127;
      let at = 2;
      if (length === 126) {
        if (buffered.length < 4) return;
        length = buffered.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (buffered.length < 10) return;
        length = Number(buffered.readBigUInt64BE(2));
        at = 10;
      }
      if (buffered.length < at + 4 + length) return;
      const mask = buffered.subarray(at, at + 4);
      const payload = Buffer.from(buffered.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
      buffered = buffered.subarray(at + 4 + length);
      if (opcode === 1) onText(payload.toString('utf8'));
      if (opcode === 8) socket.end();
    }
  });
}

interface Peer {
  url: URL;
  calls: { id: number; cmd: string }[];
  send(opcode: number, payload: Uint8Array): void;
  nextCall(): Promise<{ id: number; cmd: string }>;
  // Drops the page's socket; the server stays for its next one.
  dropClient(): void;
  close(): Promise<void>;
}

// `folder` is the page's: its socket is the "bridge" beside it.
async function startPeer(folder = '/w/' + TOKEN + '/'): Promise<Peer> {
  const calls: { id: number; cmd: string }[] = [];
  const waiters: ((c: { id: number; cmd: string }) => void)[] = [];
  let read = 0; // calls handed to the test so far
  let client: Socket | null = null;
  const server = createServer();
  server.on('upgrade', (req: IncomingMessage, socket: Socket) => {
    if (req.url !== folder + 'bridge') return socket.destroy();
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ' + accept + '\r\n\r\n');
    client = socket;
    readFrames(socket, (text) => {
      const call = JSON.parse(text);
      calls.push(call);
      waiters.shift()?.(call);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    url: new URL('http://127.0.0.1:' + port + folder + 'index.html'),
    calls,
    send: (opcode, payload) => { client?.write(frame(opcode, payload)); },
    nextCall: () => (read < calls.length ? Promise.resolve(calls[read++]) : new Promise((resolve) => {
      waiters.push((c) => {
        read += 1;
        resolve(c);
      });
    })),
    dropClient: () => { client?.destroy(); },
    close: () => new Promise((resolve) => {
      client?.destroy();
      server.close(() => resolve());
    }),
  };
}

function pageOn(url: URL): PageBridge {
  const win = { location: { pathname: url.pathname, protocol: url.protocol, host: url.host }, WebSocket } as unknown as
    Parameters<typeof installBridge>[0];
  installBridge(win);
  return (win as unknown as { __BRINDLECOURT__: PageBridge }).__BRINDLECOURT__;
}

const json = (value: unknown) => new TextEncoder().encode(JSON.stringify(value));
function reply(id: number, bytes: number[]) {
  const b = new Uint8Array(9 + bytes.length);
  b[0] = 1;
  new DataView(b.buffer).setBigUint64(1, BigInt(id), true);
  b.set(bytes, 9);
  return b;
}
function tabFrame(tabId: string, width: number, height: number, sequence: number, image: number[]) {
  const id = new TextEncoder().encode(tabId);
  const b = new Uint8Array(2 + id.length + 16 + image.length);
  const v = new DataView(b.buffer);
  b[0] = 2;
  b[1] = id.length;
  b.set(id, 2);
  v.setUint32(2 + id.length, width, true);
  v.setUint32(6 + id.length, height, true);
  v.setBigUint64(10 + id.length, BigInt(sequence), true);
  b.set(image, 18 + id.length);
  return b;
}
const until = async (done: () => boolean) => {
  for (let i = 0; i < 200 && !done(); i += 1) await new Promise((r) => setTimeout(r, 10));
  assert.ok(done(), 'never happened');
};

test('bridge socket: a binary reply resolves its call with the bytes, a text reply with its value', async () => {
  const peer = await startPeer();
  const page = pageOn(peer.url);
  const shot = page.invoke('screenshot', { id: 'tab-a' });
  const first = await peer.nextCall();
  const locale = page.invoke('get_app_locale');
  const second = await peer.nextCall();
  assert.deepEqual([first.cmd, second.cmd], ['screenshot', 'get_app_locale']);
  // Answered out of order, one of each form; a binary reply to no call is dropped.
  peer.send(2, reply(9999, [7]));
  peer.send(1, json({ id: second.id, ok: 'en-US' }));
  peer.send(2, reply(first.id, [0xff, 0xd8, 0, 0xd9]));
  assert.equal(await locale, 'en-US');
  const bytes = await shot;
  assert.ok(bytes instanceof Uint8Array);
  assert.deepEqual(bytes, new Uint8Array([0xff, 0xd8, 0, 0xd9]));
  await peer.close();
});

test('bridge socket: tab frames reach only their tab\'s subscribers until they stop; bad frames are reported', async () => {
  const peer = await startPeer();
  const page = pageOn(peer.url);
  await until(() => page.connected());
  const errors: string[] = [];
  const realError = console.error;
  console.error = (text: string) => { errors.push(text); };
  try {
    const seen: Record<string, TabFrame[]> = { a: [], b: [] };
    const start = page.listenerCount();
    const stopA = page.tabFrames('tab-a', (f) => seen.a.push(f));
    const stopB = page.tabFrames('tab-b', (f) => seen.b.push(f));
    assert.equal(page.listenerCount(), start + 2);
    peer.send(2, tabFrame('tab-a', 640, 480, 1, [1, 2]));
    peer.send(2, tabFrame('tab-c', 1, 1, 1, [3]));
    peer.send(2, tabFrame('tab-b', 800, 600, 5, [4]));
    peer.send(2, new Uint8Array([9, 1, 2]));
    peer.send(2, tabFrame('tab-a', 640, 480, 2, [5]));
    await until(() => seen.a.length === 2 && seen.b.length === 1);
    assert.deepEqual(seen.a, [
      { tabId: 'tab-a', width: 640, height: 480, sequence: 1, image: new Uint8Array([1, 2]) },
      { tabId: 'tab-a', width: 640, height: 480, sequence: 2, image: new Uint8Array([5]) },
    ]);
    assert.deepEqual(seen.b, [{ tabId: 'tab-b', width: 800, height: 600, sequence: 5, image: new Uint8Array([4]) }]);
    assert.deepEqual(errors, ['[bridge] a binary frame of unknown kind 9']);
    stopA();
    stopB();
    assert.equal(page.listenerCount(), start);
    peer.send(2, tabFrame('tab-a', 640, 480, 3, [6]));
    // A text frame after it: once its reply is in, the tab frame before it was read too.
    const done = page.invoke('ping');
    const call = await peer.nextCall();
    peer.send(1, json({ id: call.id, ok: null }));
    await done;
    assert.equal(seen.a.length, 2);
  } finally {
    console.error = realError;
    await peer.close();
  }
});

test('bridge socket: the core is told which events the page listens to, and all of them again on a new socket', async () => {
  const peer = await startPeer();
  const page = pageOn(peer.url);
  await until(() => page.connected());
  const stopFirstA = page.listen('a', () => {});
  const stopSecondA = page.listen('a', () => {});
  const stopB = page.listen('b', () => {});
  const stopC = page.listen('c', () => {});
  stopFirstA(); // "a" keeps a callback: nothing to tell
  stopB();
  stopB(); // a second stop changes nothing
  assert.deepEqual([await peer.nextCall(), await peer.nextCall(), await peer.nextCall(), await peer.nextCall()],
    [{ listen: 'a' }, { listen: 'b' }, { listen: 'c' }, { unlisten: 'b' }]);

  // A call made while the socket is down waits behind the page's whole set.
  peer.dropClient();
  await until(() => !page.connected());
  const later = page.invoke('get_app_locale');
  await until(() => peer.calls.length >= 7);
  assert.deepEqual(peer.calls.slice(4).map((c) => ('cmd' in c ? c.cmd : c)), [{ listen: 'a' }, { listen: 'c' }, 'get_app_locale']);
  peer.send(1, json({ id: (peer.calls[6] as { id: number }).id, ok: 'en' }));
  assert.equal(await later, 'en');
  stopSecondA();
  stopC();
  await peer.close();
});

test('bridge socket: a page at its address without the token calls over the socket beside it', async () => {
  for (const folder of ['/v/main/', '/v/panel~x:1/']) {
    const peer = await startPeer(folder);
    const page = pageOn(peer.url);
    const answer = page.invoke('get_app_locale');
    const call = await peer.nextCall();
    assert.equal(call.cmd, 'get_app_locale');
    peer.send(1, json({ id: call.id, ok: 'en' }));
    assert.equal(await answer, 'en');
    await peer.close();
  }
  // A page of no web view's folder has no socket to call over.
  const stray = pageOn(new URL('http://127.0.0.1:1/index.html'));
  await assert.rejects(stray.invoke('get_app_locale'), /this page has no bridge token/);
});
