// Texts written into Message records: translations, peer titles, durations,
// service-message texts and media labels, in the web app's current language.

const ACTION_KEYS = Object.freeze({
  "messageActionPhoneCall.video_in_ok": "ChatList.Service.VideoCall.incoming",
  "messageActionPhoneCall.video_out_ok": "ChatList.Service.VideoCall.outgoing",
  "messageActionPhoneCall.video_missed": "ChatList.Service.VideoCall.Missed",
  "messageActionPhoneCall.video_cancelled": "ChatList.Service.VideoCall.Cancelled",
  "messageActionPhoneCall.in_ok": "ChatList.Service.Call.incoming",
  "messageActionPhoneCall.out_ok": "ChatList.Service.Call.outgoing",
  "messageActionPhoneCall.missed": "ChatList.Service.Call.Missed",
  "messageActionPhoneCall.cancelled": "ChatList.Service.Call.Cancelled",
  "messageActionChatCreate": "ActionCreateGroup",
  "messageActionChatCreateYou": "ActionYouCreateGroup",
  "messageActionChatEditTitle": "ActionChangedTitle",
  "messageActionChatEditPhoto": "ActionChangedPhoto",
  "messageActionChatEditVideo": "ActionChangedVideo",
  "messageActionChatDeletePhoto": "ActionRemovedPhoto",
  "messageActionChatReturn": "ActionAddUserSelf",
  "messageActionChatReturnYou": "ActionAddUserSelfYou",
  "messageActionChatJoined": "ActionAddUserSelfMega",
  "messageActionChatJoinedYou": "ChannelMegaJoined",
  "messageActionChatAddUser": "ActionAddUser",
  "messageActionChatAddUsers": "ActionAddUser",
  "messageActionChatLeave": "ActionLeftUser",
  "messageActionChatLeaveYou": "YouLeft",
  "messageActionChatDeleteUser": "ActionKickUser",
  "messageActionChatJoinedByLink": "ActionInviteUser",
  "messageActionPinMessage": "Chat.Service.Group.UpdatedPinnedMessage",
  "messageActionContactSignUp": "Chat.Service.PeerJoinedTelegram",
  "messageActionChannelCreate": "ActionCreateChannel",
  "messageActionChannelEditTitle": "Chat.Service.Channel.UpdatedTitle",
  "messageActionChannelEditPhoto": "Chat.Service.Channel.UpdatedPhoto",
  "messageActionChannelEditVideo": "Chat.Service.Channel.UpdatedVideo",
  "messageActionChannelDeletePhoto": "Chat.Service.Channel.RemovedPhoto",
  "messageActionHistoryClear": "HistoryCleared",
  "messageActionDiscussionStarted": "DiscussionStarted",
  "messageActionChannelJoined": "ChannelJoined",
  "messageActionChannelMigrateFrom": "ActionMigrateFromGroup",
  "messageActionBotAllowed": "Chat.Service.BotPermissionAllowed",
  "messageActionChatMigrateTo": "ChatMigration.To",
});

// Actions whose text is the mapped key with the sender as its one argument.
const SENDER_ONLY_ACTIONS = new Set([
  "messageActionChatEditPhoto",
  "messageActionChatEditVideo",
  "messageActionChatDeletePhoto",
  "messageActionChatJoinedByLink",
  "messageActionContactSignUp",
  "messageActionChatJoined",
  "messageActionChatReturn",
  "messageActionChatLeave",
  "messageActionChannelEditPhoto",
  "messageActionChannelEditVideo",
  "messageActionChannelDeletePhoto",
]);

