import test from "node:test";
import assert from "node:assert/strict";
import { signedInPage } from "./harness.mjs";

const ME = 7;
const PEER = -20;

// Builds `message` as the last message of a group chat and returns its record.
async function lastMessageOf(message, setup) {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([
        { _: "chat", id: PEER, title: "Team" },
        { _: "user", id: 11, first_name: "Ann" },
        { _: "user", id: 12, first_name: "Bob" },
        { _: "channel", id: -30, title: "News" },
      ]);
      f.setDialog({ peerId: PEER, top_message: 1 });
      f.setMessage({ _: "message", mid: 1, date: 1700000000, peerId: PEER, fromId: 11, pFlags: {}, ...message });
      if (setup) setup(f);
    },
  });
  page.request("allChats");
  await page.settle();
  return page.lastEvent("responseAllChats").data.chats.find((c) => c.id === String(PEER)).lastMessage;
}

const service = (action, extra) => ({ _: "messageService", action, ...extra });
const out = { pFlags: { out: true }, fromId: ME };

test("service-message texts: key and arguments by action type", async () => {
  const cases = [
    ["empty", service({ _: "messageActionEmpty" }), ""],
    ["custom", service({ _: "messageActionCustomAction", message: "did a thing" }), "did a thing"],
    ["create", service({ _: "messageActionChatCreate" }), "ActionCreateGroup(Ann)"],
    ["create by me", service({ _: "messageActionChatCreate" }, out), "ActionYouCreateGroup(Me)"],
    ["edit title", service({ _: "messageActionChatEditTitle", title: "New" }), "ActionChangedTitle(Ann|New)"],
    ["channel title", service({ _: "messageActionChannelEditTitle", title: "New" }), "Chat.Service.Channel.UpdatedTitle(New)"],
    ["edit photo", service({ _: "messageActionChatEditPhoto" }), "ActionChangedPhoto(Ann)"],
    ["joined by link", service({ _: "messageActionChatJoinedByLink" }), "ActionInviteUser(Ann)"],
    ["sign-up", service({ _: "messageActionContactSignUp" }), "Chat.Service.PeerJoinedTelegram(Ann)"],
    ["joined", service({ _: "messageActionChatJoined" }), "ActionAddUserSelfMega(Ann)"],
    ["joined, me", service({ _: "messageActionChatJoined" }, out), "ChannelMegaJoined(Me)"],
    ["return, me", service({ _: "messageActionChatReturn" }, out), "ActionAddUserSelfYou(Me)"],
    ["leave", service({ _: "messageActionChatLeave" }), "ActionLeftUser(Ann)"],
    ["leave, me", service({ _: "messageActionChatLeave" }, out), "YouLeft(Me)"],
    ["channel photo removed", service({ _: "messageActionChannelDeletePhoto" }), "Chat.Service.Channel.RemovedPhoto(Ann)"],
    ["add users", service({ _: "messageActionChatAddUsers", users: [12, 99, 11] }), "ActionAddUser(Ann|Bob, 99, Ann)"],
    ["add user", service({ _: "messageActionChatAddUser", users: [12] }), "ActionAddUser(Ann|Bob)"],
    ["kick", service({ _: "messageActionChatDeleteUser", user_id: 12 }), "ActionKickUser(Ann|Bob)"],
    ["pin", service({ _: "messageActionPinMessage" }), "ActionPinnedNoText(Ann)"],
    ["history clear", service({ _: "messageActionHistoryClear" }), "HistoryCleared"],
    ["channel create", service({ _: "messageActionChannelCreate" }), "ActionCreateChannel"],
    ["migrate from", service({ _: "messageActionChannelMigrateFrom", title: "Old" }), "ActionMigrateFromGroup(Old)"],
    ["migrate to", service({ _: "messageActionChatMigrateTo", channel_id: -30 }), "ChatMigration.To(News)"],
    ["joined by request", service({ _: "messageActionChatJoinedByRequest" }), "ChatService.UserJoinedGroupByRequest(Ann)"],
    ["joined by request, me", service({ _: "messageActionChatJoinedByRequest" }, out), "RequestToJoinGroupApproved(Me)"],
    ["bot, attach menu", service({ _: "messageActionBotAllowed", pFlags: { attach_menu: true }, app: { title: "App" } }), "ActionAttachMenuBotAllowed(App)"],
    ["bot, request", service({ _: "messageActionBotAllowed", pFlags: { from_request: true }, domain: "x.org" }), "ActionBotAllowedRequest(x.org)"],
    ["bot, domain", service({ _: "messageActionBotAllowed", domain: "x.org" }), "Chat.Service.BotPermissionAllowed(x.org)"],
    ["group call started", service({ _: "messageActionGroupCall" }), "Chat.Service.VoiceChatStarted(Ann)"],
    ["group call ended", service({ _: "messageActionGroupCall", duration: 65 }), "Chat.Service.VoiceChatFinished(Ann|1:05)"],
    ["invite to call", service({ _: "messageActionInviteToGroupCall", users: [12, 11] }), "Chat.Service.VoiceChatInvitation(Ann|Bob, Ann)"],
    ["ttl", service({ _: "messageActionSetMessagesTTL", period: 3725 }), "ActionTTLChanged(Ann|1:02:05)"],
    ["ttl off", service({ _: "messageActionSetMessagesTTL", period: 0 }), "ActionTTLDisabled(Ann)"],
    ["theme", service({ _: "messageActionSetChatTheme", emoticon: "🌸" }), "ChatThemeChangedTo(Ann|🌸)"],
    ["theme, me", service({ _: "messageActionSetChatTheme", emoticon: "🌸" }, out), "ChatThemeChangedYou(Me|🌸)"],
    ["theme off", service({ _: "messageActionSetChatTheme" }), "ChatThemeDisabled(Ann)"],
    ["theme off, me", service({ _: "messageActionSetChatTheme" }, out), "ChatThemeDisabledYou(Me)"],
    ["topic", service({ _: "messageActionTopicCreate", title: "T" }), "TopicWasCreatedAction(T)"],
    ["topic closed", service({ _: "messageActionTopicEdit", closed: true }), "Chat.Service.Group.TopicEdited.Paused(Ann)"],
    ["topic reopened, me", service({ _: "messageActionTopicEdit", closed: false }, out), "Chat.Service.Group.TopicEdited.You.Resumed(Me)"],
    ["topic renamed", service({ _: "messageActionTopicEdit", title: "U" }), "Chat.Service.Group.TopicEdited.Title(Ann|U)"],
    ["topic other", service({ _: "messageActionTopicEdit" }), "messageActionTopicEdit(Ann)"],
    ["web view", service({ _: "messageActionWebViewDataSent", text: "Go" }), "ActionBotWebViewData(Go)"],
    ["giveaway stars", service({ _: "messageActionGiveawayLaunch", stars: 50 }), "BoostingStarsGiveawayJustStarted(50)"],
    ["giveaway", service({ _: "messageActionGiveawayLaunch" }), "BoostingGiveawayJustStarted(Ann)"],
    ["results none, stars", service({ _: "messageActionGiveawayResults", winners_count: 0, unclaimed_count: 3, pFlags: { stars: true } }), "Giveaway.Results.NoWinners.Stars(3)"],
    ["results none", service({ _: "messageActionGiveawayResults", winners_count: 0, unclaimed_count: 3 }), "Giveaway.Results.NoWinners(3)"],
    ["results", service({ _: "messageActionGiveawayResults", winners_count: 5 }), "Giveaway.Results(5)"],
    ["boost", service({ _: "messageActionBoostApply", boosts: 2 }), "UserBoostedGroup(Ann|2)"],
    ["refund stars", service({ _: "messageActionPaidMessagesRefunded", stars: 9 }), "PaidMessages.StarsRefundedShort(9)"],
    ["no forwards on", service({ _: "messageActionNoForwardsToggle", new_value: true }), "Chat.Service.NoForwardsToggle.Enabled(Ann)"],
    ["no forwards off, me", service({ _: "messageActionNoForwardsToggle", new_value: false }, out), "Chat.Service.NoForwardsToggle.You.Disabled(Me)"],
    ["sharing expired", service({ _: "messageActionNoForwardsRequest", pFlags: { expired: true } }), "EnableSharingRequested.Expired(Ann)"],
    ["sharing request, me", service({ _: "messageActionNoForwardsRequest", new_value: true }, out), "Chat.Service.NoForwardsRequest.You.Enable(Me)"],
    ["payment", service({ _: "messageActionPaymentSent", total_amount: 500, currency: "EUR" }), "Chat.Service.PaymentSent1NoTitle(500 EUR|Team)"],
    ["refund", service({ _: "messageActionPaymentRefunded", total_amount: 5, currency: "USD" }), "Chat.Service.Refund(Ann|5 USD)"],
    ["birthday", service({ _: "messageActionSuggestBirthday" }), "BirthdaySuggestIncoming(Team)"],
    ["birthday, me", service({ _: "messageActionSuggestBirthday" }, out), "BirthdaySuggestOutgoing(Team)"],
    ["mapped, no arguments", service({ _: "messageActionDiscussionStarted" }), "DiscussionStarted"],
    ["unknown", service({ _: "messageActionBrandNew" }), "messageActionBrandNew"],
  ];
  for (const [name, message, text] of cases) {
    const built = await lastMessageOf(message);
    assert.deepEqual(built.displayBody, { text }, name);
    assert.equal(built.isAction, true, name);
  }
});

