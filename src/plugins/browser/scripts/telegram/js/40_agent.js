// The agent's read-only requests, answered by one "agentResponse" each.

function agentFailure(text) {
  return new Error(text);
}

// The last second that toISOString writes with a four-digit year.
const FOUR_DIGIT_YEARS_END_SEC = 253402300799;

function twoDigits(n) {
  return n < 10 ? "0" + n : String(n);
}

// A date in seconds as toISOString writes it, with its UTC calendar day.
// A page of 200 messages formats 200 dates, and a Date per message was a
// fifth of the request's own time; whole seconds of the years 1970-9999 are
// written here by the civil calendar, anything else through Date as before.
function utcDate(seconds) {
  if (!Number.isInteger(seconds) || seconds < 0 || seconds > FOUR_DIGIT_YEARS_END_SEC) {
    const date = new Date(seconds * 1000);
    return { iso: date.toISOString(), year: date.getUTCFullYear(), month: date.getUTCMonth() + 1, day: date.getUTCDate() };
  }
  const days = Math.floor(seconds / 86400);
  const rest = seconds - days * 86400;
  // Days since 0000-03-01 in 400-year eras (the leap day ends a year).
  const shifted = days + 719468;
  const era = Math.floor(shifted / 146097);
  const dayOfEra = shifted - era * 146097;
  const yearOfEra = Math.floor((dayOfEra - Math.floor(dayOfEra / 1460) + Math.floor(dayOfEra / 36524) - Math.floor(dayOfEra / 146096)) / 365);
  const dayOfYear = dayOfEra - (365 * yearOfEra + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100));
  const monthFromMarch = Math.floor((5 * dayOfYear + 2) / 153);
  const day = dayOfYear - Math.floor((153 * monthFromMarch + 2) / 5) + 1;
  const month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const iso = `${year}-${twoDigits(month)}-${twoDigits(day)}T${twoDigits(Math.floor(rest / 3600))}:`
    + `${twoDigits(Math.floor(rest / 60) % 60)}:${twoDigits(rest % 60)}.000Z`;
  return { iso, year, month, day };
}

function isoDate(seconds) {
  return utcDate(seconds).iso;
}

function agentMessage(message) {
  const date = utcDate(message.date);
  return {
    id: message.id,
    date: date.iso,
    sender: message.sender,
    isForward: message.isForward,
    isOutgoing: message.isOutgoing,
    isAction: message.isAction,
    outgoingStatus: message.outgoingStatus,
    displayBody: message.displayBody,
    dateParts: { year: date.year, month: date.month, day: date.day },
  };
}

function agentChat(chat) {
  return chat.lastMessage ? { ...chat, lastMessage: agentMessage(chat.lastMessage) } : { ...chat };
}

function chatSummary(chat) {
  return {
    messenger: chat.messenger,
    chatType: chat.chatType,
    id: chat.id,
    title: chat.title,
    unreadCount: chat.unreadCount,
    unreadMentionsCount: chat.unreadMentionsCount,
    unreadReactionsCount: chat.unreadReactionsCount,
  };
}

// References of the signed-in account with a chat id, each chat once.
function allowedChatRefs(refs, myId) {
  if (!Array.isArray(refs)) return [];
  const own = peerIdText(myId);
  const seen = new Set();
  const allowed = [];
  for (const ref of refs) {
    if (!isObject(ref) || ref.authId !== own || typeof ref.chatId !== "string" || ref.chatId.length === 0) continue;
    if (seen.has(ref.chatId)) continue;
    seen.add(ref.chatId);
    allowed.push(ref);
  }
  return allowed;
}

async function buildAgentChat(ref, myId, peers) {
  const peerId = Number(ref.chatId);
  if (!Number.isFinite(peerId)) return null;
  const dialog = await getDialog(peerId);
  if (!dialog) return null;
  const chat = await buildChat(dialog, myId, peers);
  return chat ? { chat, dialog, peerId } : null;
}

