// Notification events. The web app calls its listeners without waiting, so
// every task goes through one promise chain: the native side receives them
// in the order the web app raised them. Deduplication is the notification
// centre's, by key.

const notificationState = {
  cutoffSec: Number.MAX_SAFE_INTEGER,
  serverTimeOffset: 0,
  warnedShapes: new Set(),
  chain: Promise.resolve(),
};

function nowSec() {
  return Math.floor(Date.now() / 1000);
}

function resetNotificationCutoff() {
  notificationState.cutoffSec = nowSec() - NOTIFICATION_CUTOFF_SLACK_SEC;
}

async function refreshServerTimeOffset() {
  try {
    if (!hasManagerMethod("timeManager", "getServerTimeOffset")) return;
    const offset = await callManager("timeManager", "getServerTimeOffset", [], undefined);
    if (isFiniteNumber(offset)) notificationState.serverTimeOffset = offset;
  } catch (error) {
    logError("getServerTimeOffset error", error);
  }
}

function queueNotificationTask(task) {
  notificationState.chain = notificationState.chain
    .then(task)
    .catch((error) => logError("notification handler error", error));
  return notificationState.chain;
}

function warnShapeOnce(event) {
  if (notificationState.warnedShapes.has(event)) return;
  notificationState.warnedShapes.add(event);
  logWarn(`Unexpected ${event} payload shape, notifications from it are skipped`);
}

function isMessageShape(value) {
  if (!isObject(value) || Array.isArray(value)) return false;
  if (value._ === "message" || value._ === "messageService") return true;
  return value._ === undefined && isFiniteNumber(value.mid) && isFiniteNumber(value.date);
}

function messageIdOf(message) {
  const id = message.mid ?? message.id;
  return isFiniteNumber(id) ? id : null;
}

function messageKey(myId, peerId, messageId) {
  return `msg:${myId}:${peerId}:${messageId}`;
}

async function isMuted(peerId) {
  const settings = await callManager("appMessagesManager", "getNotifyPeerSettings", [peerId], undefined);
  return isObject(settings) && settings.muted === true;
}

async function messageNotification(message, peerId, myId) {
  const built = await buildMessage(message, myId);
  if (!built || built.isOutgoing) return null;
  const messageId = messageIdOf(message);
  return {
    key: messageKey(myId, peerId, messageId ?? message.mid),
    peerId: peerIdText(peerId),
    authId: peerIdText(myId),
    kind: "message",
    messageId,
    notification: { displayBody: built.displayBody, sender: built.sender, isAction: built.isAction },
  };
}

async function sendWhenSignedIn(event, data) {
  if (await isSignedIn()) sendEvent(event, data);
}

function onNewMessage(message) {
  if (!isMessageShape(message)) {
    warnShapeOnce("history_multiappend");
    return;
  }
  queueNotificationTask(async () => {
    // A message read on another device arrives already read.
    if (!flagOf(message, "unread")) return;
    if (!isFiniteNumber(message.date) || message.date < notificationState.cutoffSec) return;
    const peerId = messagePeerId(message);
    if (peerId === null) return;
    if (!flagOf(message, "mentioned") && await isMuted(peerId)) return;
    const myId = await getMyId();
    const record = await messageNotification(message, peerId, myId);
    if (record) await sendWhenSignedIn("updateNotification", record);
  });
}

function onMessageEdit(payload) {
  if (!isObject(payload) || !isMessageShape(payload.message)) {
    warnShapeOnce("message_edit");
    return;
  }
  queueNotificationTask(async () => {
    const message = payload.message;
    const peerId = messagePeerId(message) ?? (payload.peerId === undefined ? null : Number(payload.peerId));
    if (peerId === null) return;
    const myId = await getMyId();
    const record = await messageNotification(message, peerId, myId);
    if (record) await sendWhenSignedIn("updateNotificationEdited", record);
  });
}

function idsOfSet(value) {
  if (isSet(value)) return [...value];
  if (isMap(value)) return [...value.keys()];
  if (Array.isArray(value)) return value;
  return null;
}

function onHistoryDelete(payload) {
  const ids = isObject(payload) ? idsOfSet(payload.msgs) : null;
  if (!ids || payload.peerId === undefined || payload.peerId === null) {
    warnShapeOnce("history_delete");
    return;
  }
  queueNotificationTask(async () => {
    const myId = await getMyId();
    await sendWhenSignedIn("updateNotificationsDeleted", {
      peerId: peerIdText(payload.peerId),
      authId: peerIdText(myId),
      messageIds: ids.map(Number).filter(Number.isFinite),
    });
  });
}

