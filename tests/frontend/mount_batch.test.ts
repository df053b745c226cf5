// The canvas's batch of cards a frame, sized from the cards a render drew (not
// from the batch when fewer were waiting), kept when too few were drawn to tell
// a card's cost and carried to the next canvas; and its first cards' wait for
// the card pools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FirstCards, MOUNT_FIRST, MOUNT_MAX, MOUNT_MIN, MountBatches, POOLS_WAIT_MS } from '../../frontend/src/lib/mount_batch';

test('the next batch fits the frame budget from the cards drawn, within its bounds', () => {
  const cases: [batch: number, drew: number, tookMs: number, next: number][] = [
    [16, 16, 4, 32],
    [16, 16, 16, 8],
    [16, 16, 0.01, MOUNT_MAX],
    // One slow render halves the batch at most; from a small one it stops at the least.
    [60, 60, 500, 30],
    [6, 6, 500, MOUNT_MIN],
    [60, 20, 4, 40],
    // A batch at its least counts whole: four cards drawn fast let it grow again.
    [MOUNT_MIN, MOUNT_MIN, 0.5, MOUNT_MAX],
    // Three waiting cards drawn fast say nothing of sixty: the batch stands.
    [16, 3, 0.5, 16],
    [16, 16, Number.NaN, 16],
  ];
  for (const [batch, drew, tookMs, next] of cases) {
    assert.equal(new MountBatches().next(batch, drew, tookMs), next, `${drew} of ${batch} in ${tookMs} ms`);
  }
});

test('a new canvas starts from the batch the last one learnt, not from the first guess', () => {
  const batches = new MountBatches();
  assert.equal(batches.first(), MOUNT_FIRST);
  batches.next(MOUNT_FIRST, 16, 2.5);
  assert.equal(batches.first(), 51);
  // A pan that draws two cards teaches nothing.
  batches.next(51, 2, 3);
  assert.equal(batches.first(), 51);
  batches.next(51, 51, 27.2);
  assert.equal(batches.first(), 26);
  // Slow renders bring it down by halves, and a fast one takes it back up.
  for (let i = 0; i < 5; i += 1) batches.next(batches.first(), batches.first(), 1000);
  assert.equal(batches.first(), MOUNT_MIN);
  batches.next(MOUNT_MIN, MOUNT_MIN, 1);
  assert.equal(batches.first(), 32);
});

test('the first cards wait for every card pool, a moment at most, and stay once drawn', () => {
  const t0 = 1000;
  const steps: [contextId: string, poolsIn: boolean[], now: number, ready: boolean, waitFrom: number | null][] = [
    ['a', [false, false, false, false], t0, false, null],
    // The small pools are in: the wait for the notes begins.
    ['a', [true, false, true, true], t0 + 5, false, t0 + 5],
    ['a', [true, false, true, true], t0 + 5 + POOLS_WAIT_MS - 1, false, t0 + 5],
    ['a', [true, true, true, true], t0 + 40, true, null],
    // A pool read again (a new connection) takes no drawn card away.
    ['a', [true, false, true, true], t0 + 60, true, null],
    // Another context waits again; a pool that never answers holds it back only so long.
    ['b', [true, false, false, false], t0 + 70, false, t0 + 70],
    ['b', [true, false, false, false], t0 + 70 + POOLS_WAIT_MS, true, null],
  ];
  const first = new FirstCards();
  for (const [contextId, poolsIn, now, ready, waitFrom] of steps) {
    assert.deepEqual(first.at(contextId, poolsIn, now), { ready, waitFrom }, `${contextId} at ${now - t0} ms`);
  }
});
