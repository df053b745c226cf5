// What the front end reads of a page's requests beyond its tab: the new-tab
// budget per opener, the pop-up bar's text through its partial updates, the
// notice of a link handed to another app, and a new card's place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { externalNotice, nextPopupHeader, OpenerBudget, popupText, readNewTab, type PopupHeader } from '../../frontend/src/lib/page_requests';
import { boxOf, freeSpot, readGeometry } from '../../frontend/src/lib/geometry';
import geometryDocument from '../../frontend/canvas_geometry.json';

test('page requests: ten new tabs a minute per opener, counted over the last minute', () => {
  const budget = new OpenerBudget();
  const granted = (opener: string, at: number, n: number) => Array.from({ length: n }, () => budget.take(opener, at)).filter(Boolean).length;
  assert.equal(granted('a', 0, 30), 10);
  assert.equal(granted('b', 1000, 3), 3, 'another opener has its own ten');
  assert.equal(granted('a', 59999, 1), 0, 'still within the minute');
  assert.equal(granted('a', 60000, 30), 10, 'a minute after the first ten');
  assert.equal(granted('b', 60500, 30), 7, 'three of b\'s ten are still within the minute');
});

test('page requests: only a well-formed new-tab request is read', () => {
  const ok = (data: unknown) => ({ status: 'ok', data });
  assert.deepEqual(readNewTab(ok({ id_from: 't1', url: 'https://a.example/', open_now: true, presentation: null })),
    { opener: 't1', url: 'https://a.example/', openNow: true });
  assert.deepEqual(readNewTab(ok({ id_from: 't1', url: 'https://a.example/', open_now: 'yes' })),
    { opener: 't1', url: 'https://a.example/', openNow: false });
  const refused: [string, unknown][] = [
    ['an error envelope', { status: 'error', data: { id_from: 't1', url: 'https://a.example/' } }],
    ['no opener', ok({ url: 'https://a.example/' })],
    ['an empty url', ok({ id_from: 't1', url: '' })],
    ['a url over 8192 characters', ok({ id_from: 't1', url: 'https://a.example/' + 'x'.repeat(8192) })],
    ['not an object', 'https://a.example/'],
  ];
  for (const [name, payload] of refused) assert.equal(readNewTab(payload), null, name);
});

test('page requests: the pop-up bar follows the partial updates of its tab until the last pop-up closes', () => {
  const ev = (data: Record<string, unknown>) => ({
    status: 'ok', data: { parent_id: 'tab', active: true, url: null, title: null, favicon_path: null, presentation: null, ...data },
  });
  let h: PopupHeader | null = null;
  const steps: [string, unknown, string | null][] = [
    ['opened, nothing known yet', ev({}), 'Pop-up window'],
    ['its address, readable', ev({ url: 'https://xn--bcher-kva.example/a%20b', presentation: { origin: 'https://bücher.example', encodedTail: '/a%20b', readableTail: '/a b' } }),
      'Pop-up: https://bücher.example/a b'],
    ['another tab\'s pop-up changes nothing', { status: 'ok', data: { parent_id: 'other', active: true, title: 'x' } }, 'Pop-up: https://bücher.example/a b'],
    ['its title wins over the address', ev({ title: 'Sign in' }), 'Pop-up: Sign in'],
    ['an address later keeps the title', ev({ url: 'https://c.example/' }), 'Pop-up: Sign in'],
    ['a blank title shows the address', ev({ title: '   ' }), 'Pop-up: https://c.example/'],
    ['a markup title stays text, cut to 120 characters', ev({ title: '<b>😀</b>'.repeat(40) }), 'Pop-up: ' + Array.from('<b>😀</b>'.repeat(40)).slice(0, 119).join('') + '…'],
    ['the last one closed', ev({ active: false }), null],
  ];
  for (const [name, payload, want] of steps) {
    h = nextPopupHeader(h, payload, 'tab');
    assert.equal(h === null ? null : popupText(h), want, name);
  }
});

test('page requests: a link handed to another app is told by its scheme only', () => {
  const cases: [unknown, string | null][] = [
    ['mailto:someone@example.com?subject=secret', 'Opened mailto link in another app'],
    ['TEL:+123', 'Opened tel link in another app'],
    ['<img src=x onerror=alert(1)>', 'Opened a link in another app'],
    ['x'.repeat(40) + ':y', 'Opened a link in another app'],
    [{ url: 'mailto:a' }, null],
  ];
  for (const [payload, want] of cases) assert.equal(externalNotice(payload), want, String(payload));
});

test('page requests: a new card goes to the free place nearest its opener', () => {
  const g = readGeometry(geometryDocument);
  const size = { width: 1200, height: 800 };
  // The opener at the right of the view: the first free place would be at the left.
  const opener = boxOf(g, 'app', { position_x: 0.6, position_y: 0.05, scale: 1 }, size);
  const first = freeSpot(g, 'app', [opener], size, null, 1);
  const near = freeSpot(g, 'app', [opener], size, null, 1, opener);
  assert.ok(first && near);
  assert.ok(first.positionX < 0.1, 'without an opener, row by row from the top left');
  const box = boxOf(g, 'app', { position_x: near.positionX, position_y: near.positionY, scale: 1 }, size);
  assert.ok(box.top >= opener.top + opener.height, 'below the opener, the nearest free place');
  assert.ok(Math.abs(box.left - opener.left) < 25, 'under it');
});