test("phone calls: the call type, the mapping and the duration", async () => {
  const call = (extra, flags) => service({ _: "messageActionPhoneCall", ...extra }, flags);
  const cases = [
    ["incoming", call({ duration: 3725 }), "ChatList.Service.Call.incoming(1:02:05)"],
    ["outgoing", call({ duration: 65 }, out), "ChatList.Service.Call.outgoing(1:05)"],
    ["missed", call({ reason: { _: "phoneCallDiscardReasonMissed" } }), "ChatList.Service.Call.Missed()"],
    ["cancelled", call({ reason: { _: "phoneCallDiscardReasonHangup" } }), "ChatList.Service.Call.Cancelled()"],
    ["video missed", call({ video: true, reason: { _: "phoneCallDiscardReasonMissed" } }), "ChatList.Service.VideoCall.Missed()"],
    ["video in", call({ pFlags: { video: true }, duration: 1 }), "ChatList.Service.VideoCall.incoming(0:01)"],
    ["own type", call({ type: "video_out_ok", duration: 60 }), "ChatList.Service.VideoCall.outgoing(1:00)"],
    ["unmapped own type", call({ type: "busy" }), "messageActionPhoneCall.busy()"],
  ];
  for (const [name, message, text] of cases) {
    assert.deepEqual((await lastMessageOf(message)).displayBody, { text }, name);
  }
});

