import test from "node:test";
import assert from "node:assert/strict";
import { plain, readyPage, signedInPage } from "./harness.mjs";

const ME = 7;

async function allChats(page) {
  page.request("allChats");
  await page.settle();
  return page.lastEvent("responseAllChats").data;
}

test("a Chat from a dialog: type, title, counters, online, self, draft, last message", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([
        { _: "user", id: 11, first_name: "Ann", last_name: "Lee", status: { _: "userStatusOnline" } },
        { _: "user", id: 12, first_name: "", last_name: "", sortName: "bob" },
        { _: "user", id: 13 },
        { _: "user", id: 14, deleted: true, first_name: "Gone" },
        { _: "user", id: ME, first_name: "Me", pFlags: { self: true }, status: { _: "userStatusOffline" } },
        { _: "chat", id: -20, title: "Team" },
        { _: "channel", id: -30, title: "News" },
        { _: "channel", id: -40, title: "", megagroup: true },
      ]);
      f.setLangPack({ HiddenName: "Deleted Account" });
      f.setDialogs([
        { peerId: 11, unread_count: 2, unread_mentions_count: 0, unread_reactions_count: 0, top_message: 5 },
        { peerId: 12, unread_count: 0, unread_mentions_count: 0, unread_reactions_count: 1 },
        { peerId: 13 },
        { peerId: 14 },
        { peerId: ME },
        { peerId: -20, unread_mentions_count: 3 },
        { peerId: -30 },
        { peerId: -40, threadId: 9 },
      ]);
      f.setDraft(11, "half a thought");
      f.setDraft(-40, "in the thread", 9);
      f.setMessage({ _: "message", mid: 5, date: 1700000100, peerId: 11, fromId: 11, pFlags: {}, message: "hello" });
    },
  });
  const answer = await allChats(page);
  assert.equal(answer.authId, "7");
  assert.deepEqual(answer.failedPeerIds, []);
  const chats = new Map(answer.chats.map((c) => [c.id, c]));
  assert.deepEqual(chats.get("11"), {
    messenger: "Telegram", chatType: "user", id: "11", authId: "7", title: "Ann Lee", isOnline: true, isAnyUnread: true,
    unreadCount: 2, unreadMentionsCount: 0, unreadReactionsCount: 0, isSelf: false, draft: { text: "half a thought" },
    lastMessage: {
      id: 5, date: 1700000100, sender: "Ann Lee", isForward: false, isOutgoing: false, isAction: false,
      outgoingStatus: false, displayBody: { text: "hello" },
    },
  });
  const table = [
    ["12", "user", "bob", true, false],
    ["13", "user", "User 13", false, false],
    ["14", "user", "Deleted Account", false, false],
    ["7", "user", "Me", false, true],
    ["-20", "group", "Team", true, false],
    ["-30", "channel", "News", false, false],
    ["-40", "group", "Peer -40", false, false],
  ];
  for (const [id, chatType, title, isAnyUnread, isSelf] of table) {
    const chat = chats.get(id);
    assert.ok(chat, id);
    assert.deepEqual([chat.chatType, chat.title, chat.isAnyUnread, chat.isSelf, chat.isOnline],
      [chatType, title, isAnyUnread, isSelf, false], id);
    assert.equal("lastMessage" in chat, false, id);
  }
  assert.deepEqual(chats.get("-40").draft, { text: "in the thread" });
});

test("allChats: unauthorized, an empty list, failed when every dialog fails, failed ids beside good chats", async () => {
  const out = await readyPage();
  assert.equal(await allChats(out), "unauthorized");

  const empty = await signedInPage(ME);
  assert.deepEqual(await allChats(empty), { authId: "7", chats: [], failedPeerIds: [] });

  const broken = await signedInPage(ME, { setup: (f) => f.setDialogs([{ peerId: 11 }, { peerId: 12 }]) });
  assert.equal(await allChats(broken), "failed");

  const mixed = await signedInPage(ME, {
    setup: (f) => {
      f.setPeer({ _: "user", id: 11, first_name: "Ann" });
      f.setDialogs([{ peerId: 11 }, { peerId: 12 }, { peer: { _: "peerUser", user_id: 0 } }]);
    },
  });
  const answer = await allChats(mixed);
  assert.deepEqual(answer.chats.map((c) => c.id), ["11"]);
  assert.deepEqual(answer.failedPeerIds, ["12", "0"]);

  const unreadable = await signedInPage(ME, { setup: (f) => f.behave("dialogsStorage.getFolder", "reject", new Error("db closed")) });
  assert.equal(await allChats(unreadable), "failed");
  assert.ok(unreadable.logs("error").includes("[INJECTION] getAllDialogs: failed to fetch dialogs error db closed"));
});

