import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lines, readEnvelope, readList, routeHash, toastsInWindow, withdrawn } from '../../frontend/src/lib/notifications';
import { sendTemplates, TEMPLATES } from '../../frontend/src/lib/notifications_templates';
import { closeSnack, snack, snackbar, SNACK_MAX, useTimers } from '../../frontend/src/lib/snackbar';
import { fakeBridge } from './fake_bridge';

const CTX = 'a0000000-0000-4000-8000-000000000001';
const TAB = 'b0000000-0000-4000-8000-000000000002';
const envelope = (id: string) => ({
  id, kind: 'messenger', audience: { type: 'context', contextId: CTX }, receivedAt: 1,
  content: { source: { key: 'k', name: 'n' }, title: id, body: null, icon: null },
  payload: null, route: null, origin: 'app', dedup: 'replace', deferral: 'discard',
});

test('the window raises its own toast for what the desktop was not given, and for the rest only while focused', () => {
  const cases: [unknown, boolean, boolean][] = [
    ['withheld', false, true], ['withheld', true, true],
    ['forwarded', true, true], ['forwarded', false, false],
    ['alreadyShown', true, false], ['notAddressed', true, false],
    [undefined, true, false], ['Withheld', true, false], [{ toString: () => 'withheld' }, true, false],
  ];
  for (const [delivery, focused, shown] of cases) {
    assert.equal(toastsInWindow(delivery, focused), shown, `${String(delivery)} focused=${focused}`);
  }
});

test('a context switch withdraws the toasts its list no longer holds and keeps those that came since', () => {
  const [a, b, c] = readList([envelope('a'), envelope('b'), envelope('c')]);
  // a and b were shown before the switch; c popped up for the new context.
  const toasts = [c, b, a];
  assert.deepEqual(withdrawn(toasts, new Set(['a', 'b']), [b]).map((t) => t.id), ['c', 'b']);
  assert.deepEqual(withdrawn(toasts, new Set(['a', 'b']), []).map((t) => t.id), ['c']);
  assert.equal(withdrawn(toasts, new Set(['a', 'b', 'c']), [a, b, c]), toasts);
  assert.deepEqual(withdrawn([], new Set(['a']), []), []);
});

test("a page's notification opens its web app, the rest its context; nothing else forms an address", () => {
  const cases: [unknown, string | null][] = [
    [{ contextId: CTX, target: { type: 'site', tabId: TAB, url: 'https://a.example/' } }, `#/app/${CTX}/${TAB}`],
    [{ contextId: CTX, target: { type: 'site', tabId: '../../x', url: 'https://a.example/' } }, '#/canvas/' + CTX],
    [{ contextId: CTX, target: { type: 'chat', chatKey: 'Telegram:1:2' } }, '#/canvas/' + CTX],
    [{ contextId: null, target: { type: 'site', tabId: TAB, url: 'u' } }, null],
    [{ contextId: 'x/y', target: { type: 'site', tabId: TAB, url: 'u' } }, null],
  ];
  for (const [route, hash] of cases) {
    const e = readEnvelope({ ...envelope('r'), route });
    assert.equal(routeHash(e!.route), hash, JSON.stringify(route));
  }
});

test('the core is handed every text with its placeholders, each within its bound', async () => {
  const bridge = fakeBridge();
  const sent = sendTemplates(bridge);
  assert.equal(bridge.calls.length, 1);
  assert.equal(bridge.calls[0].cmd, 'set_notification_templates');
  const args = bridge.calls[0].args as { templates: typeof TEMPLATES };
  assert.deepEqual(Object.keys(args), ['templates']);
  assert.deepEqual(Object.keys(args.templates), ['messenger', 'agent', 'update', 'passwordsImport']);
  assert.deepEqual(Object.keys(args.templates.agent.ask),
    ['fileSearch', 'fileRead', 'fileWrite', 'fileCopy', 'fileMove', 'fileDelete', 'telegramChat']);
  const texts: string[] = [];
  const walk = (v: unknown) => {
    if (typeof v === 'string') texts.push(v);
    else for (const x of Object.values(v as object)) walk(x);
  };
  walk(args.templates);
  assert.equal(texts.length, 15);
  for (const t of texts) assert.ok(t.trim().length > 0 && t.length <= 1024, t);
  assert.match(args.templates.update.version, /\{version\}/);
  assert.match(args.templates.passwordsImport.succeeded, /\{imported\}/);
  assert.match(args.templates.passwordsImport.partial, /\{imported\}.*\{failed\}|\{failed\}.*\{imported\}/);
  // The ask lines carry no placeholder: the subject follows them.
  for (const t of Object.values(args.templates.agent.ask)) assert.doesNotMatch(t, /[{}]/);
  bridge.calls[0].resolve(null);
  assert.equal(await sent, null);
});

test('the snackbar shows the last line, one line and bounded, and only its own time ends it', () => {
  const pending = new Map<number, () => void>();
  let next = 0;
  useTimers({
    set: (fn) => { pending.set(++next, fn); return next; },
    clear: (id) => { pending.delete(id as number); },
  });
  const shown = () => snackbar.value;
  snack('Copied');
  assert.equal(shown()?.text, 'Copied');
  const first = next;
  snack('  3 notifications\n dismissed ');
  assert.equal(shown()?.text, '3 notifications dismissed');
  // The first line's time was cleared, so it cannot end the second.
  assert.equal(pending.has(first), false);
  snack('   ');
  assert.equal(shown()?.text, '3 notifications dismissed');
  snack('x'.repeat(10_000));
  assert.equal(shown()?.text.length, SNACK_MAX);
  assert.ok(shown()?.text.endsWith('…'));
  assert.equal(pending.size, 1);
  const [[id, last]] = Array.from(pending.entries());
  pending.delete(id);
  last();
  assert.equal(shown(), null);
  snack('again');
  closeSnack();
  assert.equal(shown(), null);
  assert.equal(pending.size, 0);
});

test('under the sender: a title only when it says more, then the body, and never nothing', () => {
  const cases: [Record<string, unknown>, { title: string | null; body: string | null }][] = [
    [{ source: { key: 'k', name: 'Ann' }, title: 'Ann', body: 'Lunch?', icon: null }, { title: null, body: 'Lunch?' }],
    [{ source: { key: 'k', name: 'Team' }, title: 'Release', body: 'Ann: done', icon: null }, { title: 'Release', body: 'Ann: done' }],
    [{ source: { key: 'k', name: 'Ann' }, title: 'Ann', body: null, icon: null }, { title: 'Ann', body: null }],
    [{ source: { key: 'k', name: '' }, title: null, body: null, icon: null }, { title: 'Notification', body: null }],
  ];
  for (const [content, want] of cases) {
    assert.deepEqual(lines(readEnvelope({ ...envelope('l'), content })!), want, JSON.stringify(content));
  }
});