function lastMessageDate(chat) {
  return chat.lastMessage && isFiniteNumber(chat.lastMessage.date) ? chat.lastMessage.date : 0;
}

function byDateThenId(a, b) {
  return b.date - a.date || b.id - a.id;
}

async function historyIds(query) {
  const history = await callManager("appMessagesManager", "getHistory", [query], undefined);
  const ids = isObject(history) && Array.isArray(history.history) ? history.history : [];
  return ids.filter(isFiniteNumber);
}

// All the messages are asked for first, then built: one promise per message
// on each side instead of a chain of them.
async function buildMessages(peerId, ids, myId, peers) {
  const found = await Promise.all(ids.map((id) => callManager("appMessagesManager", "getMessageByPeer", [peerId, id], undefined)));
  const built = await Promise.all(found.map((message) => (isObject(message) ? buildMessage(message, myId, peers) : null)));
  return built.filter((message) => message !== null);
}

async function agentListChats(args, myId) {
  const chats = [];
  const peers = new Map();
  for (const ref of allowedChatRefs(args.chats, myId)) {
    const found = await buildAgentChat(ref, myId, peers);
    if (found) chats.push(found.chat);
  }
  chats.sort((a, b) => a.title.localeCompare(b.title));
  return { chats: chats.map(chatSummary), total: chats.length };
}

async function agentListUnreadChats(args, myId) {
  const chats = [];
  const peers = new Map();
  for (const ref of allowedChatRefs(args.chats, myId)) {
    const found = await buildAgentChat(ref, myId, peers);
    if (found && found.chat.isAnyUnread) chats.push(found.chat);
  }
  chats.sort((a, b) => lastMessageDate(b) - lastMessageDate(a));
  return { chats: chats.map(agentChat), total: chats.length };
}

async function agentChatMessages(args, myId) {
  const [ref] = allowedChatRefs([args.chat], myId);
  if (!ref) throw agentFailure("Chat is not available in the active context");
  const peers = new Map();
  const found = await buildAgentChat(ref, myId, peers);
  if (!found) throw agentFailure("Telegram chat was not found");
  const cursor = decodeCursor(args.cursor);
  const since = cursor && hasOwn(cursor, "since") ? cursor.since : args.since;
  const rawBefore = cursor && hasOwn(cursor, "beforeId") ? cursor.beforeId : 0;
  if (!isFiniteNumber(since) || since < 0) throw agentFailure("Invalid Telegram history start time");
  const beforeId = isFiniteNumber(rawBefore) && rawBefore > 0 ? rawBefore : 0;

  let ids = await historyIds({ peerId: found.peerId, offsetId: beforeId, limit: AGENT_PAGE_SIZE + 1 });
  if (beforeId > 0) ids = ids.filter((id) => id < beforeId);
  const built = await buildMessages(found.peerId, ids, myId, peers);
  const kept = built.filter((message) => message.date >= since).sort(byDateThenId);
  const taken = kept.slice(0, AGENT_PAGE_SIZE);
  const hasMore = taken.length === AGENT_PAGE_SIZE && ids.length > AGENT_PAGE_SIZE
    && built.every((message) => message.date >= since);
  return {
    chat: chatSummary(found.chat),
    messages: taken.map(agentMessage),
    messageCount: taken.length,
    hasMore,
    nextCursor: hasMore ? encodeCursor({ beforeId: taken[taken.length - 1].id, since }) : null,
    since: isoDate(since),
  };
}

function readUnreadPosition(cursor) {
  if (!cursor || !hasOwn(cursor, "before")) return null;
  const before = cursor.before;
  if (!isPlainObject(before) || typeof before.chatId !== "string" || !isFiniteNumber(before.date) || !isFiniteNumber(before.id)) {
    throw agentFailure(CURSOR_ERROR);
  }
  return before;
}

function comparePairs(a, b) {
  return b.date - a.date || a.chatId.localeCompare(b.chatId) || b.id - a.id;
}

