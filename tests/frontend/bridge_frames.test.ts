// The bridge's binary WebSocket frames, read from hand-made buffers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseBinaryFrame } from '../../frontend/src/bridge';

function u32(n: number) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, true);
  return [...b];
}
function u64(n: bigint) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, n, true);
  return [...b];
}
const utf8 = (s: string) => [...new TextEncoder().encode(s)];
const JPEG = [0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0xff, 0xd9];

function tabFrame(id: number[], width: number, height: number, sequence: bigint, image: number[]) {
  return [2, id.length, ...id, ...u32(width), ...u32(height), ...u64(sequence), ...image];
}

test('binary frames: replies and tab frames are read field by field', () => {
  const longId = 'ü'.repeat(127) + 'x'; // 255 bytes of UTF-8
  const cases: [string, number[], unknown][] = [
    ['a reply with bytes', [1, ...u64(7n), 0, 255, 10], { kind: 'reply', id: 7, bytes: new Uint8Array([0, 255, 10]) }],
    ['a reply with no bytes', [1, ...u64(1n)], { kind: 'reply', id: 1, bytes: new Uint8Array([]) }],
    ['a reply to the largest safe id', [1, ...u64(2n ** 53n - 1n), 9],
      { kind: 'reply', id: Number.MAX_SAFE_INTEGER, bytes: new Uint8Array([9]) }],
    ['a tab frame', tabFrame(utf8('tab-1'), 1280, 720, 42n, JPEG),
      { kind: 'tab', tabId: 'tab-1', width: 1280, height: 720, sequence: 42, image: new Uint8Array(JPEG) }],
    ['a tab frame whose numbers use every byte', tabFrame(utf8('t'), 0x01020304, 0xffffffff, 0x0011223344556677n, [1]),
      { kind: 'tab', tabId: 't', width: 0x01020304, height: 0xffffffff, sequence: 0x0011223344556677, image: new Uint8Array([1]) }],
    ['a tab id of 255 bytes of UTF-8', tabFrame(utf8(longId), 1, 2, 3n, JPEG),
      { kind: 'tab', tabId: longId, width: 1, height: 2, sequence: 3, image: new Uint8Array(JPEG) }],
    ['a tab frame with no image', tabFrame(utf8('😀'), 5, 6, 0n, []),
      { kind: 'tab', tabId: '😀', width: 5, height: 6, sequence: 0, image: new Uint8Array([]) }],
  ];
  for (const [name, bytes, want] of cases) {
    assert.deepEqual(parseBinaryFrame(new Uint8Array(bytes)), want, name);
    // The same frame as the ArrayBuffer a WebSocket hands over.
    assert.deepEqual(parseBinaryFrame(new Uint8Array(bytes).buffer), want, name + ' (ArrayBuffer)');
  }
});

test('binary frames: a frame read out of a larger buffer keeps only its own bytes', () => {
  const whole = new Uint8Array([99, 99, 1, ...u64(3n), 4, 5, 99]);
  assert.deepEqual(parseBinaryFrame(whole.subarray(2, 2 + 11)), { kind: 'reply', id: 3, bytes: new Uint8Array([4, 5]) });
  const tab = new Uint8Array([99, ...tabFrame(utf8('t'), 1, 2, 3n, [4, 5]), 99, 99]);
  assert.deepEqual(parseBinaryFrame(tab.subarray(1, tab.length - 2)),
    { kind: 'tab', tabId: 't', width: 1, height: 2, sequence: 3, image: new Uint8Array([4, 5]) });
});

test('binary frames: malformed frames are refused with what is wrong', () => {
  const cases: [string, number[], string][] = [
    ['empty', [], 'an empty binary frame'],
    ['an unknown kind', [3, 0, 0], 'a binary frame of unknown kind 3'],
    ['kind 0', [0], 'a binary frame of unknown kind 0'],
    ['a reply cut in its id', [1, 1, 0, 0, 0], 'a reply frame of 5 bytes is shorter than its header'],
    ['a reply id past 2^53', [1, ...u64(2n ** 53n)], 'a reply frame names a call id past 2^53'],
    ['a tab frame with only its kind', [2], 'a tab frame of 1 byte is shorter than its header'],
    ['a tab frame cut in its id', [2, 5, ...utf8('ab')], 'a tab frame of 4 bytes is shorter than its 23-byte header'],
    ['a tab frame cut in its numbers', [2, 1, ...utf8('a'), ...u32(1), ...u32(2)],
      'a tab frame of 11 bytes is shorter than its 19-byte header'],
    ['an empty tab id', tabFrame([], 1, 1, 1n, JPEG), 'a tab frame has an empty tab id'],
    ['a tab id that is not UTF-8', tabFrame([0xc3, 0x28], 1, 1, 1n, JPEG), 'a tab frame\'s tab id is not UTF-8'],
    ['a sequence past 2^53', tabFrame(utf8('t'), 1, 1, 2n ** 63n, JPEG), 'a tab frame\'s sequence number is past 2^53'],
  ];
  for (const [name, bytes, error] of cases) {
    assert.deepEqual(parseBinaryFrame(new Uint8Array(bytes)), { error }, name);
  }
});