test("allChats reads folders 0 and 1 and answers failed when the own id changed meanwhile", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "A" }, { _: "user", id: 12, first_name: "B" }]);
      f.setDialogs([{ peerId: 11, folder_id: 0 }, { peerId: 12, folder_id: 1 }]);
    },
  });
  assert.deepEqual((await allChats(page)).chats.map((c) => c.id), ["11", "12"]);
  page.fixture.behave("dialogsStorage.getFolder", "delay", 50);
  page.request("allChats");
  await page.advance(10);
  page.fixture.setMyId(8);
  await page.advance(200);
  assert.equal(page.lastEvent("responseAllChats").data, "failed");
});

test("changed chats: only those whose JSON changed are sent; nothing when nothing changed", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "A" }, { _: "user", id: 12, first_name: "B" }]);
      f.setDialogs([{ peerId: 11, unread_count: 0 }, { peerId: 12, unread_count: 0 }]);
    },
  });
  await allChats(page);
  page.clearSent();
  page.fixture.raise("dialogs_multiupdate", new Map([[11, {}], [12, {}]]));
  await page.settle();
  assert.deepEqual(page.sent, []);
  page.fixture.setDialog({ peerId: 12, unread_count: 4 });
  page.fixture.raise("dialogs_multiupdate", new Map([[11, {}], [12, {}]]));
  await page.settle();
  assert.deepEqual(page.events("updateChats").map((m) => m.data.map((c) => [c.id, c.unreadCount])), [[["12", 4]]]);
  for (const event of ["dialog_unread", "dialog_draft"]) {
    page.clearSent();
    page.fixture.raise(event, { peerId: 12 });
    await page.settle();
    assert.deepEqual(page.sent, [], `${event} of an unchanged chat`);
  }
  page.fixture.setDraft(11, "draft");
  page.fixture.raise("dialog_draft", { peerId: 11 });
  await page.settle();
  assert.deepEqual(page.lastEvent("updateChats").data[0].draft, { text: "draft" });
});

test("removals are batched for 300 ms and only a definite no removes; a forum that lost a topic stays", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "A" }, { _: "channel", id: -50, title: "Forum", megagroup: true },
        { _: "user", id: 12, first_name: "C" }]);
      f.setDialogs([{ peerId: 11 }, { peerId: -50 }, { peerId: 12 }]);
    },
  });
  await allChats(page);
  page.clearSent();
  page.fixture.removeDialog(11);
  page.fixture.raise("dialog_drop", { peerId: 11 });
  await page.advance(100);
  page.fixture.raise("peer_deleted", -50);
  page.fixture.raise("dialog_migrate", { migrateFrom: 12, migrateTo: -60 });
  await page.advance(199);
  assert.deepEqual(page.sent, []);
  page.fixture.behave("appMessagesManager.getDialogOnly", "delay", 0);
  await page.advance(1);
  await page.settle();
  assert.deepEqual(page.events("updateChatsRemoved").map((m) => m.data), [{ authId: "7", peerIds: ["11"] }]);
  assert.equal(page.fixture.calls("appMessagesManager.getDialogOnly") >= 3, true);
});

test("a failed check keeps the chat; a chat removed while a build ran is not sent", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "A" }]);
      f.setDialogs([{ peerId: 11 }]);
    },
  });
  await allChats(page);
  page.clearSent();
  page.fixture.behave("appMessagesManager.getDialogOnly", "reject", new Error("offline"));
  page.fixture.behave("appMessagesManager.reloadConversation", "reject", new Error("offline"));
  page.fixture.raise("dialog_drop", { peerId: 11 });
  await page.advance(300);
  assert.deepEqual(page.events("updateChatsRemoved"), []);
  assert.ok(page.logs("error").includes("[INJECTION] hasDialog error offline"));

  page.fixture.restore("appMessagesManager.getDialogOnly");
  page.fixture.restore("appMessagesManager.reloadConversation");
  page.fixture.setDialog({ peerId: 11, unread_count: 9 });
  page.fixture.behave("appPeersManager.getPeer", "delay", 500);
  page.fixture.raise("dialog_unread", { peerId: 11 });
  await page.advance(10);
  page.fixture.removeDialog(11);
  page.fixture.raise("dialog_drop", { peerId: 11 });
  page.fixture.restore("appPeersManager.getPeer");
  await page.advance(300);
  assert.deepEqual(page.events("updateChatsRemoved").map((m) => m.data.peerIds), [["11"]]);
  await page.advance(500);
  assert.deepEqual(page.events("updateChats"), []);
});