async function unreadMessagesOf(found, myId, peers) {
  const { chat, dialog, peerId } = found;
  const merged = new Map();
  if (chat.unreadCount > 0) {
    const lastRead = isFiniteNumber(dialog.read_inbox_max_id) ? dialog.read_inbox_max_id : 0;
    const newest = isFiniteNumber(dialog.top_message) ? dialog.top_message : lastRead;
    const limit = Math.max(newest - lastRead + 1, 1);
    const query = limit <= UNREAD_HISTORY_MAX
      ? { peerId, offsetId: lastRead, addOffset: -limit, limit }
      : { peerId, offsetId: 0, limit: UNREAD_HISTORY_MAX };
    const ids = (await historyIds(query)).filter((id) => id > lastRead);
    for (const message of await buildMessages(peerId, ids, myId, peers)) {
      if (!message.isOutgoing) merged.set(message.id, message);
    }
  }
  if (chat.unreadMentionsCount > 0) {
    const mentions = await callManager("appMessagesManager", "getUnreadMentions", [{ peerId, limit: UNREAD_MENTIONS_LIMIT }], undefined);
    const ids = (isObject(mentions) && Array.isArray(mentions.history) ? mentions.history : []).filter(isFiniteNumber);
    for (const message of await buildMessages(peerId, ids, myId, peers)) {
      if (!message.isOutgoing) merged.set(message.id, message);
    }
  }
  return [...merged.values()];
}

async function agentUnreadMessages(args, myId) {
  const position = readUnreadPosition(decodeCursor(args.cursor));
  const refs = allowedChatRefs(args.chats, myId);
  const peers = new Map();
  const perChat = await mapLimited(refs, AGENT_PARALLEL_BUILDS, async (ref) => {
    const found = await buildAgentChat(ref, myId, peers);
    if (!found || !found.chat.isAnyUnread) return null;
    return { chat: found.chat, messages: await unreadMessagesOf(found, myId, peers) };
  });
  const unread = perChat.filter((entry) => entry !== null);
  unread.sort((a, b) => lastMessageDate(b.chat) - lastMessageDate(a.chat));

  const pairs = [];
  for (const entry of unread) {
    for (const message of entry.messages) pairs.push({ chatId: entry.chat.id, date: message.date, id: message.id, message });
  }
  pairs.sort(comparePairs);
  const after = position ? pairs.filter((pair) => comparePairs(pair, position) > 0) : pairs;
  const taken = after.slice(0, AGENT_PAGE_SIZE);

  const chatsById = new Map(unread.map((entry) => [entry.chat.id, entry.chat]));
  const groups = new Map();
  for (const pair of taken) {
    if (!groups.has(pair.chatId)) groups.set(pair.chatId, { chat: agentChat(chatsById.get(pair.chatId)), messages: [] });
    groups.get(pair.chatId).messages.push(agentMessage(pair.message));
  }
  const hasMore = after.length > AGENT_PAGE_SIZE;
  const last = taken[taken.length - 1];
  return {
    unreadChats: unread.map((entry) => agentChat(entry.chat)),
    chats: [...groups.values()],
    totalMessages: pairs.length,
    hasMore,
    nextCursor: hasMore ? encodeCursor({ before: { chatId: last.chatId, date: last.date, id: last.id } }) : null,
  };
}

function agentHandler(work) {
  return async (args) => {
    const requestId = isObject(args) ? args.requestId : undefined;
    if (typeof requestId !== "string" || requestId.length === 0) return;
    try {
      const myId = await getMyId();
      if (myId <= 0) throw agentFailure("Telegram is not authorized");
      const data = await work(args, myId);
      sendEvent("agentResponse", { requestId, status: "ok", data });
    } catch (error) {
      const text = errorText(error);
      logError("agent request failed", text);
      sendEvent("agentResponse", { requestId, status: "error", data: null, error: text });
    }
  };
}