function onNotificationCancel(key) {
  const match = typeof key === "string" ? /^msg_(-?\d+)_(-?\d+)_(-?\d+)$/.exec(key) : null;
  if (!match) return;
  queueNotificationTask(async () => {
    const account = await callManager("appMessagesManager", "getAccountNumber", [], undefined);
    if (Number(match[1]) !== Number(account)) return;
    const myId = await getMyId();
    sendEvent("updateNotificationsCancelled", {
      peerId: match[2],
      authId: peerIdText(myId),
      messageIds: [Number(match[3])],
    });
  });
}

function reactionPart(reaction) {
  if (!isObject(reaction)) return null;
  if (reaction._ === "reactionEmoji" && typeof reaction.emoticon === "string") return "emoji:" + reaction.emoticon;
  if (reaction._ === "reactionCustomEmoji" && reaction.document_id !== undefined && reaction.document_id !== null) {
    return "custom:" + reaction.document_id;
  }
  if (reaction._ === "reactionPaid") return "paid";
  return null;
}

async function reactionEmoji(reaction) {
  if (reaction._ === "reactionEmoji") return reaction.emoticon;
  if (reaction._ === "reactionPaid") return "⭐";
  const doc = await callManager("appEmojiManager", "getCustomEmojiDocument", [reaction.document_id], undefined);
  return isObject(doc) && typeof doc.stickerEmojiRaw === "string" ? doc.stickerEmojiRaw : "";
}

// Null when the message's reactions cannot be read: reporting those as
// "all read" would withdraw notifications that are still unread.
function unreadReactionsOf(message) {
  const reactions = message.reactions;
  if (!isObject(reactions)) return [];
  if (Array.isArray(reactions.recent_reactions)) return reactions.recent_reactions.filter((r) => flagOf(r, "unread"));
  const results = Array.isArray(reactions.results) ? reactions.results : null;
  return results !== null && results.length === 0 ? [] : null;
}

async function handleReactionUpdate(update, myId) {
  const message = update.message;
  if (!isOutgoingMessage(message, myId)) return;
  const unread = unreadReactionsOf(message);
  if (unread === null) return;
  const peerId = messagePeerId(message) ?? (update.peerId === undefined ? null : Number(update.peerId));
  const messageId = messageIdOf(message);
  if (peerId === null) return;
  const kept = [];
  for (const reaction of unread) {
    const reactorId = await callManager("appPeersManager", "getPeerId", [reaction.peer_id], undefined);
    if (!isFiniteNumber(reactorId) || reactorId === 0 || reactorId === myId) continue;
    const part = reactionPart(reaction.reaction);
    if (part === null || !isFiniteNumber(reaction.date)) continue;
    kept.push({
      reaction,
      reactorId,
      key: `rx:${myId}:${peerId}:${messageId}:${reactorId}:${part}:${reaction.date}`,
    });
  }
  if (unread.length === 0 || kept.length > 0) {
    sendEvent("updateUnreadReactions", {
      peerId: peerIdText(peerId),
      authId: peerIdText(myId),
      messageId,
      notificationKeys: kept.map((entry) => entry.key),
    });
  }
  for (const entry of kept) {
    // Reaction dates are on the server's clock.
    if (entry.reaction.date < notificationState.cutoffSec + notificationState.serverTimeOffset) continue;
    const emoji = await reactionEmoji(entry.reaction.reaction);
    const sender = await peerTitleById(entry.reactorId);
    await sendWhenSignedIn("updateNotification", {
      key: entry.key,
      peerId: peerIdText(peerId),
      authId: peerIdText(myId),
      kind: "reaction",
      messageId,
      notification: { emoji, sender },
    });
  }
}

function onMessagesReactions(updates) {
  if (!Array.isArray(updates)) {
    warnShapeOnce("messages_reactions");
    return;
  }
  queueNotificationTask(async () => {
    const myId = await getMyId();
    for (const update of updates) {
      if (!isObject(update) || !isMessageShape(update.message)) continue;
      await handleReactionUpdate(update, myId);
    }
  });
}