function hasOwn(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function mappedActionKey(type, outgoing) {
  if (outgoing && hasOwn(ACTION_KEYS, type + "You")) return ACTION_KEYS[type + "You"];
  return hasOwn(ACTION_KEYS, type) ? ACTION_KEYS[type] : null;
}

// The web app's translation of `key`, else the key itself.
function translate(key, args) {
  try {
    const i18n = readGlobal("I18n");
    const format = methodOf(i18n, "format");
    if (format) {
      const text = format.call(i18n, key, true, args || []);
      if (typeof text === "string" && text.length > 0) return text;
    }
  } catch (_) {
    // the key is the text
  }
  return key;
}

function formatDuration(seconds) {
  if (!isFiniteNumber(seconds) || seconds <= 0) return "";
  const total = Math.floor(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  const two = (n) => (n < 10 ? "0" + n : String(n));
  return hours > 0 ? `${hours}:${two(minutes)}:${two(secs)}` : `${minutes}:${two(secs)}`;
}

function flagOf(object, name) {
  if (!isObject(object)) return false;
  if (object[name] === true) return true;
  return isObject(object.pFlags) && !!object.pFlags[name];
}

function isUserPeer(peer) {
  return isObject(peer) && (peer._ === "user" || peer._ === "userEmpty");
}

async function getPeer(peerId) {
  try {
    const peer = await callManager("appPeersManager", "getPeer", [peerId], undefined);
    return isObject(peer) ? peer : null;
  } catch (error) {
    logError("getPeer error", error);
    return null;
  }
}

function titleOfPeer(peerId, peer) {
  if (isUserPeer(peer)) {
    if (flagOf(peer, "deleted")) return translate("HiddenName");
    const name = [peer.first_name, peer.last_name]
      .filter((part) => typeof part === "string" && part.length > 0)
      .join(" ");
    if (name) return name;
    if (typeof peer.sortName === "string" && peer.sortName) return peer.sortName;
    return "User " + peerId;
  }
  if (typeof peer.title === "string" && peer.title) return peer.title;
  return "Peer " + peerId;
}

// One build of many records looks each peer up once: `peers` maps a peer id
// to its look-up for the length of that build (none: always ask).
function lookUpPeer(peerId, peers) {
  if (!peers) return getPeer(peerId);
  const key = String(peerId);
  if (!peers.has(key)) peers.set(key, getPeer(peerId));
  return peers.get(key);
}

// A peer's title for texts: "" without an id, the id when it is unknown.
async function peerTitleById(peerId, peers) {
  if (peerId === undefined || peerId === null || peerId === "") return "";
  const peer = await lookUpPeer(peerId, peers);
  return peer ? titleOfPeer(peerId, peer) : String(peerId);
}

// Titles made in one build, by the build's `peers` map: id -> the title, or
// its promise while it is being made.
const buildTitles = new WeakMap();

// `peerTitleById` for a message's sender: a build of many messages from a
// few senders makes each title once. The title itself once it is known, so
// that the caller need not wait.
function senderTitle(peerId, peers) {
  if (!peers) return peerTitleById(peerId);
  let titles = buildTitles.get(peers);
  if (!titles) {
    titles = new Map();
    buildTitles.set(peers, titles);
  }
  const key = String(peerId);
  const known = titles.get(key);
  if (known !== undefined) return known;
  const made = peerTitleById(peerId, peers);
  titles.set(key, made);
  made.then((title) => titles.set(key, title), () => titles.delete(key));
  return made;
}

async function userListTitle(ids) {
  const list = Array.isArray(ids) ? ids : ids === undefined || ids === null ? [] : [ids];
  const titles = await Promise.all(list.map((id) => peerTitleById(id)));
  return titles.filter((title) => title.length > 0).join(", ");
}

function richText(value) {
  if (typeof value === "string") return value;
  if (isObject(value) && typeof value.text === "string") return value.text;
  return "";
}

function phoneCallKey(action, outgoing) {
  let type = typeof action.type === "string" && action.type ? action.type : null;
  if (!type) {
    const video = flagOf(action, "video") ? "video_" : "";
    const reason = isObject(action.reason) ? action.reason._ : undefined;
    const outcome = isFiniteNumber(action.duration) && action.duration > 0
      ? (outgoing ? "out_ok" : "in_ok")
      : (reason === "phoneCallDiscardReasonMissed" ? "missed" : "cancelled");
    type = video + outcome;
  }
  const lookup = "messageActionPhoneCall." + type;
  return hasOwn(ACTION_KEYS, lookup) ? ACTION_KEYS[lookup] : lookup;
}

function amountText(action) {
  return [action.total_amount, action.currency].filter((part) => part !== undefined && part !== null).join(" ");
}

// The text of a service message.
async function actionText(message, outgoing, sender) {
  const action = isObject(message.action) ? message.action : {};
  const type = typeof action._ === "string" ? action._ : "";
  const you = outgoing ? ".You" : "";
  const chatTitle = () => peerTitleById(messagePeerId(message));
  switch (type) {
    case "messageActionEmpty":
      return "";
    case "messageActionCustomAction":
      return typeof action.message === "string" ? action.message : "";
    case "messageActionPhoneCall":
      return translate(phoneCallKey(action, outgoing), [formatDuration(action.duration)]);
    case "messageActionChatCreate":
      return translate(outgoing ? "ActionYouCreateGroup" : "ActionCreateGroup", [sender]);
    case "messageActionChatEditTitle":
      return translate("ActionChangedTitle", [sender, richText(action.title)]);
    case "messageActionChannelEditTitle":
      return translate("Chat.Service.Channel.UpdatedTitle", [richText(action.title)]);
    case "messageActionChatAddUser":
    case "messageActionChatAddUsers":
      return translate("ActionAddUser", [sender, await userListTitle(action.users ?? action.user_id)]);
    case "messageActionChatDeleteUser":
      return translate("ActionKickUser", [sender, await peerTitleById(action.user_id)]);
    case "messageActionPinMessage":
      return translate("ActionPinnedNoText", [sender]);
    case "messageActionHistoryClear":
      return translate("HistoryCleared", []);
    case "messageActionChannelCreate":
      return translate("ActionCreateChannel", []);
    case "messageActionChannelMigrateFrom":
      return translate("ActionMigrateFromGroup", [richText(action.title)]);
    case "messageActionChatMigrateTo":
      return translate("ChatMigration.To", [await peerTitleById(action.channel_id)]);
    case "messageActionChatJoinedByRequest":
      return translate(outgoing ? "RequestToJoinGroupApproved" : "ChatService.UserJoinedGroupByRequest", [sender]);
    case "messageActionBotAllowed": {
      const key = flagOf(action, "attach_menu") ? "ActionAttachMenuBotAllowed"
        : flagOf(action, "from_request") ? "ActionBotAllowedRequest"
          : "Chat.Service.BotPermissionAllowed";
      const target = typeof action.domain === "string" && action.domain ? action.domain
        : isObject(action.app) && typeof action.app.title === "string" ? action.app.title : "";
      return translate(key, [target]);
    }
    case "messageActionGroupCall":
      return isFiniteNumber(action.duration) && action.duration > 0
        ? translate("Chat.Service.VoiceChatFinished", [sender, formatDuration(action.duration)])
        : translate("Chat.Service.VoiceChatStarted", [sender]);
    case "messageActionInviteToGroupCall":
      return translate("Chat.Service.VoiceChatInvitation", [sender, await userListTitle(action.users)]);
    case "messageActionSetMessagesTTL":
      return isFiniteNumber(action.period) && action.period > 0
        ? translate("ActionTTLChanged", [sender, formatDuration(action.period)])
        : translate("ActionTTLDisabled", [sender]);
    case "messageActionSetChatTheme": {
      const emoticon = typeof action.emoticon === "string" ? action.emoticon : "";
      if (emoticon) return translate(outgoing ? "ChatThemeChangedYou" : "ChatThemeChangedTo", [sender, emoticon]);
      return translate(outgoing ? "ChatThemeDisabledYou" : "ChatThemeDisabled", [sender]);
    }
    case "messageActionTopicCreate":
      return translate("TopicWasCreatedAction", [richText(action.title)]);
    case "messageActionTopicEdit": {
      const base = "Chat.Service.Group.TopicEdited" + you;
      if (typeof action.closed === "boolean") return translate(base + (action.closed ? ".Paused" : ".Resumed"), [sender]);
      if (typeof action.title === "string" && action.title) return translate(base + ".Title", [sender, action.title]);
      return translate(type, [sender]);
    }
    case "messageActionWebViewDataSent":
      return translate("ActionBotWebViewData", [richText(action.text)]);
    case "messageActionGiveawayLaunch":
      return isFiniteNumber(action.stars) && action.stars > 0
        ? translate("BoostingStarsGiveawayJustStarted", [action.stars])
        : translate("BoostingGiveawayJustStarted", [sender]);
    case "messageActionGiveawayResults":
      if (!(isFiniteNumber(action.winners_count) && action.winners_count > 0)) {
        return translate(flagOf(action, "stars") ? "Giveaway.Results.NoWinners.Stars" : "Giveaway.Results.NoWinners",
          [action.unclaimed_count ?? 0]);
      }
      return translate("Giveaway.Results", [action.winners_count]);
    case "messageActionBoostApply":
      return translate("UserBoostedGroup", [sender, action.boosts ?? 0]);
    case "messageActionPaidMessagesRefunded":
      return translate("PaidMessages.StarsRefundedShort", [action.stars ?? 0]);
    case "messageActionNoForwardsToggle":
      return translate("Chat.Service.NoForwardsToggle" + you + "." + (action.new_value ? "Enabled" : "Disabled"), [sender]);
    case "messageActionNoForwardsRequest":
      if (flagOf(action, "expired")) return translate("EnableSharingRequested.Expired", [sender]);
      return translate("Chat.Service.NoForwardsRequest" + you + "." + (action.new_value ? "Enable" : "Disable"), [sender]);
    case "messageActionPaymentSent":
      return translate("Chat.Service.PaymentSent1NoTitle", [amountText(action), await chatTitle()]);
    case "messageActionPaymentRefunded":
      return translate("Chat.Service.Refund", [sender, amountText(action)]);
    case "messageActionSuggestBirthday":
      return translate(outgoing ? "BirthdaySuggestOutgoing" : "BirthdaySuggestIncoming", [await chatTitle()]);
    default:
      if (SENDER_ONLY_ACTIONS.has(type)) return translate(mappedActionKey(type, outgoing) || type, [sender]);
      return translate(mappedActionKey(type, false) || type, []);
  }
}

function documentKind(media, doc) {
  const type = isObject(doc) && typeof doc.type === "string" ? doc.type : "";
  if (type === "round" || flagOf(media, "round")) return "round";
  if (type === "video" || flagOf(media, "video")) return "video";
  if (type === "voice" || flagOf(media, "voice")) return "voice";
  return type;
}

function documentBody(media) {
  const doc = isObject(media.document) ? media.document : {};
  const fileName = typeof doc.file_name === "string" ? doc.file_name : "";
  switch (documentKind(media, doc)) {
    case "video": return { text: translate("AttachVideo"), icon: "video" };
    case "voice": return { text: translate("AttachAudio"), icon: "voice" };
    case "round": return { text: translate("AttachRound"), icon: "videomessage" };
    case "gif": return { text: translate("AttachGif"), icon: "video" };
    case "sticker": {
      const emoji = typeof doc.stickerEmojiRaw === "string" ? doc.stickerEmojiRaw : "";
      return { text: emoji ? `${emoji} ${translate("AttachSticker")}` : translate("AttachSticker") };
    }
    case "audio": return { text: fileName || translate("AttachAudio"), icon: "audio" };
    default: return { text: fileName || translate("AttachDocument"), icon: "document" };
  }
}

function mediaBody(message) {
  const media = message.media;
  const type = typeof media._ === "string" ? media._ : "";
  const ownText = typeof message.message === "string" ? message.message : "";
  switch (type) {
    case "messageMediaPhoto": return { text: translate("AttachPhoto"), icon: "photo" };
    case "messageMediaGeo":
    case "messageMediaVenue": return { text: translate("AttachLocation"), icon: "geo" };
    case "messageMediaGeoLive": return { text: translate("AttachLiveLocation"), icon: "geo" };
    case "messageMediaContact": return { text: translate("AttachContact"), icon: "contact" };
    case "messageMediaPoll": {
      const question = richText(isObject(media.poll) ? media.poll.question : undefined);
      return { text: question || translate("Poll"), icon: "poll" };
    }
    case "messageMediaDice": return { text: typeof media.emoticon === "string" ? media.emoticon : "" };
    case "messageMediaGame": {
      const title = isObject(media.game) && typeof media.game.title === "string" ? media.game.title : "";
      return { text: title ? "🎮 " + title : translate("AttachGame") };
    }
    case "messageMediaInvoice": {
      const preview = isObject(media.extended_media) && media.extended_media._ === "messageExtendedMediaPreview";
      return { text: richText(preview ? media.description : media.title) };
    }
    case "messageMediaStory": return { text: translate("Story") };
    case "messageMediaGiveaway": return { text: translate("BoostingGiveaway") };
    case "messageMediaGiveawayResults": return { text: translate("BoostingGiveawayResults") };
    case "messageMediaPaidMedia": {
      const count = Array.isArray(media.extended_media) ? media.extended_media.length : 0;
      return count > 1 ? { text: translate("Media", [count]), icon: "document" } : { text: translate("AttachPhoto"), icon: "photo" };
    }
    case "messageMediaToDo": return { text: richText(isObject(media.todo) ? media.todo.title : undefined), icon: "todo" };
    case "messageMediaDocument": return documentBody(media);
    case "messageMediaUnsupported": return { text: translate("Message.Unsupported.Desktop") };
    case "messageMediaWebPage": return { text: ownText, icon: "webpage" };
    case "messageMediaEmpty": return { text: ownText };
    default: return { text: type };
  }
}

// A promise only for service messages, whose texts may look peers up.
function displayBody(message, outgoing, sender) {
  if (message._ === "messageService" || isObject(message.action)) {
    return actionText(message, outgoing, sender).then((text) => ({ text }));
  }
  if (isObject(message.media)) return mediaBody(message);
  return { text: typeof message.message === "string" ? message.message : "" };
}
