import { test } from 'node:test';
import assert from 'node:assert/strict';
import type { ExtensionInfo } from '../../src/bindings/bindings';
import {
  actionMenu, ActionPopup, anchorOf, disabledText, ExtensionList, inProfile, menuItemId, NOT_LOADED, profileOf, readBadge,
  removeExtension, statusText, switchExtension,
} from '../../frontend/src/lib/extensions';
import { fakeBridge, tick, type FakeCall } from './fake_bridge';

const ROOT = '/var/lib/brindlecourt/User Data';
const ext = (id: string, over: Partial<ExtensionInfo> = {}): ExtensionInfo => ({
  id, name: 'Ext ' + id, shortName: null, description: null, version: '1.0', path: `${ROOT}/p1/bc-extensions/${id}-0a1b2c3d`,
  iconPath: null, homepageUrl: null, enabled: true, disableReasons: [], pages: [], ...over,
});
const ok = (data: unknown) => ({ status: 'ok', data });
const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const BADGE = { text: '3', textColor: 'rgba(255, 255, 255, 1.000)', backgroundColor: 'rgba(217, 48, 37, 1.000)' };

// Answers every waiting call of `cmd` (matched on its arguments when given).
function answer(calls: FakeCall[], cmd: string, value: unknown, args?: Record<string, unknown>) {
  let n = 0;
  for (const c of calls.splice(0)) {
    const a = c.args as Record<string, unknown>;
    if (c.cmd === cmd && (!args || Object.entries(args).every(([k, v]) => a[k] === v))) {
      c.resolve(value);
      n += 1;
    } else calls.push(c);
  }
  return n;
}

test('a change the browser refuses is said in plain words, and an extension turned off says why', () => {
  const cases: [Parameters<typeof statusText>[0], string | null][] = [
    ['success', null],
    ['unknownId', 'This extension is no longer installed.'],
    ['blockedByPolicy', 'A policy of this browser does not allow this change.'],
    ['noRegistry', NOT_LOADED],
    ['internalError', 'The browser could not make this change. Try again.'],
    [undefined, 'The browser could not make this change. Try again.'],
  ];
  for (const [status, text] of cases) assert.equal(statusText(status), text, String(status));
  // Extensions are real here: nothing says the browser has none.
  assert.doesNotMatch(NOT_LOADED, /no extension/i);
  assert.equal(disabledText(ext('a')), '');
  assert.equal(disabledText(ext('a', { enabled: false })), 'Off');
  assert.equal(disabledText(ext('a', { enabled: false, disableReasons: ['corrupted', 'other', 'other'] })),
    'Off: its files are damaged, turned off by the browser');
});

test('an extension belongs to the profile whose folder holds it, and one kept elsewhere to every profile', () => {
  const cases: [string, string | null][] = [
    [`${ROOT}/p1/bc-extensions/counter-0a1b2c3d`, 'p1'],
    [`${ROOT}/p1/bc-extensions/counter-0a1b2c3d/`, 'p1'],
    [`${ROOT}/p2/bc-extensions/counter-0a1b2c3d`, 'p2'],
    // Not the layout: a folder deeper inside, the folder itself, or no such folder.
    [`${ROOT}/p1/bc-extensions/counter-0a1b2c3d/inner`, null],
    [`${ROOT}/p1/bc-extensions`, null],
    ['/opt/extensions/counter', null],
    ['bc-extensions/x', null],
    ['', null],
  ];
  for (const [path, profile] of cases) assert.equal(profileOf(path), profile, path);
  assert.equal(inProfile(ext('a'), 'p1'), true);
  assert.equal(inProfile(ext('a'), 'p2'), false);
  assert.equal(inProfile(ext('a', { path: '/opt/extensions/a' }), 'p2'), true);
});

test('a badge is drawn with its colours, bounded, and without text it is no badge', () => {
  assert.deepEqual(readBadge(BADGE), BADGE);
  assert.equal(readBadge(null), null);
  assert.equal(readBadge({ ...BADGE, text: '' }), null);
  assert.equal(readBadge({ ...BADGE, text: 42 }), null);
  assert.deepEqual(readBadge({ text: '😀😀😀😀😀😀😀😀😀😀', textColor: 'red; background:url(x)', backgroundColor: 'rgba(300, 0, 0, 1.000)' }),
    { text: '😀😀😀😀😀😀😀😀', textColor: 'rgba(255, 255, 255, 1.000)', backgroundColor: 'rgba(102, 102, 102, 1.000)' });
  assert.deepEqual(anchorOf({ left: 10.4, top: 20.6, width: 31.5, height: Number.NaN }), { x: 10, y: 21, width: 32, height: 0 });
});

