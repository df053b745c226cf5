// The messenger overlay's state: what the messenger tab's page script reports
// (sign-in, connection, the chat list and its changes, typing), read
// defensively since it comes from an outside web app, and the steps that add
// one of its chats to a context.
import type { JsonValue } from '../../../src/bindings/bindings';
import { messengerEvents } from '../commands';

// The one messenger tab the core's messenger road serves, and the web app it shows.
export const MESSENGER_TAB = 'telegram';
export const MESSENGER_NAME = 'Telegram';
export const MESSENGER_ADDRESS = 'https://web.telegram.org/k/';

// Bounds on what the page may make us keep.
export const MAX_CHATS = 10000;
export const MAX_TITLE = 256;
export const MAX_TEXT = 200;
export const MAX_TYPING = 5;
const MAX_ID = 32;

export interface LastMessage {
  text: string;
  sender: string;
  date: number;
  isOutgoing: boolean;
}

export interface Chat {
  id: string;
  authId: string;
  title: string;
  chatType: 'user' | 'group' | 'channel';
  unreadCount: number;
  unreadMentionsCount: number;
  isOnline: boolean;
  isSelf: boolean;
  draft: string | null;
  last: LastMessage | null;
}

export type SignIn = 'unknown' | 'signedIn' | 'signedOut';

export interface OverlayState {
  // The page script answered "ready" since the tab was (re)made.
  ready: boolean;
  signIn: SignIn;
  userId: string | null;
  online: boolean | null;
  // The account whose list is shown.
  authId: string | null;
  chats: ReadonlyMap<string, Chat>;
  list: 'waiting' | 'loaded' | 'failed';
  typing: ReadonlyMap<string, string[]>;
  selected: string | null;
}

export function initialState(): OverlayState {
  return {
    ready: false,
    signIn: 'unknown',
    userId: null,
    online: null,
    authId: null,
    chats: new Map(),
    list: 'waiting',
    typing: new Map(),
    selected: null,
  };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const cut = (s: string, n: number) => (s.length > n ? s.slice(0, n - 1) + '…' : s);
const idText = (v: unknown): string | null => (typeof v === 'string' && v !== '' && v.length <= MAX_ID ? v : null);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.min(Math.floor(v), 1e9) : 0);
const text = (v: unknown, n: number): string => (typeof v === 'string' ? cut(v, n) : '');

// One chat as the page writes it, or null when it is not one.
export function readChat(v: unknown): Chat | null {
  if (!isObject(v)) return null;
  const id = idText(v.id);
  const authId = idText(v.authId);
  if (!id || !authId) return null;
  const type = v.chatType === 'group' || v.chatType === 'channel' ? v.chatType : 'user';
  const draft = isObject(v.draft) && typeof v.draft.text === 'string' && v.draft.text !== '' ? cut(v.draft.text, MAX_TEXT) : null;
  let last: LastMessage | null = null;
  if (isObject(v.lastMessage)) {
    const m = v.lastMessage;
    const body = isObject(m.displayBody) ? text(m.displayBody.text, MAX_TEXT) : '';
    last = { text: body, sender: text(m.sender, MAX_TITLE), date: count(m.date), isOutgoing: m.isOutgoing === true };
  }
  return {
    id,
    authId,
    title: text(v.title, MAX_TITLE),
    chatType: type,
    unreadCount: count(v.unreadCount),
    unreadMentionsCount: count(v.unreadMentionsCount),
    isOnline: v.isOnline === true,
    isSelf: v.isSelf === true,
    draft,
    last,
  };
}

function withChats(s: OverlayState, found: unknown[], replace: boolean): OverlayState {
  const chats = new Map(replace ? [] : s.chats);
  for (const raw of found) {
    const chat = readChat(raw);
    if (!chat || (s.authId !== null && chat.authId !== s.authId)) continue;
    if (!chats.has(chat.id) && chats.size >= MAX_CHATS) continue;
    chats.set(chat.id, chat);
  }
  return { ...s, chats };
}

function signedOut(s: OverlayState): OverlayState {
  return { ...s, signIn: 'signedOut', userId: null, authId: null, chats: new Map(), list: 'waiting', typing: new Map(), selected: null };
}

function signedInAs(s: OverlayState, payload: unknown): OverlayState {
  const userId = isObject(payload) ? idText(payload.userId) : null;
  if (!userId) return payload === 'unauthorized' ? signedOut(s) : s;
  // Another account: its list is not the one shown.
  const other = s.authId !== null && s.authId !== userId;
  return { ...(other ? signedOut(s) : s), signIn: 'signedIn', userId };
}

const KNOWN: ReadonlySet<string> = new Set(messengerEvents);

// The state after one event of the messenger bridge. Payloads of the wrong
// shape change nothing. A page that answers is ready, also for an overlay
// opened after its "ready" went out.
export function applyEvent(s: OverlayState, name: string, payload: unknown): OverlayState {
  if (!KNOWN.has(name) || name === 'telegram-update://reset') return s;
  return applyKnown(s.ready ? s : { ...s, ready: true }, name, payload);
}

