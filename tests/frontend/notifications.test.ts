import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  headline, iconSource, published, readEnvelope, readList, removed, routeHash, sender, updated, whenText,
} from '../../frontend/src/lib/notifications';

const envelope = (id: string, extra: Record<string, unknown> = {}) => ({
  id, kind: 'cef', audience: { type: 'everyone' }, receivedAt: 1_700_000_000_000,
  content: { source: { key: 'https://a.example', name: 'A site' }, title: 'Hello ' + id, body: 'Body', icon: null },
  payload: null, route: null, origin: 'app', dedup: 'replace', deferral: 'discard', ...extra,
});

test('envelopes without an id or content are not kept, repeats once', () => {
  const list = readList([envelope('a'), { id: 5 }, null, 'x', { id: 'b' }, envelope('a'), envelope('c')]);
  assert.deepEqual(list.map((e) => e.id), ['a', 'c']);
  assert.equal(readEnvelope({ id: 'z', content: { source: null } }), null);
  assert.deepEqual(readList({ not: 'a list' }), []);
});

test('a publication comes first, an update keeps its place, a removal drops only the named ids', () => {
  let list = readList([envelope('a'), envelope('b')]);
  list = published(list, readEnvelope(envelope('b', { content: { source: { key: 'k', name: 'n' }, title: 'new', body: null, icon: null } }))!);
  assert.deepEqual(list.map((e) => e.id), ['b', 'a']);
  assert.equal(list[0].content.title, 'new');
  list = updated(list, readEnvelope(envelope('a', { content: { source: { key: 'k', name: 'n' }, title: 'changed', body: null, icon: null } }))!);
  assert.deepEqual(list.map((e) => [e.id, e.content.title]), [['b', 'new'], ['a', 'changed']]);
  assert.deepEqual(removed(list, ['a', 'unknown', 7]).map((e) => e.id), ['b']);
  assert.equal(removed(list, 'a'), list);
  assert.equal(removed(list, []), list);
});

test('what a person reads: the title, else the body, else the sender', () => {
  const cases: [Record<string, unknown>, string, string][] = [
    [{ source: { key: 'k', name: 'Mail' }, title: 'T', body: 'B', icon: null }, 'T', 'Mail'],
    [{ source: { key: 'k', name: 'Mail' }, title: null, body: 'B', icon: null }, 'B', 'Mail'],
    [{ source: { key: 'k', name: '' }, title: '', body: null, icon: null }, 'Notification', 'Web page'],
  ];
  for (const [content, title, from] of cases) {
    const e = readEnvelope(envelope('x', { content }))!;
    assert.equal(headline(e), title);
    assert.equal(sender(e), from);
  }
});

test('only pictures carried in the notification are drawn', () => {
  const cases: [string | null, boolean][] = [
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['https://tracker.example/pixel.png', false],
    ['/home/u/avatar.png', false],
    ['data:image/png;base64,"onerror=1', false],
    [null, false],
  ];
  for (const [icon, drawn] of cases) {
    const e = readEnvelope(envelope('x', { content: { source: { key: 'k', name: 'n' }, title: 't', body: null, icon } }))!;
    assert.equal(iconSource(e) !== null, drawn, String(icon));
  }
});

test('times read as a person says them', () => {
  const now = 1_700_000_000_000;
  assert.equal(whenText(null, now), '');
  assert.equal(whenText(now - 10_000, now), 'just now');
  assert.equal(whenText(now - 60_000, now), '1 minute ago');
  assert.equal(whenText(now - 5 * 60_000, now), '5 minutes ago');
  assert.equal(whenText(now - 3 * 3_600_000, now), '3 hours ago');
});

test('a route leads to its context canvas or to Diagnostics for an update, and only a context id forms the address', () => {
  assert.equal(routeHash({ contextId: 'a0000000-0000-4000-8000-000000000001', target: { type: 'chat' } }), '#/canvas/a0000000-0000-4000-8000-000000000001');
  assert.equal(routeHash({ contextId: null, target: { type: 'appUpdate' } }), '#/status');
  assert.equal(routeHash({ contextId: null, target: { type: 'passwordsList' } }), null);
  assert.equal(routeHash({ contextId: '../x#y', target: { type: 'chat' } }), null);
  assert.equal(routeHash(null), null);
});
