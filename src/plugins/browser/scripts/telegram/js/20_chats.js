// Chat and Message records, dialog look-ups and the chat-list state that
// keeps the bridge quiet: only what changed is sent.

const chatState = {
  cache: new Map(),          // chat id -> {chat, text}: the last Chat sent, its JSON text made when first compared
  knownIds: new Set(),       // chats plus ids that failed to build
  lastTyping: new Map(),     // peer id -> typing key
  lastOnline: new Map(),     // peer id -> online state
  removalCounter: 0,
  removedAt: new Map(),      // peer id -> removal counter at its removal
  pendingRemoved: new Set(),
  removalTimer: null,
  lastConnection: null,
};

function idOfPeerRef(ref) {
  if (!isObject(ref)) return null;
  const id = ref.user_id ?? ref.channel_id ?? ref.chat_id;
  return id === undefined || id === null ? null : Number(id);
}

function peerIdOfDialog(dialog) {
  if (!isObject(dialog)) return null;
  if (dialog.peerId !== undefined && dialog.peerId !== null) return Number(dialog.peerId);
  return idOfPeerRef(dialog.peer);
}

function messagePeerId(message) {
  if (!isObject(message)) return null;
  if (message.peerId !== undefined && message.peerId !== null) return Number(message.peerId);
  return idOfPeerRef(message.peer_id);
}

function messageSenderId(message) {
  if (message.fromId !== undefined && message.fromId !== null) return Number(message.fromId);
  const from = isObject(message.from_id) ? message.from_id.user_id : undefined;
  return from === undefined || from === null ? null : Number(from);
}

function isOutgoingMessage(message, myId) {
  if (flagOf(message, "out")) return true;
  const sender = messageSenderId(message);
  return myId > 0 && sender === myId;
}

async function buildMessage(message, myId, peers) {
  if (!isObject(message)) return null;
  const senderId = messageSenderId(message);
  let sender = senderId === null ? "" : senderTitle(senderId, peers);
  if (typeof sender !== "string") sender = await sender;
  const outgoing = isOutgoingMessage(message, myId);
  const id = message.mid ?? message.id;
  const body = displayBody(message, outgoing, sender);
  return {
    id: isFiniteNumber(id) ? id : Number(id),
    date: isFiniteNumber(message.date) ? message.date : 0,
    sender,
    isForward: isObject(message.fwd_from),
    isOutgoing: outgoing,
    isAction: message._ === "messageService" || isObject(message.action),
    outgoingStatus: outgoing ? (flagOf(message, "unread") ? "succeeded" : "read") : false,
    displayBody: body instanceof Promise ? await body : body,
  };
}

async function getMessage(peerId, messageId) {
  const message = await callManager("appMessagesManager", "getMessageByPeer", [peerId, messageId], undefined);
  return isObject(message) ? message : null;
}

async function isPeerKind(method, peerId) {
  try {
    return !!(await callManager("appPeersManager", method, [peerId], false));
  } catch (_) {
    return false;
  }
}

function counter(value) {
  return isFiniteNumber(value) && value > 0 ? value : 0;
}

async function draftOf(peerId, dialog) {
  const threadId = dialog.threadId ?? undefined;
  const draft = await callManager("appDraftsManager", "getDraft", threadId === undefined ? [peerId] : [peerId, threadId], undefined);
  const text = isObject(draft) ? draft.message : undefined;
  return typeof text === "string" && text.length > 0 ? { text } : null;
}

async function buildChat(dialog, myId, peers) {
  const peerId = peerIdOfDialog(dialog);
  if (peerId === null || !Number.isFinite(peerId)) return null;
  const peer = await lookUpPeer(peerId, peers);
  if (!peer) return null;
  const [channel, group] = await Promise.all([isPeerKind("isChannel", peerId), isPeerKind("isAnyGroup", peerId)]);
  // A supergroup is both: group wins.
  const chatType = group ? "group" : channel ? "channel" : "user";
  const isUser = isUserPeer(peer);
  const unreadCount = counter(dialog.unread_count);
  const unreadMentionsCount = counter(dialog.unread_mentions_count);
  const unreadReactionsCount = counter(dialog.unread_reactions_count);
  const chat = {
    messenger: "Telegram",
    chatType,
    id: peerIdText(peerId),
    authId: peerIdText(myId),
    title: titleOfPeer(peerId, peer),
    isOnline: isUser && isObject(peer.status) && peer.status._ === "userStatusOnline",
    isAnyUnread: unreadCount > 0 || unreadMentionsCount > 0 || unreadReactionsCount > 0,
    unreadCount,
    unreadMentionsCount,
    unreadReactionsCount,
    isSelf: isUser && flagOf(peer, "self"),
  };
  const draft = await draftOf(peerId, dialog);
  if (draft) chat.draft = draft;
  if (dialog.top_message !== undefined && dialog.top_message !== null) {
    const top = await getMessage(peerId, dialog.top_message);
    const last = top ? await buildMessage(top, myId, peers) : null;
    if (last) chat.lastMessage = last;
  }
  return chat;
}

