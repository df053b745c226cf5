// What the front end makes of the engine's menu for a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { engineCommand, readPageMenu, withOwnEntries } from '../../frontend/src/lib/page_menu';

const entry = (id: number, label: string, enabled = true) => ({ id, label, separator: false, enabled });
const sep = { id: -1, label: '', separator: true, enabled: true };

test('page menu: the engine\'s entries become items, separators tidied, a new window is a new card', () => {
  const rows: [string, unknown, unknown][] = [
    ['a link', { entries: [entry(50101, 'Open link in new window'), sep, entry(50104, 'Copy link address')], link: 'http://a/' },
      { items: [['engine:50101', 'Open link in new card', false], ['-', '', false], ['engine:50104', 'Copy link address', false]], link: 'http://a/' }],
    ['separators lead, trail and repeat', { entries: [sep, entry(50153, 'Copy'), sep, sep, entry(26500, 'Ask AI'), sep], link: null },
      { items: [['engine:50153', 'Copy', false], ['-', '', false], ['engine:26500', 'Ask AI', false]], link: null }],
    ['disabled and malformed entries', { entries: [entry(33000, 'Back', false), { id: 'x', label: 'no' }, { id: 7 }, null, entry(1.5, 'half')] },
      { items: [['engine:33000', 'Back', true]], link: null }],
    ['the page kept the click', null, null],
    ['not a menu', { entries: 'no' }, null],
  ];
  for (const [name, value, expected] of rows) {
    const read = readPageMenu(value);
    const shown = read && { items: read.items.map((i) => [i.id, i.label, i.disabled === true]), link: read.link };
    assert.deepEqual(shown, expected, name);
  }
});

test('page menu: labels and the entry count are bounded; the application\'s entries follow', () => {
  const many = { entries: Array.from({ length: 500 }, (_, i) => entry(i + 1, 'é'.repeat(1000))) };
  const read = readPageMenu(many);
  assert.equal(read?.items.length, 64);
  assert.equal(Array.from(read?.items[0].label ?? '').length, 200);
  const own = [{ id: 'mute', label: 'Mute tab' }];
  assert.deepEqual(withOwnEntries({ items: [], link: null }, own).map((i) => i.id), ['mute']);
  assert.deepEqual(withOwnEntries(readPageMenu({ entries: [entry(33002, 'Reload')] })!, own).map((i) => i.id), ['engine:33002', '-', 'mute']);
  assert.equal(engineCommand('engine:26500'), 26500);
  assert.equal(engineCommand('mute'), null);
  assert.equal(engineCommand('engine:x'), null);
});

test('live input: presses close in time and place count up to three, as a double click picks a word', async () => {
  const { ClickCounter, MULTI_CLICK_MS } = await import('../../frontend/src/lib/live');
  const press = (c: InstanceType<typeof ClickCounter>, t: number, x = 10, y = 10, button = 0) =>
    c.press({ timeStamp: t, clientX: x, clientY: y, button });
  const c = new ClickCounter();
  assert.deepEqual([press(c, 0), press(c, 100), press(c, 200), press(c, 300)], [1, 2, 3, 3]);
  assert.equal(c.current(), 3);
  const rows: [string, number[], number][] = [
    ['too late', [0, MULTI_CLICK_MS + 1], 1],
    ['moved away', [0, 50, 30], 1],
    ['another button', [0, 50, 10, 10, 2], 1],
  ];
  for (const [name, [t0, t1, x = 10, y = 10, button = 0], want] of rows) {
    const k = new ClickCounter();
    press(k, t0);
    assert.equal(press(k, t1, x, y, button), want, name);
  }
});
