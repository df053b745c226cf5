import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  MAX_CHATS, MAX_TITLE, applyEvent, initialState, planAdd, readChat, sortedChats, statusText, typingText, unreadTotal,
  type AddedRow, type OverlayState,
} from '../../frontend/src/lib/overlay';

const chat = (id: string, extra: Record<string, unknown> = {}) => ({
  messenger: 'Telegram', chatType: 'user', id, authId: '777', title: 'Chat ' + id, isOnline: false, isAnyUnread: false,
  unreadCount: 0, unreadMentionsCount: 0, unreadReactionsCount: 0, isSelf: false, ...extra,
});

function run(events: [string, unknown][], from: OverlayState = initialState()): OverlayState {
  return events.reduce((s, [name, payload]) => applyEvent(s, name, payload), from);
}

const signedIn: [string, unknown][] = [
  ['telegram://ready', null],
  ['telegram-response://me', { userId: '777' }],
  ['telegram-update://connection', { online: true }],
  ['telegram-response://all-chats', { authId: '777', chats: [chat('11', { unreadCount: 2 }), chat('-100', { chatType: 'group', title: 'Team' })], failedPeerIds: [] }],
];

test('the state in words through the road of a sign-in, a lost connection and a sign-out', () => {
  const cases: [string, [string, unknown][], boolean, string][] = [
    ['no tab', [], false, 'Not open'],
    ['a tab whose page has not spoken', [], true, 'Connecting…'],
    ['ready, sign-in not known', [['telegram://ready', null]], true, 'Connecting…'],
    ['ready and signed in', signedIn, true, 'Connected'],
    ['connection lost', [...signedIn, ['telegram-update://connection', { online: false }]], true, 'Connecting…'],
    ['the page answers unauthorized', [['telegram://ready', null], ['telegram-response://me', 'unauthorized']], true, 'Signed out'],
    ['signed out later', [...signedIn, ['telegram-update://signed-out', null]], true, 'Signed out'],
    ['signed in again', [...signedIn, ['telegram-update://signed-out', null], ['telegram-update://signed-in', null]], true, 'Connected'],
    // Opened after the page said "ready": its answers say it.
    ['an answer without a ready', [['telegram-response://me', { userId: '777' }]], true, 'Connected'],
    ['a reset is no answer', [['telegram-update://reset', null]], true, 'Connecting…'],
  ];
  for (const [what, events, tab, want] of cases) assert.equal(statusText(run(events), tab), want, what);
});

test('the chat list: the full list, changes, removals, a foreign account and a sign-out', () => {
  let s = run(signedIn);
  assert.equal(s.list, 'loaded');
  assert.equal(unreadTotal(s), 2);
  assert.deepEqual(sortedChats(s).map((c) => c.id), ['11', '-100']);
  s = run([
    ['telegram-update://chats', [chat('11', { unreadCount: 0, title: 'Ann' }), chat('12', { unreadCount: 5, unreadMentionsCount: 1 })]],
    // Another account's chat is not this list's.
    ['telegram-update://chats', [chat('13', { authId: '888' })]],
    ['telegram-update://chats-removed', { authId: '777', peerIds: ['-100', 'nope'] }],
    ['telegram-update://chats-removed', { authId: '888', peerIds: ['11'] }],
  ], s);
  assert.deepEqual(sortedChats(s).map((c) => [c.id, c.title, c.unreadCount]), [['12', 'Chat 12', 5], ['11', 'Ann', 0]]);
  assert.equal(unreadTotal(s), 5);
  // A failed reload keeps the list it had.
  s = applyEvent(s, 'telegram-response://all-chats', 'failed');
  assert.equal(s.list, 'failed');
  assert.equal(s.chats.size, 2);
  s = applyEvent(s, 'telegram-response://chats', { foundChats: { 12: chat('12', { unreadCount: 1 }) }, notFoundChats: ['11'] });
  assert.deepEqual(sortedChats(s).map((c) => [c.id, c.unreadCount]), [['12', 1]]);
  s = applyEvent(s, 'telegram-update://signed-out', null);
  assert.equal(s.chats.size, 0);
  // Signed in as someone else: the old list is not theirs.
  s = run([...signedIn, ['telegram-update://me', { userId: '888' }]]);
  assert.deepEqual([s.userId, s.chats.size, s.list], ['888', 0, 'waiting']);
});

