import test from "node:test";
import assert from "node:assert/strict";
import { START_MS, signedInPage } from "./harness.mjs";

const ME = 7;
const NOW = START_MS / 1000; // the subscription happens at the start of the fake clock

function setup(f) {
  f.setPeers([{ _: "user", id: 11, first_name: "Ann" }, { _: "user", id: 12, first_name: "Bob" }, { _: "chat", id: -20, title: "Team" }]);
}

function incoming(extra) {
  return { _: "message", mid: 100, date: NOW, peerId: 11, fromId: 11, pFlags: { unread: true }, message: "hi", ...extra };
}

async function page() {
  const p = await signedInPage(ME, { setup });
  p.clearSent();
  return p;
}

test("a new unread message is notified with its key, kind and body", async () => {
  const p = await page();
  p.fixture.raise("history_multiappend", incoming());
  await p.settle();
  assert.deepEqual(p.events("updateNotification").map((m) => m.data), [{
    key: "msg:7:11:100", peerId: "11", authId: "7", kind: "message", messageId: 100,
    notification: { displayBody: { text: "hi" }, sender: "Ann", isAction: false },
  }]);
});

test("new messages: unread flag, cut-off with 2 s of slack, mute and mention, outgoing", async () => {
  const cases = [
    ["read elsewhere", incoming({ pFlags: {} }), false],
    ["3 s before the subscription", incoming({ date: NOW - 3 }), false],
    ["2 s before", incoming({ date: NOW - 2 }), true],
    ["1 s before", incoming({ date: NOW - 1 }), true],
    ["delayed but after the subscription", incoming({ date: NOW + 3600 }), true],
    ["muted", incoming({ peerId: -20 }), false],
    ["muted, mentions me", incoming({ peerId: -20, pFlags: { unread: true, mentioned: true } }), true],
    ["outgoing", incoming({ fromId: ME, pFlags: { unread: true, out: true } }), false],
    ["a service message", incoming({ _: "messageService", action: { _: "messageActionPinMessage" } }), true],
  ];
  for (const [name, message, notified] of cases) {
    const p = await page();
    p.fixture.setMuted(-20, true);
    p.fixture.raise("history_multiappend", message);
    await p.settle();
    assert.equal(p.events("updateNotification").length, notified ? 1 : 0, name);
  }
});

test("a sign-in moves the cut-off to its own time", async () => {
  const p = await page();
  await p.advance(60000);
  p.fixture.raise("user_auth", { id: ME });
  p.fixture.raise("history_multiappend", incoming({ date: NOW + 30 }));
  p.fixture.raise("history_multiappend", incoming({ mid: 101, date: NOW + 59 }));
  await p.settle();
  assert.deepEqual(p.events("updateNotification").map((m) => m.data.messageId), [101]);
});

test("an edit carries the key of the message it edits, even for an old message; the peer may come from the envelope", async () => {
  const p = await page();
  p.fixture.raise("message_edit", { message: incoming({ date: NOW - 86400, pFlags: {}, message: "fixed" }) });
  p.fixture.raise("message_edit", { peerId: 12, mid: 5, message: { _: "message", mid: 5, date: 1, fromId: 12, message: "b" } });
  p.fixture.raise("message_edit", { message: incoming({ fromId: ME, pFlags: { out: true } }) });
  await p.settle();
  assert.deepEqual(p.events("updateNotificationEdited").map((m) => [m.data.key, m.data.notification.displayBody.text]), [
    ["msg:7:11:100", "fixed"],
    ["msg:7:12:5", "b"],
  ]);
});

test("deletions and cancellations", async () => {
  const p = await page();
  p.fixture.setAccountNumber(2);
  p.fixture.raise("history_delete", { peerId: 11, msgs: new Set([4, 5]) });
  p.fixture.raise("notification_cancel", "msg_2_11_9");
  p.fixture.raise("notification_cancel", "msg_1_11_9");
  p.fixture.raise("notification_cancel", "msg_2_11");
  p.fixture.raise("notification_cancel", 42);
  await p.settle();
  assert.deepEqual(p.events("updateNotificationsDeleted").map((m) => m.data), [{ peerId: "11", authId: "7", messageIds: [4, 5] }]);
  assert.deepEqual(p.events("updateNotificationsCancelled").map((m) => m.data), [{ peerId: "11", authId: "7", messageIds: [9] }]);
  assert.deepEqual(p.logs("warn"), []);
});