test('the action menu comes flat: submenus by their path, states marked, hidden items out, separators tidy', () => {
  const item = (id: string, title: string, over: Record<string, unknown> = {}) =>
    ({ id, title, type: 'normal', enabled: true, visible: true, checked: false, radioGroup: null, children: [], ...over });
  const items = actionMenu([
    item('s0', '', { type: 'separator' }),
    item('count', 'Count this page'),
    item('s1', '', { type: 'separator' }),
    item('s2', '', { type: 'separator' }),
    item('mode', 'Mode', { children: [item('fast', 'Fast', { type: 'radio', checked: true, radioGroup: 1 }), item('slow', 'Slow', { type: 'radio', radioGroup: 1 })] }),
    item('log', 'Keep a log', { type: 'checkbox', checked: false, enabled: false }),
    item('secret', 'Hidden', { visible: false }),
    item('off', 'Closed submenu', { enabled: false, children: [item('in', 'Inside')] }),
    { id: 7, title: 'not an item' },
    item('s3', '', { type: 'separator' }),
  ]);
  assert.deepEqual(items, [
    { id: 'ext-item:count', label: 'Count this page', disabled: false },
    { id: '-', label: '' },
    { id: 'ext-item:fast', label: '◉ Mode ▸ Fast', disabled: false },
    { id: 'ext-item:slow', label: '○ Mode ▸ Slow', disabled: false },
    { id: 'ext-item:log', label: '☐ Keep a log', disabled: true },
  ]);
  assert.equal(menuItemId('ext-item:count'), 'count');
  assert.equal(menuItemId('settings'), null);
  // A deep or huge menu is bounded.
  let deep: unknown = [item('leaf', 'Leaf')];
  for (let i = 0; i < 200; i++) deep = [item('n' + i, 'N', { children: deep })];
  assert.deepEqual(actionMenu(deep), []);
  assert.equal(actionMenu(Array.from({ length: 500 }, (_, i) => item('i' + i, 'I'))).length, 64);
  assert.deepEqual(actionMenu('nonsense'), []);
});

test("a tab's bar lists the extensions with its own icons and badges, and a badge change fetches that action again", async () => {
  const bridge = fakeBridge();
  let draws = 0;
  const list = new ExtensionList(bridge, 'tab-1', () => { draws += 1; });
  const stop = list.start();
  await tick();
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['list_extensions']);
  answer(bridge.calls, 'list_extensions', [ext('a'), ext('b', { enabled: false }), { id: '' }, null]);
  await tick();
  assert.deepEqual(list.extensions().map((e) => e.id), ['a', 'b']);
  // Only the one that is on has an action to ask about, for this tab.
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [
    ['get_extension_action_icon', { browserId: 'tab-1', extId: 'a' }],
    ['get_extension_action_badge', { browserId: 'tab-1', extId: 'a' }],
  ]);
  answer(bridge.calls, 'get_extension_action_icon', PNG);
  answer(bridge.calls, 'get_extension_action_badge', BADGE);
  await tick();
  assert.deepEqual(list.state('a'), { icon: PNG, badge: BADGE });

  // Another tab's change, an unknown extension and a malformed event ask nothing.
  bridge.emit('extension-action-updated-event', ok({ tab_id: 'tab-2', ext_id: 'a' }));
  bridge.emit('extension-action-updated-event', ok({ tab_id: 'tab-1', ext_id: 'zzz' }));
  bridge.emit('extension-action-updated-event', { status: 'ok', data: { tab_id: 1 } });
  await tick();
  assert.equal(bridge.calls.length, 0);

  // A flood of changes while one fetch runs costs one more fetch, and the last answer wins.
  const before = draws;
  for (let i = 0; i < 50; i++) bridge.emit('extension-action-updated-event', ok({ tab_id: 'tab-1', ext_id: 'a' }));
  await tick();
  assert.equal(bridge.calls.length, 2);
  answer(bridge.calls, 'get_extension_action_icon', null);
  answer(bridge.calls, 'get_extension_action_badge', { ...BADGE, text: '4' });
  await tick();
  assert.equal(bridge.calls.length, 2);
  answer(bridge.calls, 'get_extension_action_icon', PNG);
  answer(bridge.calls, 'get_extension_action_badge', { ...BADGE, text: '5' });
  await tick();
  assert.equal(bridge.calls.length, 0);
  assert.equal(list.state('a').badge?.text, '5');
  assert.ok(draws > before);
  // A change for every tab is this tab's too.
  bridge.emit('extension-action-updated-event', ok({ tab_id: '', ext_id: 'a' }));
  await tick();
  assert.equal(bridge.calls.length, 2);
  answer(bridge.calls, 'get_extension_action_icon', PNG);
  answer(bridge.calls, 'get_extension_action_badge', null);
  await tick();
  assert.equal(list.state('a').badge, null);

  // A removal lists again and forgets the gone one's action.
  bridge.emit('extension-uninstalled-event', ok({ extension: ext('a') }));
  await tick();
  answer(bridge.calls, 'list_extensions', [ext('b', { enabled: false })]);
  await tick();
  assert.deepEqual(list.extensions().map((e) => e.id), ['b']);
  assert.deepEqual(list.state('a'), { icon: null, badge: null });
  stop();
  assert.equal(bridge.listenerCount(), 0);
});

