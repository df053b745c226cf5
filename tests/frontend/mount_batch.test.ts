// The canvas's cards a render, counted by their kinds' costs: the cards in
// view as many as a frame's work holds, then those beyond within a smaller
// budget; the rate of units a millisecond learnt from renders that drew
// enough to tell, carried to the next canvas; and its first cards' wait for
// the card pools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CARD_COST,
  FirstCards,
  MORE_BUDGET_MS,
  MountBatches,
  POOLS_WAIT_MS,
  RATE_FIRST,
  RATE_MAX,
  RATE_MIN,
  takeCards,
  VIEW_BUDGET_MS,
} from '../../frontend/src/lib/mount_batch';

const rateAfter = (from: number | null, budget: number, drew: number, tookMs: number) => {
  const batches = from === null ? new MountBatches() : new MountBatches(from);
  batches.learn(budget, drew, tookMs);
  return batches.budget().view / VIEW_BUDGET_MS;
};

test('the rate is learnt from the units a render drew, within its bounds', () => {
  const cases: [from: number | null, budget: number, drew: number, tookMs: number, rate: number][] = [
    [null, 128, 128, 4, 32],
    [null, 128, 64, 16, RATE_FIRST / 2],
    [null, 128, 100, 0.01, RATE_MAX],
    // One slow render halves the rate at most, and never below its least.
    [40, 600, 600, 500, 20],
    [RATE_MIN * 1.5, 600, 600, 5000, RATE_MIN],
    // A render that drew less than its budget tells the rate from what it drew.
    [null, 128, 40, 2, 20],
    // A render that spent its whole small budget counts, so the rate can grow again.
    [RATE_MIN, RATE_MIN * VIEW_BUDGET_MS, RATE_MIN * VIEW_BUDGET_MS, 0.5, 16],
    // Three file cards drawn fast say nothing of a canvas: the rate stands.
    [null, 128, 3, 0.5, RATE_FIRST],
    [null, 128, 128, Number.NaN, RATE_FIRST],
  ];
  for (const [from, budget, drew, tookMs, rate] of cases) {
    assert.equal(rateAfter(from, budget, drew, tookMs), rate, `${drew} of ${budget} units in ${tookMs} ms from ${from}`);
  }
});

test('the budgets follow the rate, which a new canvas takes over from the last one', () => {
  const batches = new MountBatches();
  assert.deepEqual(batches.budget(), { view: RATE_FIRST * VIEW_BUDGET_MS, more: RATE_FIRST * MORE_BUDGET_MS });
  batches.learn(128, 348, 10);
  assert.deepEqual(batches.budget(), { view: 34.8 * VIEW_BUDGET_MS, more: 34.8 * MORE_BUDGET_MS });
  // Slow renders bring it down by halves, and a fast one takes it back up.
  for (let i = 0; i < 12; i += 1) batches.learn(batches.budget().view, batches.budget().view, 1000);
  assert.equal(batches.budget().view, RATE_MIN * VIEW_BUDGET_MS);
  batches.learn(batches.budget().view, batches.budget().view, 0.5);
  assert.equal(batches.budget().view, 16 * VIEW_BUDGET_MS);
});

test('a render takes the cards in view while they fit a frame, then those beyond within the smaller budget', () => {
  const cost = (k: string) => CARD_COST[k.slice(0, k.indexOf(':')) as keyof typeof CARD_COST];
  const apps = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `app:${from + i}`);
  const files = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `file:${from + i}`);
  const cases: [name: string, inView: string[], beyond: string[], budget: { view: number; more: number }, taken: number, units: number][] = [
    // The big canvas's view (12 apps, 84 files, 12 notes) comes whole in one frame.
    ['a whole view', [...apps(12), ...files(84), ...Array.from({ length: 12 }, (_, i) => `note:${i}`)], files(40, 100), { view: 400, more: 200 }, 108, 348],
    // Beyond the view only while the whole stays within the smaller budget.
    ['a small view and some beyond', files(20), files(40, 100), { view: 400, more: 50 }, 50, 50],
    ['a view too large for a frame', apps(30), files(10), { view: 200, more: 100 }, 10, 200],
    ['only beyond', [], files(30), { view: 400, more: 12 }, 12, 12],
    // One card always comes, whatever it costs, so every render moves on.
    ['a card over the budget', apps(3), [], { view: 5, more: 5 }, 1, 20],
    ['nothing waiting', [], [], { view: 400, more: 200 }, 0, 0],
  ];
  for (const [name, inView, beyond, budget, taken, units] of cases) {
    const got = takeCards(inView, beyond, cost, budget);
    assert.equal(got.taken.length, taken, name);
    assert.equal(got.units, units, name);
    assert.deepEqual(got.taken, [...inView, ...beyond].slice(0, taken), name);
    assert.equal(got.budget, inView.length > 0 ? budget.view : budget.more, name);
  }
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
    assert.equal(first.isReady(contextId), ready, `${contextId} at ${now - t0} ms`);
    assert.equal(first.isReady(contextId === 'a' ? 'b' : 'a'), false, `the other context at ${now - t0} ms`);
  }
});