function applyKnown(s: OverlayState, name: string, payload: unknown): OverlayState {
  switch (name) {
    case 'telegram://ready':
      return s;
    case 'telegram-response://me':
    case 'telegram-update://me':
      return signedInAs(s, payload);
    case 'telegram-update://signed-in':
      return { ...s, signIn: 'signedIn' };
    case 'telegram-update://signed-out':
      return signedOut(s);
    case 'telegram-response://all-chats': {
      if (payload === 'unauthorized') return signedOut(s);
      if (payload === 'failed') return { ...s, list: 'failed' };
      if (!isObject(payload) || !Array.isArray(payload.chats)) return s;
      const authId = idText(payload.authId);
      if (!authId) return s;
      const next = withChats({ ...s, authId }, payload.chats, true);
      return { ...next, signIn: 'signedIn', userId: s.userId ?? authId, list: 'loaded' };
    }
    case 'telegram-response://chats': {
      if (payload === 'unauthorized') return signedOut(s);
      if (!isObject(payload)) return s;
      let next = isObject(payload.foundChats) ? withChats(s, Object.values(payload.foundChats), false) : s;
      if (Array.isArray(payload.notFoundChats)) next = without(next, payload.notFoundChats);
      return next;
    }
    case 'telegram-update://chats':
      return Array.isArray(payload) ? withChats(s, payload, false) : s;
    case 'telegram-update://chats-removed':
      if (!isObject(payload) || !Array.isArray(payload.peerIds)) return s;
      if (s.authId !== null && payload.authId !== s.authId) return s;
      return without(s, payload.peerIds);
    case 'telegram-update://user-status': {
      if (!isObject(payload) || typeof payload.isOnline !== 'boolean') return s;
      const chat = s.chats.get(String(payload.peerId));
      if (!chat || chat.isOnline === payload.isOnline) return s;
      const chats = new Map(s.chats);
      chats.set(chat.id, { ...chat, isOnline: payload.isOnline });
      return { ...s, chats };
    }
    case 'telegram-update://typing-status': {
      if (!isObject(payload) || !Array.isArray(payload.users)) return s;
      const peer = idText(payload.peerId);
      if (!peer) return s;
      const typing = new Map(s.typing);
      const users = payload.users
        .filter((u): u is string => typeof u === 'string')
        .slice(0, MAX_TYPING)
        .map((u) => cut(u, 64));
      if (users.length === 0) typing.delete(peer);
      else if (s.chats.has(peer)) typing.set(peer, users);
      return { ...s, typing };
    }
    case 'telegram-update://select-chat':
      return isObject(payload) ? { ...s, selected: idText(payload.id) } : s;
    case 'telegram-update://connection':
      return isObject(payload) && typeof payload.online === 'boolean' ? { ...s, online: payload.online } : s;
    default:
      return s;
  }
}

function without(s: OverlayState, ids: unknown[]): OverlayState {
  const gone = ids.filter((id) => typeof id === 'string' && s.chats.has(id)) as string[];
  if (gone.length === 0) return s;
  const chats = new Map(s.chats);
  const typing = new Map(s.typing);
  for (const id of gone) {
    chats.delete(id);
    typing.delete(id);
  }
  return { ...s, chats, typing };
}

// The state in words, as the overlay shows it.
export function statusText(s: OverlayState, tabOpen: boolean): string {
  if (!tabOpen) return 'Not open';
  if (s.signIn === 'signedOut') return 'Signed out';
  if (!s.ready || s.online === false || s.signIn === 'unknown') return 'Connecting…';
  return 'Connected';
}

export function unreadTotal(s: OverlayState): number {
  let n = 0;
  for (const c of s.chats.values()) n += c.unreadCount;
  return n;
}

// Unread chats first, then the newest conversation, then by title.
export function sortedChats(s: OverlayState): Chat[] {
  return Array.from(s.chats.values()).sort(
    (a, b) =>
      Number(b.unreadCount > 0) - Number(a.unreadCount > 0) ||
      (b.last?.date ?? 0) - (a.last?.date ?? 0) ||
      a.title.localeCompare(b.title) ||
      a.id.localeCompare(b.id),
  );
}

// A context's chats and the local chat cache, as their pools give them.
export interface AddedRow {
  id: string;
  chat_ref: string;
  messenger: string;
  auth_id: string;
  chat_id: string;
  title: string;
}
export interface CacheRow {
  id: string;
  messenger: string;
  auth_id: string;
  chat_id: string;
}

export function addedRowOf(chat: Chat, added: AddedRow[]): AddedRow | null {
  return added.find((r) => r.messenger === MESSENGER_NAME && r.auth_id === chat.authId && r.chat_id === chat.id) ?? null;
}

export function typingText(users: string[] | undefined): string | null {
  if (!users || users.length === 0) return null;
  return users.length === 1 ? users[0] + ' is typing…' : users.join(', ') + ' are typing…';
}

// What the cache keeps of a chat: its title names the chat in the context.
export function descriptorOf(chat: Chat): JsonValue {
  return { title: chat.title, chatType: chat.chatType, isSelf: chat.isSelf };
}

export type AddPlan =
  { refused: string } | { save: { id: string; authId: string; chatId: string; data: JsonValue }; add: { id: string; chatRef: string } };

// The writes that add the chat `peerId` to the context: its cache row first
// (the one it has, or a new one), then the context's own row of it.
export function planAdd(s: OverlayState, peerId: string, cache: CacheRow[], added: AddedRow[], newId: () => string): AddPlan {
  const chat = s.chats.get(peerId);
  if (!chat) return { refused: 'This chat is no longer in the ' + MESSENGER_NAME + ' chat list.' };
  if (addedRowOf(chat, added)) return { refused: '“' + chat.title + '” is already in this context.' };
  const row = cache.find((r) => r.messenger === MESSENGER_NAME && r.auth_id === chat.authId && r.chat_id === chat.id);
  const chatRef = row ? row.id : newId();
  return {
    save: { id: chatRef, authId: chat.authId, chatId: chat.id, data: descriptorOf(chat) },
    add: { id: newId(), chatRef },
  };
}