test("the settings' list asks for each action's global badge, and an older listing's late answer is dropped", async () => {
  const bridge = fakeBridge();
  const list = new ExtensionList(bridge, '', () => {});
  list.start();
  await tick();
  bridge.emit('extension-enabled-event', ok({ extension: ext('a') }));
  await tick();
  const [first, second] = bridge.calls.splice(0);
  second.resolve([ext('a'), ext('c')]);
  await tick();
  first.resolve([ext('old')]);
  await tick();
  assert.deepEqual(list.extensions().map((e) => e.id), ['a', 'c']);
  assert.deepEqual(bridge.calls.filter((c) => c.cmd === 'get_extension_action_badge').map((c) => c.args),
    [{ browserId: '', extId: 'a' }, { browserId: '', extId: 'c' }]);
  list.stop();
  // A listing that fails says so.
  const failing = fakeBridge();
  const other = new ExtensionList(failing, '', () => {});
  other.start();
  await tick();
  failing.calls[0].reject('extensions: the browser did not answer');
  await tick();
  assert.equal(other.ready(), true);
  assert.equal(other.error(), 'extensions: the browser did not answer');
});

test("the screen's switch turns an extension the other way, and Remove gives the browser's refusal in words", async () => {
  const bridge = fakeBridge();
  const cases: [ExtensionInfo, unknown, string | null][] = [
    [ext('a'), 'success', null],
    [ext('b', { enabled: false }), 'success', null],
    [ext('c'), 'noRegistry', NOT_LOADED],
    [ext('d'), 'blockedByPolicy', 'A policy of this browser does not allow this change.'],
  ];
  for (const [e, status, text] of cases) {
    const said = switchExtension(bridge, e);
    await tick();
    assert.deepEqual(bridge.calls[0].args, { id: e.id, enabled: !e.enabled });
    bridge.calls.splice(0)[0].resolve(status);
    assert.equal(await said, text, e.id);
  }
  const removed = removeExtension(bridge, 'a');
  await tick();
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [['uninstall_extension', { id: 'a' }]]);
  bridge.calls.splice(0)[0].resolve('success');
  await removed;
  const refused = removeExtension(bridge, 'gone');
  await tick();
  bridge.calls.splice(0)[0].resolve('unknownId');
  await assert.rejects(refused, (e) => e === 'This extension is no longer installed.');
});

const surface = (tab: string, n: number, open = true) =>
  ok({ id: tab, popup: `${tab}/popup/${n}`, open, title: 'Counter', x: 900, y: 0, width: 300, height: 200 });
const ANCHOR = { x: 1200, y: 40, width: 28, height: 28 };

