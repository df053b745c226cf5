// The pop-up windows over a tab as the front end keeps them from
// "tab-popup-event": added on top, moved and retitled in place, gone when
// closed, bounded in number, and drawn inside the tab whatever they say.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nextPopups, popupBox, POPUPS_MAX, type PopupWindow } from '../../frontend/src/lib/popups';

const ev = (data: Record<string, unknown>) => ({
  status: 'ok', data: { id: 'tab', popup: 'tab/popup/1', open: true, title: 'Sign in', x: 10, y: 20, width: 300, height: 200, ...data },
});

test('popups: opened on top, updated in place, removed when closed; other tabs and bad events change nothing', () => {
  let list: PopupWindow[] = [];
  list = nextPopups(list, ev({}), 'tab');
  list = nextPopups(list, ev({ popup: 'tab/popup/2', title: 'Pay' }), 'tab');
  assert.deepEqual(list.map((w) => w.title), ['Sign in', 'Pay']);
  list = nextPopups(list, ev({ title: 'Signed', x: 5 }), 'tab');
  assert.deepEqual(list.map((w) => [w.popup, w.title, w.x]), [['tab/popup/1', 'Signed', 5], ['tab/popup/2', 'Pay', 10]]);
  const unchanged: [string, unknown][] = [
    ['another tab', ev({ id: 'other', popup: 'other/popup/3' })],
    ['an error envelope', { status: 'error', data: ev({}).data }],
    ['no surface id', ev({ popup: '' })],
    ['a size that is no number', ev({ popup: 'tab/popup/4', width: 'wide' })],
    ['an empty size', ev({ popup: 'tab/popup/4', height: 0 })],
    ['not an object', 'tab/popup/4'],
  ];
  for (const [name, payload] of unchanged) assert.equal(nextPopups(list, payload, 'tab'), list, name);
  list = nextPopups(list, ev({ open: false }), 'tab');
  assert.deepEqual(list.map((w) => w.popup), ['tab/popup/2']);
  assert.equal(nextPopups(list, ev({ open: false }), 'tab'), list, 'closing one that is gone');
});

test('popups: at most sixteen are kept', () => {
  let list: PopupWindow[] = [];
  for (let i = 0; i < 40; i++) list = nextPopups(list, ev({ popup: 'tab/popup/' + i }), 'tab');
  assert.equal(list.length, POPUPS_MAX);
});

test('popups: a box stays inside the tab, in percent of it, its title inside where no room is above', () => {
  const w = (x: number, y: number, width: number, height: number): PopupWindow => ({ popup: 'p', title: '', x, y, width, height });
  assert.deepEqual(popupBox(w(40, 30, 200, 100), { width: 400, height: 200 }), { box: { left: '10%', top: '15%', width: '50%', height: '50%' }, headInside: false });
  assert.deepEqual(popupBox(w(100000, 100000, 100000, 100000), { width: 400, height: 200 }), { box: { left: '0%', top: '0%', width: '100%', height: '100%' }, headInside: true });
  assert.deepEqual(popupBox(w(390, 0, 100, 50), { width: 400, height: 200 }), { box: { left: '75%', top: '0%', width: '25%', height: '25%' }, headInside: true });
});
