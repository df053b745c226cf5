// Layout reads asked for in many tasks run together at the next frame, the
// newest of each key once; a page without frames still runs them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { frameReads } from '../../frontend/src/lib/frame_reads';
import type { FrameClock } from '../../frontend/src/lib/frame_batch';

// Frames and timers that run only when the test says so.
function manualClock() {
  let next = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, () => void>();
  const clock: FrameClock = {
    frame: (fn) => (frames.set(next, fn), next++),
    cancelFrame: (id) => frames.delete(id as number),
    later: (fn) => (timers.set(next, fn), next++),
    cancelLater: (id) => timers.delete(id as number),
  };
  const runAll = (from: Map<number, () => void>) => {
    const due = [...from.values()];
    from.clear();
    due.forEach((fn) => fn());
  };
  return { clock, frame: () => runAll(frames), timeout: () => runAll(timers), armed: () => frames.size + timers.size };
}

test('frame reads: the reads of many cards wait for the frame and run there once each, the newest of each card', () => {
  const c = manualClock();
  const reads = frameReads(c.clock);
  const ran: string[] = [];
  const cards = [{}, {}, {}];
  // Each card's tab answers in a task of its own, some of them twice.
  cards.forEach((card, i) => reads.request(card, () => ran.push('old ' + i)));
  cards.forEach((card, i) => reads.request(card, () => ran.push('new ' + i)));
  assert.equal(ran.length, 0, 'nothing is read before the frame');
  assert.equal(reads.waiting(), 3);
  c.frame();
  assert.deepEqual(ran, ['new 0', 'new 1', 'new 2']);
  assert.equal(c.armed(), 0, 'the fallback timer went with the frame');
  c.timeout();
  assert.equal(ran.length, 3, 'a frame runs them once');
  // A later request waits for the next frame.
  reads.request(cards[0], () => ran.push('later'));
  assert.equal(ran.length, 3);
  c.frame();
  assert.deepEqual(ran.slice(3), ['later']);
});

test('frame reads: a card gone before the frame is not read, and a page without frames still reads the rest', () => {
  const cases: { name: string; drop: number[]; tick: 'frame' | 'timeout'; ran: number[]; armed: number }[] = [
    { name: 'one of two dropped, at the frame', drop: [0], tick: 'frame', ran: [1], armed: 0 },
    { name: 'every one dropped', drop: [0, 1], tick: 'frame', ran: [], armed: 0 },
    { name: 'no frame comes (a hidden page)', drop: [], tick: 'timeout', ran: [0, 1], armed: 0 },
  ];
  for (const k of cases) {
    const c = manualClock();
    const reads = frameReads(c.clock);
    const ran: number[] = [];
    const cards = [{}, {}];
    cards.forEach((card, i) => reads.request(card, () => ran.push(i)));
    for (const i of k.drop) reads.drop(cards[i]);
    if (k.drop.length === cards.length) assert.equal(c.armed(), 0, k.name + ': nothing left to wait for');
    c[k.tick]();
    assert.deepEqual(ran, k.ran, k.name);
    assert.equal(c.armed(), k.armed, k.name);
    assert.equal(reads.waiting(), 0, k.name);
  }
});

test('frame reads: a read that throws leaves the others to run and is thrown again later', () => {
  const c = manualClock();
  const reads = frameReads(c.clock);
  const ran: number[] = [];
  reads.request({}, () => {
    throw new Error('the surface went');
  });
  reads.request({}, () => ran.push(1));
  c.frame();
  assert.deepEqual(ran, [1]);
  assert.throws(() => c.timeout(), /the surface went/);
});