test("an action's click opens its pop-up over the tab; Escape or a press outside closes it, a press on it does not", async () => {
  const bridge = fakeBridge();
  const popup = new ActionPopup(bridge, 'tab-1', () => {});
  const stop = popup.start();
  // A page's own pop-up opened with no click waiting is not the extension's.
  bridge.emit('tab-popup-event', surface('tab-1', 5));
  assert.equal(popup.current(), null);

  const clicked = popup.click('counter', ANCHOR);
  await tick();
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [
    ['click_extension_action', { browserId: 'tab-1', extId: 'counter', ...ANCHOR }],
  ]);
  // The surface opens before the click is answered; another tab's does not count.
  bridge.emit('tab-popup-event', surface('tab-2', 9));
  bridge.emit('tab-popup-event', surface('tab-1', 7));
  answer(bridge.calls, 'click_extension_action', 'popup');
  assert.equal(await clicked, null);
  assert.deepEqual(popup.current(), { extId: 'counter', surface: 'tab-1/popup/7' });

  const cases: [string, () => boolean, boolean][] = [
    ['a key other than Escape', () => popup.key('a'), false],
    ['a press on the pop-up', () => popup.press('tab-1/popup/7', false), false],
    ['a press on the extensions menu', () => popup.press(null, true), false],
    ["a press on the page's own pop-up", () => popup.press('tab-1/popup/5', false), true],
  ];
  for (const [what, act, closes] of cases) {
    assert.equal(act(), closes, what);
    assert.equal(popup.current() === null, closes, what);
  }
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [['close_extension_popup', { browserId: 'tab-1', extId: 'counter' }]]);
  bridge.calls.splice(0);

  // Opened again (the surface named after the answer): Escape closes it.
  const again = popup.click('counter', ANCHOR);
  await tick();
  answer(bridge.calls, 'click_extension_action', 'popup');
  await again;
  bridge.emit('tab-popup-event', surface('tab-1', 8));
  assert.equal(popup.owns('tab-1/popup/8'), true);
  assert.equal(popup.key('Escape'), true);
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['close_extension_popup']);
  assert.equal(popup.key('Escape'), false);
  stop();
});

test('the pop-up goes when the extension or the tab closes it, a second click closes it, and leaving the tab closes all', async () => {
  const bridge = fakeBridge();
  let draws = 0;
  const popup = new ActionPopup(bridge, 'tab-1', () => { draws += 1; });
  const stop = popup.start();
  const open = async (extId: string, n: number) => {
    const done = popup.click(extId, ANCHOR);
    await tick();
    answer(bridge.calls, 'click_extension_action', 'popup');
    await done;
    bridge.emit('tab-popup-event', surface('tab-1', n));
  };
  await open('counter', 1);
  // Its page called window.close(): the engine says so.
  bridge.emit('extension-popup-closed-event', ok({ tab_id: 'tab-2', ext_id: 'counter' }));
  assert.notEqual(popup.current(), null);
  bridge.emit('extension-popup-closed-event', ok({ tab_id: 'tab-1', ext_id: 'counter' }));
  assert.equal(popup.current(), null);
  assert.equal(bridge.calls.length, 0);

  await open('counter', 2);
  bridge.emit('tab-popup-event', surface('tab-1', 2, false));
  assert.equal(popup.current(), null);

  // A second click on its button closes it without clicking the action again.
  await open('counter', 3);
  assert.equal(await popup.click('counter', ANCHOR), null);
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['close_extension_popup']);
  bridge.calls.splice(0);
  // Another extension's click closes the open one first.
  await open('counter', 4);
  const other = popup.click('notes', ANCHOR);
  await tick();
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, (c.args as { extId: string }).extId]), [['close_extension_popup', 'counter'], ['click_extension_action', 'notes']]);
  answer(bridge.calls, 'click_extension_action', 'clicked');
  bridge.calls.splice(0);
  assert.equal(await other, null);
  assert.equal(popup.current(), null);

  // An action that did nothing says so; a surface that opened meanwhile is not its pop-up.
  const none = popup.click('notes', ANCHOR);
  await tick();
  bridge.emit('tab-popup-event', surface('tab-1', 6));
  answer(bridge.calls, 'click_extension_action', 'none');
  assert.match(String(await none), /did nothing on this page/);
  assert.equal(popup.current(), null);

  await open('counter', 9);
  assert.ok(draws > 0);
  stop();
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [['close_all_extension_popups', { browserId: 'tab-1' }]]);
  assert.equal(bridge.listenerCount(), 0);
});
