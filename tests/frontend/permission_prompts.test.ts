// The prompt a page's permission request shows: the site as the core
// presents it, what is asked for in words, one prompt per tab replaced by
// the next, and events that are malformed or too large change nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { askText, nextPrompts, type PermissionPrompt } from '../../frontend/src/lib/permission_prompts';

const open = (tabId: string, promptId: string, extra: Record<string, unknown> = {}) => ({
  tabId, promptId, open: true, origin: 'http://a.test:8080',
  presentation: { origin: 'a.test:8080', encodedTail: '/', readableTail: '/' }, permissions: ['geolocation'], ...extra,
});

test('permission prompts: each tab shows its newest open prompt until that one closes', () => {
  let shown: ReadonlyMap<string, PermissionPrompt> = new Map();
  shown = nextPrompts(shown, open('t1', '1'));
  shown = nextPrompts(shown, open('t2', '2', { permissions: ['mediastreamCamera', 'mediastreamMic'] }));
  assert.deepEqual(shown.get('t1'), { tabId: 't1', promptId: '1', site: 'a.test:8080', asks: ['Location'] });
  assert.deepEqual(shown.get('t2')?.asks, ['Camera', 'Microphone']);
  // Another prompt's end leaves the one shown.
  assert.equal(nextPrompts(shown, { tabId: 't1', promptId: '9', open: false }), shown);
  shown = nextPrompts(shown, { tabId: 't1', promptId: '1', open: false });
  assert.equal(shown.has('t1'), false);
  shown = nextPrompts(shown, open('t2', '3', { permissions: ['notifications'] }));
  assert.deepEqual(shown.get('t2')?.asks, ['Notifications']);
});

test('permission prompts: the site falls back to the origin, and bad events change nothing', () => {
  const none: ReadonlyMap<string, PermissionPrompt> = new Map();
  assert.equal(nextPrompts(none, open('t', '1', { presentation: null })).get('t')?.site, 'http://a.test:8080');
  const bad: unknown[] = [
    null, 7, 'x', {}, open('', '1'), open('t', ''), open('t', '1', { open: 'yes' }),
    open('t', '1', { presentation: null, origin: '' }), open('t', '1', { presentation: null, origin: 'x'.repeat(513) }),
    open('x'.repeat(513), '1'),
  ];
  for (const b of bad) assert.equal(nextPrompts(none, b), none, JSON.stringify(b)?.slice(0, 80));
  // Unknown keys show as they came; too many and non-texts are cut.
  const many = nextPrompts(none, open('t', '1', { permissions: [...Array.from({ length: 40 }, () => 'geolocation'), 'newThing', 3] }));
  assert.equal(many.get('t')?.asks.length, 16);
  assert.deepEqual(nextPrompts(none, open('t', '1', { permissions: ['newThing', 3, null] })).get('t')?.asks, ['newThing']);
});

test('permission prompts: what is asked for reads as a list', () => {
  assert.equal(askText([]), 'A permission');
  assert.equal(askText(['Location']), 'Location');
  assert.equal(askText(['Camera', 'Microphone']), 'Camera and Microphone');
  assert.equal(askText(['Location', 'Camera', 'Microphone']), 'Location, Camera and Microphone');
});
