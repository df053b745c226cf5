// A burst of redraw requests becomes at most one run a frame, the first at
// once, and a page whose frames have stopped still runs the rest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { frameBatch } from '../../frontend/src/lib/frame_batch';
import { manualClock } from './manual_clock';

test('frame batch: the first request runs at once, the rest before a frame run once at that frame', () => {
  const c = manualClock();
  let runs = 0;
  const batch = frameBatch(() => (runs += 1), c.clock);
  batch.schedule();
  assert.equal(runs, 1, 'the first request is not held back');
  assert.equal(batch.pending(), false);
  for (let i = 0; i < 7; i += 1) batch.schedule();
  assert.equal(runs, 1, 'later ones wait for the frame');
  assert.equal(batch.pending(), true);
  c.frame();
  assert.equal(runs, 2, 'one run for all of them');
  // Right after that run the frame is spent again: the next request waits.
  batch.schedule();
  assert.equal(runs, 2);
  c.frame();
  assert.equal(runs, 3);
  // A frame with no request frees the next one to run at once.
  c.frame();
  batch.schedule();
  assert.equal(runs, 4);
});

test('frame batch: a page without frames runs after the fallback, and a dropped run never comes', () => {
  const c = manualClock();
  let runs = 0;
  const batch = frameBatch(() => (runs += 1), c.clock);
  batch.schedule();
  batch.schedule();
  batch.schedule();
  assert.equal(runs, 1);
  c.fallback();
  assert.equal(runs, 2, 'the timer stood for the frame');
  c.frame();
  assert.equal(runs, 2, 'the late frame does not run it again');

  batch.schedule();
  batch.schedule();
  assert.equal(runs, 3);
  batch.cancel();
  assert.equal(batch.pending(), false);
  assert.equal(c.armed(), 0);
  c.frame();
  c.fallback();
  assert.equal(runs, 3, 'a cancelled run stays dropped');
  batch.schedule();
  assert.equal(runs, 4, 'and the batch works again after it');
});