test("an unexpected payload shape is warned about once per event name and skipped", async () => {
  const p = await page();
  const bad = [
    ["history_multiappend", [incoming()]],
    ["history_multiappend", { _: "updateShort" }],
    ["history_multiappend", { mid: 3 }],
    ["message_edit", incoming()],
    ["message_edit", { mid: 3, message: "text" }],
    ["history_delete", { peerId: 11, msgs: 4 }],
    ["messages_reactions", { message: incoming() }],
  ];
  for (const [name, payload] of bad) p.fixture.raise(name, payload);
  await p.settle();
  assert.deepEqual(p.logs("warn"), [
    "[INJECTION] Unexpected history_multiappend payload shape, notifications from it are skipped",
    "[INJECTION] Unexpected message_edit payload shape, notifications from it are skipped",
    "[INJECTION] Unexpected history_delete payload shape, notifications from it are skipped",
    "[INJECTION] Unexpected messages_reactions payload shape, notifications from it are skipped",
  ]);
  assert.deepEqual(p.sent, []);
  p.fixture.raise("history_multiappend", { mid: 100, date: NOW, peerId: 11, fromId: 11, pFlags: { unread: true }, message: "x" });
  await p.settle();
  assert.equal(p.events("updateNotification").length, 1, "a message without the marker but with mid and date counts");
});

test("a failing task is logged and the chain goes on, in arrival order", async () => {
  const p = await page();
  p.fixture.behave("appMessagesManager.getNotifyPeerSettings", "delay", 300);
  p.fixture.raise("history_multiappend", incoming({ mid: 1 }));
  p.fixture.raise("history_delete", { peerId: 11, msgs: [1] });
  await p.advance(100);
  assert.deepEqual(p.sent, [], "the deletion waits behind the slow message");
  await p.advance(300);
  p.fixture.behave("appMessagesManager.getNotifyPeerSettings", "reject", new Error("boom"));
  p.fixture.raise("history_multiappend", incoming({ mid: 2 }));
  await p.settle();
  p.fixture.restore("appMessagesManager.getNotifyPeerSettings");
  p.fixture.raise("history_multiappend", incoming({ mid: 3 }));
  await p.settle();
  assert.deepEqual(p.sent.map((m) => [m.event, m.data.messageId ?? m.data.messageIds]), [
    ["updateNotification", 1], ["updateNotificationsDeleted", [1]], ["updateNotification", 3],
  ]);
  assert.deepEqual(p.logs("error"), ["[INJECTION] notification handler error boom"]);
});

test("signed out when sending: messages, edits and deletions wait for nobody; cancellations and reactions still go", async () => {
  const p = await page();
  p.fixture.setMyId(0);
  p.fixture.raise("history_multiappend", incoming());
  p.fixture.raise("message_edit", { message: incoming() });
  p.fixture.raise("history_delete", { peerId: 11, msgs: [1] });
  p.fixture.raise("notification_cancel", "msg_1_11_9");
  await p.settle();
  assert.deepEqual(p.sent.map((m) => m.event), ["updateNotificationsCancelled"]);
});

function reacted(recent, extra) {
  return {
    message: {
      _: "message", mid: 50, date: NOW - 1000, peerId: -20, fromId: ME, pFlags: { out: true }, message: "mine",
      reactions: { results: [{}], recent_reactions: recent }, ...extra,
    },
  };
}

const emoji = (userId, e, date, unread = true) => ({ peer_id: { _: "peerUser", user_id: userId }, reaction: { _: "reactionEmoji", emoticon: e }, date, pFlags: { unread } });