test("typing is sent when the names change, not repeated for the same names", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => f.setPeers([{ _: "user", id: 11, first_name: "Ann" }, { _: "user", id: 12, first_name: "Bob" }]),
  });
  const raises = [
    [{ peerId: -20, typings: [{ userId: 11 }] }, { peerId: "-20", users: ["Ann"] }],
    [{ peerId: -20, typings: [{ userId: 11 }] }, null],
    [{ peerId: -20, typings: [{ userId: 11 }, { userId: 12 }] }, { peerId: "-20", users: ["Ann", "Bob"] }],
    [{ peerId: -21, typings: [{ userId: 11 }, { userId: 12 }] }, { peerId: "-21", users: ["Ann", "Bob"] }],
    [{ peerId: -20, typings: [] }, { peerId: "-20", users: [] }],
    [{ peerId: -20, typings: [] }, null],
  ];
  for (const [payload, expected] of raises) {
    page.clearSent();
    page.fixture.raise("peer_typings", payload);
    await page.settle();
    assert.deepEqual(page.sent.map((m) => m.data), expected ? [expected] : [], JSON.stringify(payload));
  }
});

test("online state of known chats only, sent on change", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "Ann", status: { _: "userStatusOnline" } }, { _: "user", id: 12, first_name: "Bob" }]);
      f.setDialogs([{ peerId: 11 }]);
    },
  });
  await allChats(page);
  page.clearSent();
  page.fixture.raise("user_update", 12);
  page.fixture.raise("user_update", 11);
  await page.settle();
  page.fixture.raise("user_update", 11);
  await page.settle();
  page.fixture.setPeer({ _: "user", id: 11, first_name: "Ann", status: { _: "userStatusOffline" } });
  page.fixture.raise("user_update", 11);
  await page.settle();
  assert.deepEqual(page.events("updateUserStatus").map((m) => m.data), [
    { peerId: "11", isOnline: true },
    { peerId: "11", isOnline: false },
  ]);
});

test("avatar_update reports the peer's avatar", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeer({ _: "user", id: 12, first_name: "Bob", photo: { photo_id: "p", dc_id: 4 } });
      f.setPhoto("p", [1, 2, 3], "image/png");
    },
  });
  page.fixture.raise("avatar_update", { peerId: 12 });
  await page.settle();
  page.fixture.raise("avatar_update", { peerId: 13 });
  await page.settle();
  assert.deepEqual(page.events("updateAvatar").map((m) => m.data), [
    { peerId: 12, payload: { avatarUrl: "data:image/png;base64,AQID" } },
    { peerId: 13, payload: "noChat" },
  ]);
});

test("connection: counted connections by the base data centre, forced answers, changes only, online when the check hangs", async () => {
  const NET = (name, status, isFileNetworker = false) => ({ name, status, isFileNetworker });
  const cases = [
    ["no statuses", {}, 0, false],
    ["base DC connected", { "NET-2": NET("NET-2", 0), "NET-4": NET("NET-4", 1) }, 2, true],
    ["base DC not connected", { "NET-2": NET("NET-2", 1), "NET-4": NET("NET-4", 0) }, 2, false],
    ["no base DC, any non-file connection", { "NET-4": NET("NET-4", 0) }, 0, true],
    ["no base DC, only a file connection", { "FILE-4": NET("FILE-4", 0, true), "NET-4": NET("NET-4", 2) }, 0, false],
  ];
  for (const [name, statuses, dc, online] of cases) {
    const page = await signedInPage(ME, { setup: (f) => f.setConnection(statuses, dc) });
    page.request("connection");
    await page.settle();
    assert.deepEqual(page.events("updateConnection").map((m) => m.data), [{ online }], name);
  }

  const page = await signedInPage(ME, { setup: (f) => f.setConnection({ "NET-2": NET("NET-2", 0) }, 2) });
  page.request("connection");
  page.request("connection");
  await page.settle();
  page.fixture.raise("connection_status_change", NET("NET-2", 0));
  await page.settle();
  assert.equal(page.events("updateConnection").length, 2, "forced twice, the unchanged change is quiet");
  page.fixture.setConnection({ "NET-2": NET("NET-2", 1) }, 2);
  page.fixture.raise("connection_status_change", NET("FILE-2", 1, true));
  await page.settle();
  assert.equal(page.events("updateConnection").length, 2, "a file connection is not looked at");
  page.fixture.raise("connection_status_change", NET("NET-2", 1));
  await page.settle();
  assert.deepEqual(page.lastEvent("updateConnection").data, { online: false });

  page.fixture.behave("rootScope.getConnectionStatus", "hang");
  page.fixture.raise("connection_status_change", NET("NET-2", 1));
  await page.advance(1999);
  assert.equal(page.events("updateConnection").length, 3);
  await page.advance(1);
  assert.deepEqual(page.lastEvent("updateConnection").data, { online: true });
  assert.ok(page.logs("warn").some((l) => l.startsWith("[INJECTION] Failed to get connection status, assuming online:")));
});

