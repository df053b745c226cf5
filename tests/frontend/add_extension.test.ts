import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addExtension, NO_PROFILE } from '../../frontend/src/lib/add_extension';
import { fakeBridge, tick } from './fake_bridge';

test('an extension is added to the given profile from the chosen kind of source', async () => {
  const cases: [string, 'folder' | 'package', unknown, { text: string | null; failed: boolean }][] = [
    ['added', 'folder', 'mnnfigndmkfpdinnlgdmdoaagoiimgfh', { text: 'The extension was added.', failed: false }],
    ['cancelled', 'package', null, { text: null, failed: false }],
    ['an answer of the wrong shape counts as nothing added', 'package', 42, { text: null, failed: false }],
  ];
  for (const [label, source, answer, want] of cases) {
    const bridge = fakeBridge();
    const done = addExtension(bridge, 'p1', source);
    await tick();
    assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [['pick_and_add_extension', { profileId: 'p1', source }]], label);
    bridge.calls[0].resolve(answer);
    assert.deepEqual(await done, want, label);
  }
});

test('a refusal comes back in the core’s words, and without a profile nothing is asked', async () => {
  const bridge = fakeBridge();
  const done = addExtension(bridge, 'p1', 'package');
  await tick();
  const words = 'This extension uses Manifest V2, which Chromium 156 no longer runs; only Manifest V3 extensions can be added';
  bridge.calls[0].reject(words);
  assert.deepEqual(await done, { text: words, failed: true });
  // A very long refusal is cut for the screen.
  const long = addExtension(bridge, 'p1', 'folder');
  await tick();
  bridge.calls[1].reject('x'.repeat(10_000));
  const cut = (await long).text ?? '';
  assert.ok(cut.length > 0 && cut.length <= 500, String(cut.length));

  const none = fakeBridge();
  assert.deepEqual(await addExtension(none, null, 'folder'), { text: NO_PROFILE, failed: true });
  assert.equal(none.calls.length, 0);
});
