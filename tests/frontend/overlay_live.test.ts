import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBridge, tick } from './fake_bridge';
import { OverlaySession } from '../../frontend/src/lib/overlay_live';
import type { AddedRow } from '../../frontend/src/lib/overlay';

const CTX = 'c0ffee00-0000-4000-8000-000000000001';
const ADDRESS = 'http://127.0.0.1:9/index.html';
const chat = (id: string, title: string, unreadCount = 0) => ({ messenger: 'Telegram', chatType: 'user', id, authId: '777', title, unreadCount, unreadMentionsCount: 0 });

function session(profile: string | null = 'profile-1') {
  const bridge = fakeBridge();
  let n = 0;
  const s = new OverlaySession(bridge, { contextId: CTX, address: ADDRESS, profileId: () => profile, newId: () => 'new-' + ++n, pause: () => tick().then(() => {}) });
  return { bridge, s };
}

// The calls made so far, answered with null, and forgotten.
function drain(bridge: ReturnType<typeof fakeBridge>): [string, unknown][] {
  const out = bridge.calls.splice(0).map((c) => { c.resolve(null); return [c.cmd, c.args] as [string, unknown]; });
  return out;
}
const asks = (...types: string[]) => types.map((type) => ['execute_browser_script', { input: { target: 'telegram', request: { type } } }]);

test('an open messenger tab is asked what it shows; its ready page again; sign-in changes are reported', async () => {
  const { bridge, s } = session();
  const before = bridge.listenerCount();
  s.start(bridge.connection);
  const [tabs] = bridge.calls.splice(0);
  assert.equal(tabs.cmd, 'get_tabs_in_memory');
  tabs.resolve(['other', 'telegram']);
  await tick();
  assert.equal(s.tabOpen.value, true);
  assert.deepEqual(drain(bridge), asks('getMe', 'getConnection', 'getAllChats'));
  bridge.emit('telegram://ready', null);
  assert.deepEqual(drain(bridge), asks('getMe', 'getConnection', 'getAllChats'));
  bridge.emit('telegram-response://me', { userId: '777' });
  assert.deepEqual(drain(bridge), [['analytics_set_telegram_status', { status: 'authorized' }]]);
  bridge.emit('telegram-response://me', { userId: '777' });
  bridge.emit('telegram-response://all-chats', { authId: '777', chats: [chat('11', 'Ann', 3)], failedPeerIds: [] });
  assert.deepEqual(drain(bridge), []);
  bridge.emit('telegram-update://signed-out', null);
  assert.deepEqual(drain(bridge), [['analytics_set_telegram_status', { status: 'unauthorized' }]]);
  // After a lost bridge connection the page is asked again.
  bridge.reconnect();
  assert.deepEqual(drain(bridge), asks('getMe', 'getConnection', 'getAllChats'));
  s.stop();
  assert.equal(bridge.listenerCount(), before);
  bridge.emit('telegram://ready', null);
  assert.deepEqual(drain(bridge), []);
});

test('a dead session recreates the messenger tab once, on its own address and the context\'s profile', async () => {
  const { bridge, s } = session();
  s.start();
  bridge.calls.splice(0)[0].resolve([]);
  await tick();
  assert.equal(s.tabOpen.value, false);
  // Before "ready" a reset is not the page's to ask.
  bridge.emit('telegram-update://reset', null);
  assert.deepEqual(drain(bridge), []);
  bridge.emit('telegram://ready', null);
  drain(bridge);
  bridge.emit('telegram-update://reset', null);
  bridge.emit('telegram-update://reset', null);
  assert.deepEqual(drain(bridge), [['close_browser_tab', { id: 'telegram' }]]);
  await tick();
  bridge.emit('telegram-update://reset', null);
  const create = ['create_browser_tab', {
    id: 'telegram', url: ADDRESS, profileId: 'profile-1', contextId: CTX, rect: { x: 0, y: 0, width: 1024, height: 768 },
    scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'],
  }];
  // The old tab's id is taken until it is torn down: the tab is made again.
  let [made] = bridge.calls.splice(0);
  assert.deepEqual([made.cmd, made.args], create);
  made.resolve(false);
  await tick();
  await tick();
  [made] = bridge.calls.splice(0);
  assert.deepEqual([made.cmd, made.args], create);
  made.resolve(true);
  await tick();
  assert.deepEqual([s.state.value.ready, s.notice.value], [false, { error: false, text: 'The messenger session ended; sign in again.' }]);
  // The new page's resets are its own again once it is ready.
  bridge.emit('telegram-update://reset', null);
  assert.deepEqual(drain(bridge), []);
});