test("the chat view: peer_changed and tab_changing select chats, subscribed after sign-in", async () => {
  const page = await readyPage();
  page.fixture.signIn(ME);
  await page.advance(100);
  page.fixture.raiseChatView("peer_changed", -20);
  page.fixture.raiseChatView("tab_changing", 1);
  page.fixture.raiseChatView("tab_changing", 0);
  page.fixture.raise("user_auth", { id: ME });
  await page.advance(200);
  page.fixture.raiseChatView("peer_changed", 11);
  assert.deepEqual(page.events("updateSelectChat").map((m) => m.data), [{ id: "-20" }, {}, { id: "11" }]);
  assert.deepEqual(page.events("updateMe").map((m) => m.data), [{ userId: "7" }, { userId: "7" }]);
  assert.equal(page.events("updateSignedIn").length, 2);
  page.fixture.signOut();
  assert.equal(plain(page.events("updateSignedOut").length), 1);
});

test("2,000 generated dialogs come back in one answer", async () => {
  const page = await signedInPage(ME, {
    setup: (f, p) => p.generators.load(f, p.generators.dialogs(2000, ME)),
  });
  const answer = await allChats(page);
  assert.equal(answer.chats.length, 2000);
  assert.deepEqual(answer.failedPeerIds, []);
  page.clearSent();
  const all = new Map([...page.fixture.state.dialogs.keys()].map((k) => [k, {}]));
  page.fixture.raise("dialogs_multiupdate", all);
  await page.settle();
  assert.deepEqual(page.sent, [], "2,000 unchanged dialogs send nothing");
});

test("failing look-ups are logged and count as not found", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "A" }]);
      f.setDialogs([{ peerId: 11 }]);
    },
  });
  await allChats(page);
  page.clearSent();
  const cases = [
    ["appPeersManager.getPeer", "[INJECTION] getPeer error peer gone", "chats", { ids: ["11"] }, { foundChats: {}, notFoundChats: ["11"] }],
    ["appMessagesManager.getDialogOnly", "[INJECTION] getDialog error dialog gone", "chats", { ids: ["11"] }, { foundChats: {}, notFoundChats: ["11"] }],
  ];
  for (const [path, line, request, args, answer] of cases) {
    page.fixture.behave(path, "reject", new Error(line.split(" ").slice(-2).join(" ")));
    page.request(request, args);
    await page.settle();
    assert.deepEqual(page.lastEvent("responseChats").data, answer, path);
    assert.ok(page.logs("error").includes(line), line);
    page.fixture.restore(path);
  }
  page.fixture.behave("appDraftsManager.getDraft", "reject", new Error("drafts locked"));
  page.fixture.setDialog({ peerId: 11, unread_count: 1 });
  page.fixture.raise("dialog_unread", { peerId: 11 });
  await page.settle();
  assert.ok(page.logs("error").includes("[INJECTION] dialog_unread update error drafts locked"));
  page.fixture.restore("appDraftsManager.getDraft");
  page.fixture.removeManager("appDraftsManager");
  page.fixture.raise("dialog_unread", { peerId: 11 });
  await page.settle();
  assert.deepEqual(page.lastEvent("updateChats").data.map((c) => c.unreadCount), [1], "a missing manager only skips the draft");
});