test('payloads of the wrong shape change nothing', () => {
  const s = run(signedIn);
  const hostile: [string, unknown][] = [
    ['telegram-response://me', 42], ['telegram-response://me', { userId: 7 }], ['telegram-response://all-chats', null],
    ['telegram-response://all-chats', { chats: [] }], ['telegram-response://all-chats', { authId: '777', chats: 'x' }],
    ['telegram-update://chats', { 0: chat('1') }], ['telegram-update://chats-removed', { peerIds: 'x' }],
    ['telegram-update://connection', { online: 'yes' }], ['telegram-update://user-status', { peerId: '11', isOnline: 1 }],
    ['telegram-update://typing-status', { peerId: '11' }], ['telegram-update://select-chat', 'x'], ['telegram-update://no-such', {}],
  ];
  for (const [name, payload] of hostile) assert.equal(applyEvent(s, name, payload), s, name + ' ' + JSON.stringify(payload));
  // Chats without an id or account, or with an id no messenger writes, are left out.
  for (const bad of [null, 'x', [], {}, chat(''), chat('1', { authId: 5 }), chat('9'.repeat(40))]) assert.equal(readChat(bad), null, JSON.stringify(bad));
});

test('what the page may make us keep is bounded', () => {
  const long = 'A'.repeat(MAX_TITLE * 4);
  const many = Array.from({ length: MAX_CHATS + 50 }, (_, i) => chat(String(i + 1)));
  const s = run([['telegram-response://all-chats', { authId: '777', chats: [chat('0', { title: long }), ...many] }]]);
  assert.equal(s.chats.size, MAX_CHATS);
  assert.equal(s.chats.get('0')!.title.length, MAX_TITLE);
  const t = run([
    ['telegram-update://typing-status', { peerId: '1', users: ['Ann', 'Bob', 'Cy', 'Di', 'Ed', 'Flo', 'Gus'] }],
    ['telegram-update://typing-status', { peerId: '424242', users: ['Zed'] }],
  ], s);
  assert.equal(t.typing.get('1')!.length, 5);
  assert.equal(t.typing.has('424242'), false);
  assert.equal(typingText(['Ann']), 'Ann is typing…');
  assert.equal(typingText(['Ann', 'Bob']), 'Ann, Bob are typing…');
  assert.equal(typingText(run([['telegram-update://typing-status', { peerId: '1', users: [] }]], t).typing.get('1')), null);
});

test('adding a chat: its cache row is reused or made, an added or vanished chat is refused', () => {
  const s = run(signedIn);
  let n = 0;
  const newId = () => 'id-' + ++n;
  const cached = [{ id: 'cache-11', messenger: 'Telegram', auth_id: '777', chat_id: '11' }];
  assert.deepEqual(planAdd(s, '11', cached, [], newId), {
    save: { id: 'cache-11', authId: '777', chatId: '11', data: { title: 'Chat 11', chatType: 'user', isSelf: false } },
    add: { id: 'id-1', chatRef: 'cache-11' },
  });
  assert.deepEqual(planAdd(s, '-100', cached, [], newId), {
    save: { id: 'id-2', authId: '777', chatId: '-100', data: { title: 'Team', chatType: 'group', isSelf: false } },
    add: { id: 'id-3', chatRef: 'id-2' },
  });
  const added: AddedRow[] = [{ id: 'a1', chat_ref: 'cache-11', messenger: 'Telegram', auth_id: '777', chat_id: '11', title: 'Chat 11' }];
  assert.deepEqual(planAdd(s, '11', cached, added, newId), { refused: '“Chat 11” is already in this context.' });
  // The same chat id of the other messenger is another chat.
  assert.ok('save' in planAdd(s, '11', cached, [{ ...added[0], messenger: 'External' }], newId));
  assert.deepEqual(planAdd(s, '55', cached, [], newId), { refused: 'This chat is no longer in the Telegram chat list.' });
});