test("translation falls back to the key when the web app gives nothing", async () => {
  const built = await lastMessageOf(service({ _: "messageActionChatCreate" }), (f) => f.setUnknownKeys(["ActionCreateGroup"]));
  assert.deepEqual(built.displayBody, { text: "ActionCreateGroup" });
  const known = await lastMessageOf(service({ _: "messageActionChatCreate" }), (f) => f.setLangPack({ ActionCreateGroup: "{0} created the group" }));
  assert.deepEqual(known.displayBody, { text: "Ann created the group" });
  const unknownType = await lastMessageOf(service({ _: "messageActionNew" }), (f) => f.setLangPack({ messageActionNew: "Something new" }));
  assert.deepEqual(unknownType.displayBody, { text: "Something new" });
});

test("media bodies: text and icon by media type; a photo's caption gives way to its label", async () => {
  const media = (m, text) => ({ media: m, message: text ?? "caption" });
  const cases = [
    ["photo", media({ _: "messageMediaPhoto" }), { text: "AttachPhoto", icon: "photo" }],
    ["geo", media({ _: "messageMediaGeo" }), { text: "AttachLocation", icon: "geo" }],
    ["venue", media({ _: "messageMediaVenue" }), { text: "AttachLocation", icon: "geo" }],
    ["live", media({ _: "messageMediaGeoLive" }), { text: "AttachLiveLocation", icon: "geo" }],
    ["contact", media({ _: "messageMediaContact" }), { text: "AttachContact", icon: "contact" }],
    ["poll", media({ _: "messageMediaPoll", poll: { question: { text: "Lunch?" } } }), { text: "Lunch?", icon: "poll" }],
    ["poll, no question", media({ _: "messageMediaPoll", poll: {} }), { text: "Poll", icon: "poll" }],
    ["dice", media({ _: "messageMediaDice", emoticon: "🎲" }), { text: "🎲" }],
    ["game", media({ _: "messageMediaGame", game: { title: "Chess" } }), { text: "🎮 Chess" }],
    ["game, untitled", media({ _: "messageMediaGame", game: {} }), { text: "AttachGame" }],
    ["invoice", media({ _: "messageMediaInvoice", title: "Bill", description: "Desc" }), { text: "Bill" }],
    ["invoice preview", media({ _: "messageMediaInvoice", title: "Bill", description: "Desc", extended_media: { _: "messageExtendedMediaPreview" } }), { text: "Desc" }],
    ["story", media({ _: "messageMediaStory" }), { text: "Story" }],
    ["giveaway", media({ _: "messageMediaGiveaway" }), { text: "BoostingGiveaway" }],
    ["giveaway results", media({ _: "messageMediaGiveawayResults" }), { text: "BoostingGiveawayResults" }],
    ["paid media, many", media({ _: "messageMediaPaidMedia", extended_media: [{}, {}, {}] }), { text: "Media(3)", icon: "document" }],
    ["paid media, one", media({ _: "messageMediaPaidMedia", extended_media: [{}] }), { text: "AttachPhoto", icon: "photo" }],
    ["to-do", media({ _: "messageMediaToDo", todo: { title: { text: "Chores" } } }), { text: "Chores", icon: "todo" }],
    ["video", media({ _: "messageMediaDocument", document: { type: "video" } }), { text: "AttachVideo", icon: "video" }],
    ["video by flag", media({ _: "messageMediaDocument", document: {}, pFlags: { video: true } }), { text: "AttachVideo", icon: "video" }],
    ["voice", media({ _: "messageMediaDocument", document: { type: "voice" } }), { text: "AttachAudio", icon: "voice" }],
    ["voice by flag", media({ _: "messageMediaDocument", document: {}, voice: true }), { text: "AttachAudio", icon: "voice" }],
    ["round", media({ _: "messageMediaDocument", document: { type: "round" } }), { text: "AttachRound", icon: "videomessage" }],
    ["round by flag", media({ _: "messageMediaDocument", document: { type: "video" }, round: true }), { text: "AttachRound", icon: "videomessage" }],
    ["gif", media({ _: "messageMediaDocument", document: { type: "gif" } }), { text: "AttachGif", icon: "video" }],
    ["sticker", media({ _: "messageMediaDocument", document: { type: "sticker", stickerEmojiRaw: "😀" } }), { text: "😀 AttachSticker" }],
    ["audio", media({ _: "messageMediaDocument", document: { type: "audio", file_name: "song.mp3" } }), { text: "song.mp3", icon: "audio" }],
    ["audio, unnamed", media({ _: "messageMediaDocument", document: { type: "audio" } }), { text: "AttachAudio", icon: "audio" }],
    ["file", media({ _: "messageMediaDocument", document: { file_name: "a.pdf" } }), { text: "a.pdf", icon: "document" }],
    ["file, unnamed", media({ _: "messageMediaDocument", document: {} }), { text: "AttachDocument", icon: "document" }],
    ["unsupported", media({ _: "messageMediaUnsupported" }), { text: "Message.Unsupported.Desktop" }],
    ["web page", media({ _: "messageMediaWebPage" }, "see https://x.org"), { text: "see https://x.org", icon: "webpage" }],
    ["empty", media({ _: "messageMediaEmpty" }, "plain"), { text: "plain" }],
    ["other", media({ _: "messageMediaFuture" }), { text: "messageMediaFuture" }],
  ];
  for (const [name, message, body] of cases) {
    const built = await lastMessageOf(message);
    assert.deepEqual(built.displayBody, body, name);
    assert.equal(built.isAction, false, name);
  }
});