test("reactions to my messages: keys, the unread list and fresh notifications", async () => {
  const p = await page();
  p.fixture.setCustomEmoji("555", "🦄");
  p.fixture.raise("messages_reactions", [reacted([
    emoji(11, "👍", NOW),
    emoji(12, "🔥", NOW - 100),
    emoji(ME, "❤", NOW),
    emoji(12, "👎", NOW, false),
    { peer_id: { _: "peerUser", user_id: 12 }, reaction: { _: "reactionCustomEmoji", document_id: "555" }, date: NOW, pFlags: { unread: true } },
    { peer_id: { _: "peerUser", user_id: 11 }, reaction: { _: "reactionPaid" }, date: NOW + 5, pFlags: { unread: true } },
    { peer_id: { _: "peerUser", user_id: 11 }, reaction: { _: "reactionFuture" }, date: NOW, pFlags: { unread: true } },
    { peer_id: { _: "peerUser", user_id: 11 }, reaction: { _: "reactionEmoji", emoticon: "😮" }, date: "soon", pFlags: { unread: true } },
  ])]);
  await p.settle();
  assert.deepEqual(p.events("updateUnreadReactions").map((m) => m.data), [{
    peerId: "-20", authId: "7", messageId: 50,
    notificationKeys: ["rx:7:-20:50:11:emoji:👍:" + NOW, "rx:7:-20:50:12:emoji:🔥:" + (NOW - 100),
      "rx:7:-20:50:12:custom:555:" + NOW, "rx:7:-20:50:11:paid:" + (NOW + 5)],
  }]);
  assert.deepEqual(p.events("updateNotification").map((m) => m.data), [
    { key: "rx:7:-20:50:11:emoji:👍:" + NOW, peerId: "-20", authId: "7", kind: "reaction", messageId: 50, notification: { emoji: "👍", sender: "Ann" } },
    { key: "rx:7:-20:50:12:custom:555:" + NOW, peerId: "-20", authId: "7", kind: "reaction", messageId: 50, notification: { emoji: "🦄", sender: "Bob" } },
    { key: "rx:7:-20:50:11:paid:" + (NOW + 5), peerId: "-20", authId: "7", kind: "reaction", messageId: 50, notification: { emoji: "⭐", sender: "Ann" } },
  ]);
});

test("reactions: other people's messages, all read, unreadable state, the server time offset", async () => {
  const p = await page();
  p.fixture.raise("messages_reactions", [reacted([emoji(11, "👍", NOW)], { fromId: 12, pFlags: {} })]);
  p.fixture.raise("messages_reactions", [reacted([emoji(11, "👍", NOW, false)])]);
  p.fixture.raise("messages_reactions", [reacted(undefined, { reactions: undefined, mid: 51 })]);
  p.fixture.raise("messages_reactions", [reacted(undefined, { reactions: { results: [{ count: 2 }] }, mid: 52 })]);
  await p.settle();
  assert.deepEqual(p.events("updateUnreadReactions").map((m) => [m.data.messageId, m.data.notificationKeys]), [[50, []], [51, []]]);
  assert.deepEqual(p.events("updateNotification"), []);

  const shifted = await signedInPage(ME, { setup: (f) => { setup(f); f.setServerTimeOffset(3600); } });
  shifted.fixture.raise("messages_reactions", [reacted([emoji(11, "👍", NOW + 100)])]);
  shifted.fixture.raise("messages_reactions", [reacted([emoji(12, "👍", NOW + 3600)])]);
  await shifted.settle();
  assert.equal(shifted.events("updateUnreadReactions").length, 2);
  assert.deepEqual(shifted.events("updateNotification").map((m) => m.data.notification.sender), ["Bob"]);
});

test("the server time offset: refreshed on synchronisation, a non-number ignored, an error logged", async () => {
  const p = await page();
  p.fixture.setServerTimeOffset(Number.NaN);
  p.fixture.raise("state_synchronizing", {});
  await p.settle();
  p.fixture.raise("messages_reactions", [reacted([emoji(11, "👍", NOW)])]);
  await p.settle();
  assert.equal(p.events("updateNotification").length, 1, "offset still 0");
  p.fixture.setServerTimeOffset(600);
  p.fixture.raise("state_synchronizing", {});
  await p.settle();
  p.fixture.raise("messages_reactions", [reacted([emoji(12, "👍", NOW + 10)])]);
  await p.settle();
  assert.equal(p.events("updateNotification").length, 1, "offset 600 cuts a reaction 10 s after");
  p.fixture.behave("timeManager.getServerTimeOffset", "reject", new Error("no time"));
  p.fixture.raise("state_synchronizing", {});
  await p.settle();
  assert.deepEqual(p.logs("error"), ["[INJECTION] getServerTimeOffset error no time"]);
});