// The web app's cached dialog, else a reload of that conversation.
async function getDialog(peerId) {
  try {
    let dialog = await callManager("appMessagesManager", "getDialogOnly", [peerId], undefined);
    if (!isObject(dialog)) dialog = await callManager("appMessagesManager", "reloadConversation", [peerId], undefined);
    return isObject(dialog) ? dialog : null;
  } catch (error) {
    logError("getDialog error", error);
    return null;
  }
}

// true, false, or null when the web app cannot tell.
async function hasDialog(peerId) {
  if (!hasManagerMethod("appMessagesManager", "getDialogOnly") && !hasManagerMethod("appMessagesManager", "reloadConversation")) {
    return null;
  }
  try {
    let dialog = await callManager("appMessagesManager", "getDialogOnly", [peerId], undefined);
    if (!isObject(dialog)) dialog = await callManager("appMessagesManager", "reloadConversation", [peerId], undefined);
    return isObject(dialog);
  } catch (error) {
    logError("hasDialog error", error);
    return null;
  }
}

function removedSince(peerId, counterAtStart) {
  return (chatState.removedAt.get(peerIdText(peerId)) ?? -1) > counterAtStart;
}

async function readAllDialogs() {
  await callManager("appMessagesManager", "fillConversations", [], undefined);
  const all = await callManager("dialogsStorage", "getFolder", [0], []);
  const archived = await callManager("dialogsStorage", "getFolder", [1], []);
  const seen = new Set();
  const dialogs = [];
  for (const dialog of [...(Array.isArray(all) ? all : []), ...(Array.isArray(archived) ? archived : [])]) {
    const peerId = peerIdOfDialog(dialog);
    if (peerId !== null && seen.has(peerId)) continue;
    if (peerId !== null) seen.add(peerId);
    dialogs.push(dialog);
  }
  return dialogs;
}

// The answer of "allChats": the list, or "failed".
async function fullChatList() {
  if (!getManagers()) return "failed";
  const myId = await getMyId();
  const counterAtStart = chatState.removalCounter;
  let dialogs;
  try {
    dialogs = await readAllDialogs();
  } catch (error) {
    logError("getAllDialogs: failed to fetch dialogs error", error);
    return "failed";
  }
  const peers = new Map();
  const built = await Promise.all(dialogs.map(async (dialog) => {
    const peerId = peerIdOfDialog(dialog);
    try {
      const chat = await buildChat(dialog, myId, peers);
      if (chat) return { chat };
    } catch (error) {
      logError("getAllDialogs: failed to parse chat from dialog", error);
    }
    return peerId === null || !Number.isFinite(peerId) ? {} : { failed: peerIdText(peerId) };
  }));
  const chats = [];
  const failedPeerIds = [];
  for (const entry of built) {
    if (entry.chat && !removedSince(entry.chat.id, counterAtStart)) chats.push(entry.chat);
    if (entry.failed !== undefined && !removedSince(entry.failed, counterAtStart)) failedPeerIds.push(entry.failed);
  }
  if (chats.length === 0 && failedPeerIds.length > 0) return "failed";
  if ((await getMyId()) !== myId) return "failed";
  // The texts are made when a change is first compared: a full list then
  // costs one serialisation, the bridge's.
  chatState.cache = new Map(chats.map((chat) => [chat.id, { chat, text: null }]));
  chatState.knownIds = new Set([...chats.map((chat) => chat.id), ...failedPeerIds]);
  return { authId: peerIdText(myId), chats, failedPeerIds };
}

async function lookUpChats(ids) {
  const myId = await getMyId();
  const peers = new Map();
  const found = await Promise.all(ids.map(async (id) => {
    const dialog = await getDialog(Number(id));
    if (!dialog) return null;
    try {
      return await buildChat(dialog, myId, peers);
    } catch (error) {
      logError("chats: failed to build chat", error);
      return null;
    }
  }));
  const foundChats = {};
  const notFoundChats = [];
  ids.forEach((id, index) => {
    if (found[index]) foundChats[String(id)] = found[index];
    else notFoundChats.push(String(id));
  });
  return { foundChats, notFoundChats };
}

async function sendChangedChats(peerIds) {
  const counterAtStart = chatState.removalCounter;
  const myId = await getMyId();
  const peers = new Map();
  const built = await Promise.all(peerIds.map(async (peerId) => {
    const dialog = await getDialog(peerId);
    return dialog ? buildChat(dialog, myId, peers) : null;
  }));
  const changed = [];
  for (const chat of built) {
    if (!chat || removedSince(chat.id, counterAtStart)) continue;
    const text = JSON.stringify(chat);
    const cached = chatState.cache.get(chat.id);
    if (cached && (cached.text ?? (cached.text = JSON.stringify(cached.chat))) === text) continue;
    chatState.cache.set(chat.id, { chat, text });
    chatState.knownIds.add(chat.id);
    changed.push(chat);
  }
  if (changed.length > 0) sendEvent("updateChats", changed);
}