test("the generators' every action and media type build without failing", async () => {
  const page = await signedInPage(ME, {
    setup: (f, p) => {
      f.setPeer({ _: "chat", id: PEER, title: "Team" });
      f.setPeer({ _: "user", id: 11, first_name: "Ann" });
      const messages = [...p.generators.actionMessages(PEER, 11), ...p.generators.mediaMessages(-21, 11)];
      f.setPeer({ _: "chat", id: -21, title: "Media" });
      for (const m of messages) f.setMessage(m);
      f.setDialogs([{ peerId: PEER }, { peerId: -21 }]);
    },
  });
  const types = [...page.generators.ACTION_TYPES, ...page.generators.MEDIA_TYPES];
  const ids = types.map((_, i) => i);
  page.request("agentChatMessages", { requestId: "r", chat: { authId: "7", chatId: String(PEER), title: "" }, since: 0, cursor: null });
  page.request("agentChatMessages", { requestId: "s", chat: { authId: "7", chatId: "-21", title: "" }, since: 0, cursor: null });
  await page.settle();
  const answers = page.events("agentResponse").map((m) => m.data);
  assert.deepEqual(answers.map((a) => a.status), ["ok", "ok"]);
  assert.equal(answers[0].data.messageCount + answers[1].data.messageCount, ids.length);
  assert.deepEqual(page.logs("error"), []);
});