test('opening the messenger needs the context\'s profile; the core\'s refusal is shown', async () => {
  const none = session(null);
  assert.equal(await none.s.open(), false);
  assert.equal(none.bridge.calls.length, 0);
  assert.equal(none.s.notice.value?.text, 'This context has no browser profile yet; open one of its web apps first.');
  const { bridge, s } = session();
  const opening = s.open();
  bridge.calls.splice(0)[0].reject({ code: 400, message: 'profile profile-1 is unknown' });
  assert.equal(await opening, false);
  assert.deepEqual([s.tabOpen.value, s.notice.value?.error], [false, true]);
  // A messenger tab that is already there is asked what it shows.
  const again = s.open();
  bridge.calls.splice(0)[0].resolve(false);
  assert.equal(await again, true);
  assert.equal(s.tabOpen.value, true);
  assert.deepEqual(drain(bridge), asks('getMe', 'getConnection', 'getAllChats'));
});

test('adding a chat writes its cache row then the context\'s; a refusal keeps the chat addable', async () => {
  const { bridge, s } = session();
  s.start();
  drain(bridge);
  bridge.emit('telegram-response://all-chats', { authId: '777', chats: [chat('11', 'Ann'), chat('12', 'Bob')], failedPeerIds: [] });
  assert.deepEqual(drain(bridge), [['analytics_set_telegram_status', { status: 'authorized' }]]);
  const adding = s.add('11', [], []);
  // A second click while the first is on its way does nothing.
  assert.equal(await s.add('11', [], []), false);
  let [save] = bridge.calls.splice(0);
  assert.deepEqual([save.cmd, save.args], ['db_execute_mutation', { input: { name: 'messenger.saveChat', args: {
    id: 'new-1', messenger: 'Telegram', authId: '777', chatId: '11', data: { title: 'Ann', chatType: 'user', isSelf: false } } } }]);
  save.resolve(null);
  await tick();
  let [add] = bridge.calls.splice(0);
  assert.deepEqual(add.args, { input: { name: 'messenger.addChatToContext', args: { id: 'new-2', contextId: CTX, chatRef: 'new-1' } } });
  add.resolve(null);
  assert.equal(await adding, true);
  assert.deepEqual(s.notice.value, { error: false, text: '“Ann” added to this context.' });

  const failing = s.add('12', [], []);
  [save] = bridge.calls.splice(0);
  save.resolve(null);
  await tick();
  [add] = bridge.calls.splice(0);
  add.reject('context ' + CTX + ' is missing or unavailable');
  assert.equal(await failing, false);
  assert.deepEqual(s.notice.value, { error: true, text: 'This context is no longer there.' });
  assert.equal(s.adding.value.size, 0);

  // The chat left the list before the click: nothing is written.
  bridge.emit('telegram-update://chats-removed', { authId: '777', peerIds: ['12'] });
  assert.equal(await s.add('12', [], []), false);
  assert.equal(bridge.calls.length, 0);
  assert.equal(s.notice.value?.text, 'This chat is no longer in the Telegram chat list.');

  const row: AddedRow = { id: 'a1', chat_ref: 'new-1', messenger: 'Telegram', auth_id: '777', chat_id: '11', title: 'Ann' };
  const removing = s.remove(row);
  const [rm] = bridge.calls.splice(0);
  assert.deepEqual(rm.args, { input: { name: 'messenger.removeChatFromContext', args: { id: 'a1', contextId: CTX } } });
  rm.resolve(null);
  assert.equal(await removing, true);
  s.openChat('11');
  assert.deepEqual(drain(bridge), [['execute_browser_script', { input: { target: 'telegram', request: { type: 'openChat', peerId: '11' } } }]]);
});
