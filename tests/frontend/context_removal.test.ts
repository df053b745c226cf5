import { test } from 'node:test';
import assert from 'node:assert/strict';
import { removeContext, removalWords, type RemovalState } from '../../frontend/src/lib/context_removal';
import { fakeBridge, tick } from './fake_bridge';

const ID = 'a0000000-0000-4000-8000-000000000001';

test('a context leaves file sync before it is removed, and only once file sync answered', async () => {
  const bridge = fakeBridge();
  const states: RemovalState[] = [];
  const done = removeContext(bridge, ID, (s) => states.push(s));
  await tick();
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [['retire_context_file_sync', { contextId: ID }]]);
  assert.equal(removalWords(states.at(-1)!), 'Waiting for this context’s file sync to finish…');
  // A sync run still going: nothing is removed while it runs.
  await tick();
  assert.equal(bridge.calls.length, 1);
  bridge.calls[0].resolve(null);
  await tick();
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['retire_context_file_sync', 'db_remove_context_with_cef_cleanup']);
  assert.deepEqual(bridge.calls[1].args, { contextId: ID });
  bridge.calls[1].resolve(null);
  assert.equal(await done, true);
  assert.deepEqual(states.map((s) => s.step), ['fileSync', 'removing', 'removed']);
  assert.equal(removalWords(states.at(-1)!), null);
});

test('each failing step keeps the context and says why in its own words', async () => {
  const cases = [
    { failing: 0, error: 'rclone root job retirement could not be confirmed', words: 'File sync of this context did not stop: rclone root job retirement could not be confirmed', calls: 1 },
    { failing: 1, error: 'context.active_downloads', words: 'This context still has downloads running. Stop them first, then try again.', calls: 2 },
  ];
  for (const c of cases) {
    const bridge = fakeBridge();
    const states: RemovalState[] = [];
    const done = removeContext(bridge, ID, (s) => states.push(s));
    for (let i = 0; i <= c.failing; i += 1) {
      await tick();
      if (i < c.failing) bridge.calls[i].resolve(null);
      else bridge.calls[i].reject(c.error);
    }
    assert.equal(await done, false, c.error);
    assert.equal(bridge.calls.length, c.calls, c.error);
    assert.equal(states.at(-1)!.step, 'failed', c.error);
    assert.equal(removalWords(states.at(-1)!), c.words);
  }
});
