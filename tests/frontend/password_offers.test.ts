// The offer to keep a login and the picker of saved user names over a page:
// one of each per tab, replaced by the next and ended only by its own close;
// the text names the site; events that are malformed change nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  nextOffers, nextPickers, offerText, pickerPlace, type PasswordOffer, type PasswordPicker,
} from '../../frontend/src/lib/password_offers';

const offer = (tabId: string, offerId: string, extra: Record<string, unknown> = {}) => ({
  tabId, offerId, open: true, origin: 'https://example.com', username: 'me@example.com', kind: 'save', ...extra,
});
const picker = (tabId: string, formId: string, extra: Record<string, unknown> = {}) => ({
  tabId, formId, open: true, origin: 'https://example.com', field: { x: 10, y: 20, width: 200, height: 24 },
  usernames: ['ann', 'bob'], ...extra,
});

test('password offers: each tab shows its newest offer until that one closes, naming the site', () => {
  let shown: ReadonlyMap<string, PasswordOffer> = new Map();
  shown = nextOffers(shown, offer('t1', '1'));
  shown = nextOffers(shown, offer('t2', '2', { origin: 'http://127.0.0.1:8080', kind: 'update' }));
  const first = shown.get('t1') as PasswordOffer;
  assert.equal(offerText(first), 'Save password for example.com?');
  assert.equal(first.username, 'me@example.com');
  assert.equal(offerText(shown.get('t2') as PasswordOffer), 'Update password for 127.0.0.1:8080?');
  assert.equal(nextOffers(shown, { tabId: 't1', offerId: '9', open: false }), shown);
  shown = nextOffers(shown, { tabId: 't1', offerId: '1', open: false });
  assert.equal(shown.has('t1'), false);
  const none: ReadonlyMap<string, PasswordOffer> = new Map();
  const bad: unknown[] = [
    null, 3, {}, offer('', '1'), offer('t', ''), offer('t', '1', { open: 1 }), offer('t', '1', { kind: 'keep' }),
    offer('t', '1', { origin: 'javascript:alert(1)' }), offer('t', '1', { origin: 'not a site' }),
    offer('t', '1', { username: 7 }), offer('t', '1', { username: 'u'.repeat(2049) }),
  ];
  for (const b of bad) assert.equal(nextOffers(none, b), none, JSON.stringify(b)?.slice(0, 80));
});

test('password pickers: the names come bounded and the picker sits under its field', () => {
  let shown: ReadonlyMap<string, PasswordPicker> = new Map();
  shown = nextPickers(shown, picker('t', '7', { usernames: ['ann', 3, null, 'bob', ...Array.from({ length: 300 }, (_, i) => `u${i}`)] }));
  const p = shown.get('t') as PasswordPicker;
  assert.equal(p.usernames.length, 198);
  assert.deepEqual(p.usernames.slice(0, 3), ['ann', 'bob', 'u0']);
  assert.deepEqual(pickerPlace(p.field, { width: 400, height: 200 }), { left: 0.025, top: 0.22 });
  assert.deepEqual(pickerPlace({ x: 900, y: 500, width: 10, height: 10 }, { width: 400, height: 200 }), { left: 1, top: 1 });
  assert.equal(nextPickers(shown, { tabId: 't', formId: '8', open: false }), shown);
  assert.equal(nextPickers(shown, { tabId: 't', formId: '7', open: false }).has('t'), false);
  const none: ReadonlyMap<string, PasswordPicker> = new Map();
  const bad: unknown[] = [
    picker('t', '1', { usernames: [] }), picker('t', '1', { usernames: 'ann' }), picker('t', '1', { field: null }),
    picker('t', '1', { field: { x: 1.5, y: 0, width: 1, height: 1 } }), picker('t', '', {}),
  ];
  for (const b of bad) assert.equal(nextPickers(none, b), none, JSON.stringify(b)?.slice(0, 80));
});