function scheduleRemovalCheck(peerId) {
  if (peerId === undefined || peerId === null) return;
  chatState.pendingRemoved.add(peerIdText(peerId));
  if (chatState.removalTimer !== null) return;
  chatState.removalTimer = setTimeout(() => {
    chatState.removalTimer = null;
    flushRemovedChats().catch((error) => logError("removed chats flush error", error));
  }, TIMING.updateDebounceMs);
}

function forgetPeer(id) {
  chatState.cache.delete(id);
  chatState.knownIds.delete(id);
  chatState.lastTyping.delete(id);
  chatState.lastOnline.delete(id);
  chatState.removalCounter += 1;
  chatState.removedAt.set(id, chatState.removalCounter);
}

async function flushRemovedChats() {
  const ids = [...chatState.pendingRemoved];
  chatState.pendingRemoved.clear();
  const myId = await getMyId();
  if (myId <= 0) return;
  const answers = await Promise.all(ids.map((id) => hasDialog(Number(id))));
  const removed = [];
  ids.forEach((id, index) => {
    // Only a definite no: a forum that lost a topic still has its dialog.
    if (answers[index] === false) {
      forgetPeer(id);
      removed.push(id);
    }
  });
  if (removed.length > 0) sendEvent("updateChatsRemoved", { authId: peerIdText(myId), peerIds: removed });
}

async function reportTyping(payload) {
  if (!isObject(payload)) return;
  const peerId = payload.peerId;
  if (peerId === undefined || peerId === null) return;
  const typings = Array.isArray(payload.typings) ? payload.typings : [];
  const names = [];
  for (const typing of typings) {
    const userId = isObject(typing) ? typing.userId ?? typing.user_id : typing;
    const name = await peerTitleById(userId);
    if (name) names.push(name);
  }
  const id = peerIdText(peerId);
  const key = `${id}:${names.join(",")}`;
  if (chatState.lastTyping.get(id) === key) return;
  chatState.lastTyping.set(id, key);
  sendEvent("updateTypingStatus", { peerId: id, users: names });
}

async function reportUserStatus(userId) {
  const id = peerIdText(isObject(userId) ? userId.id ?? userId.userId : userId);
  if (!chatState.knownIds.has(id)) return;
  const peer = await getPeer(Number(id));
  const online = isUserPeer(peer) && isObject(peer.status) && peer.status._ === "userStatusOnline";
  if (chatState.lastOnline.get(id) === online) return;
  chatState.lastOnline.set(id, online);
  sendEvent("updateUserStatus", { peerId: id, isOnline: online });
}

async function blobToDataUrl(blob) {
  if (typeof blob === "string") return blob;
  const buffer = await blob.arrayBuffer();
  const type = typeof blob.type === "string" && blob.type ? blob.type : "application/octet-stream";
  return `data:${type};base64,${bytesToBase64(new Uint8Array(buffer))}`;
}

// Avatar record of a peer, or "noChat".
async function avatarOf(peerId) {
  const id = Number(peerId);
  const peer = await getPeer(id);
  if (!peer) return "noChat";
  const photo = peer.photo;
  if (!isObject(photo) || photo.photo_id === undefined || photo.photo_id === null) return {};
  const inputPeer = await callManager("appPeersManager", "getInputPeerById", [id], undefined);
  const location = {
    _: "inputPeerPhotoFileLocation",
    peer: inputPeer,
    photo_id: photo.photo_id,
    big: false,
  };
  const blob = await callManager("apiFileManager", "download", [{
    dcId: photo.dc_id,
    location,
    fileName: `${id}_${photo.photo_id}`,
  }], undefined);
  if (!blob) return {};
  return { avatarUrl: await blobToDataUrl(blob) };
}

// Online when a counted connection is connected; online as well when the
// check fails, so that a changed web app never blocks the messenger.
async function connectionOnline() {
  const check = (async () => {
    const [baseDcId, statuses] = await Promise.all([
      callManager("apiManager", "getBaseDcId", [], undefined),
      callManager("rootScope", "getConnectionStatus", [], undefined),
    ]);
    const list = isMap(statuses) ? [...statuses.values()] : isObject(statuses) ? Object.values(statuses) : [];
    if (list.length === 0) return false;
    const counted = baseDcId
      ? list.filter((status) => isObject(status) && status.name === "NET-" + baseDcId)
      : list.filter((status) => isObject(status) && !status.isFileNetworker);
    return counted.some((status) => status.status === CONNECTION_STATUS_CONNECTED);
  })();
  try {
    return await withTimeout(check, CONNECTION_STATUS_TIMEOUT_MS, "connection check");
  } catch (error) {
    logWarn("Failed to get connection status, assuming online:", error);
    return true;
  }
}

async function reportConnection(force) {
  const online = await connectionOnline();
  if (!force && chatState.lastConnection === online) return;
  chatState.lastConnection = online;
  sendEvent("updateConnection", { online });
}