test("message fields: sender, outgoing status, forward", async () => {
  const cases = [
    ["incoming", { fromId: 11 }, { sender: "Ann", isOutgoing: false, outgoingStatus: false, isForward: false }],
    ["from-field user", { fromId: undefined, from_id: { _: "peerUser", user_id: 12 } }, { sender: "Bob", isOutgoing: false, outgoingStatus: false, isForward: false }],
    ["no sender", { fromId: undefined }, { sender: "", isOutgoing: false, outgoingStatus: false, isForward: false }],
    ["out, unread by peer", { fromId: ME, pFlags: { out: true, unread: true } }, { sender: "Me", isOutgoing: true, outgoingStatus: "succeeded", isForward: false }],
    ["out, read", { fromId: ME, pFlags: { out: true } }, { sender: "Me", isOutgoing: true, outgoingStatus: "read", isForward: false }],
    ["own id without the flag", { fromId: ME, pFlags: {} }, { sender: "Me", isOutgoing: true, outgoingStatus: "read", isForward: false }],
    ["forward", { fwd_from: { from_id: 12 } }, { sender: "Ann", isOutgoing: false, outgoingStatus: false, isForward: true }],
  ];
  for (const [name, fields, expected] of cases) {
    const built = await lastMessageOf({ message: "t", ...fields });
    const { sender, isOutgoing, outgoingStatus, isForward } = built;
    assert.deepEqual({ sender, isOutgoing, outgoingStatus, isForward }, expected, name);
  }
});
