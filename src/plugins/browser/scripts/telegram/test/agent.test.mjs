import test from "node:test";
import assert from "node:assert/strict";
import { plain, readyPage, signedInPage } from "./harness.mjs";

const ME = 7;
const BASE = 1700000000;
const ref = (chatId, title = "", authId = "7") => ({ authId, chatId, title });

function b64(value) {
  return Buffer.from(JSON.stringify(value), "utf8").toString("base64");
}

function unb64(text) {
  return JSON.parse(Buffer.from(text, "base64").toString("utf8"));
}

async function ask(page, name, args) {
  page.clearSent();
  page.request(name, args);
  await page.settle();
  const answers = page.events("agentResponse");
  assert.ok(answers.length <= 1, "one answer per request");
  return answers[0]?.data;
}

function chatsSetup(f) {
  f.setPeers([
    { _: "user", id: 11, first_name: "bertha" },
    { _: "user", id: 12, first_name: "Anna" },
    { _: "chat", id: -20, title: "Çafé" },
    { _: "chat", id: -21, title: "zeta" },
  ]);
  f.setDialogs([
    { peerId: 11, unread_count: 0, top_message: 1 },
    { peerId: 12, unread_count: 1, top_message: 2 },
    { peerId: -20, unread_mentions_count: 1, top_message: 3 },
    { peerId: -21, unread_count: 0 },
  ]);
  f.setMessage({ _: "message", mid: 1, date: BASE + 30, peerId: 11, fromId: 11, message: "a" });
  f.setMessage({ _: "message", mid: 2, date: BASE + 10, peerId: 12, fromId: 12, message: "b" });
  f.setMessage({ _: "message", mid: 3, date: BASE + 20, peerId: -20, fromId: 11, message: "c" });
}

test("the common steps: no request id, not authorised, filtering by account", async () => {
  const out = await readyPage();
  assert.deepEqual(await ask(out, "agentListChats", { requestId: "r1", chats: [] }),
    { requestId: "r1", status: "error", data: null, error: "Telegram is not authorized" });
  assert.ok(out.logs("error").includes("[INJECTION] agent request failed Telegram is not authorized"));

  const page = await signedInPage(ME, { setup: chatsSetup });
  for (const args of [{ chats: [ref("11")] }, { requestId: "", chats: [] }, { requestId: 5, chats: [] }]) {
    assert.equal(await ask(page, "agentListChats", args), undefined, JSON.stringify(args));
  }
  const foreign = [ref("11", "", "8"), ref("", "x"), { authId: 7, chatId: "11" }, { authId: "7", chatId: 11 }, null, "11"];
  assert.deepEqual(await ask(page, "agentListChats", { requestId: "r2", chats: foreign }),
    { requestId: "r2", status: "ok", data: { chats: [], total: 0 } });
  assert.deepEqual(await ask(page, "agentChatMessages", { requestId: "r3", chat: ref("11", "", "8"), since: 0, cursor: null }),
    { requestId: "r3", status: "error", data: null, error: "Chat is not available in the active context" });
  assert.deepEqual(await ask(page, "agentChatMessages", { requestId: "r4", chat: ref("99"), since: 0, cursor: null }),
    { requestId: "r4", status: "error", data: null, error: "Telegram chat was not found" });
});

test("agentListChats: summaries in locale order of titles; agentListUnreadChats: unread, newest first", async () => {
  const page = await signedInPage(ME, { setup: chatsSetup });
  const refs = [ref("11"), ref("12"), ref("-20"), ref("-21"), ref("11"), ref("404")];
  const listed = await ask(page, "agentListChats", { requestId: "a", chats: refs });
  assert.equal(listed.status, "ok");
  assert.deepEqual(listed.data.chats.map((c) => c.title), ["Anna", "bertha", "Çafé", "zeta"]);
  assert.equal(listed.data.total, 4);
  assert.deepEqual(listed.data.chats[0], {
    messenger: "Telegram", chatType: "user", id: "12", title: "Anna", unreadCount: 1, unreadMentionsCount: 0, unreadReactionsCount: 0,
  });
  const unread = await ask(page, "agentListUnreadChats", { requestId: "b", chats: refs });
  assert.deepEqual(unread.data.chats.map((c) => c.id), ["-20", "12"]);
  assert.equal(unread.data.total, 2);
  assert.deepEqual(unread.data.chats[1].lastMessage, {
    id: 2, date: "2023-11-14T22:13:30.000Z", sender: "Anna", isForward: false, isOutgoing: false, isAction: false,
    outgoingStatus: false, displayBody: { text: "b" }, dateParts: { year: 2023, month: 11, day: 14 },
  });
});

function longChat(n) {
  return (f, p) => {
    f.setPeer({ _: "user", id: 11, first_name: "Ann" });
    f.setDialog({ peerId: 11, top_message: n });
    f.setMessages(11, p.generators.chatHistory(11, n));
  };
}

test("agentChatMessages names each message's own sender, an unknown one by its id", async () => {
  const senders = [11, ME, 11, 404, ME, 404, 11];
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeer({ _: "user", id: 11, first_name: "Ann", last_name: "Lee" });
      f.setDialog({ peerId: 11, top_message: senders.length });
      senders.forEach((fromId, i) => f.setMessage({ _: "message", mid: i + 1, date: BASE + i, peerId: 11, fromId, message: `m${i}` }));
    },
  });
  for (const round of [1, 2]) {
    const answer = await ask(page, "agentChatMessages", { requestId: `s${round}`, chat: ref("11"), since: 0, cursor: null });
    assert.equal(answer.status, "ok");
    assert.deepEqual(answer.data.messages.map((m) => [m.id, m.sender, m.isOutgoing]),
      [[7, "Ann Lee", false], [6, "404", false], [5, "Me", true], [4, "404", false], [3, "Ann Lee", false], [2, "Me", true], [1, "Ann Lee", false]]);
  }
});

test("agentChatMessages pages 200 at a time with a cursor that keeps the start time", async () => {
  const page = await signedInPage(ME, { setup: longChat(5000) });
  const since = BASE + 60 * 4500;
  const first = await ask(page, "agentChatMessages", { requestId: "m", chat: ref("11"), since, cursor: null });
  assert.equal(first.status, "ok");
  const d = first.data;
  assert.equal(d.messageCount, 200);
  assert.equal(d.messages.length, 200);
  assert.deepEqual([d.messages[0].id, d.messages[199].id], [5000, 4801]);
  assert.equal(d.hasMore, true);
  assert.equal(d.since, new Date(since * 1000).toISOString());
  assert.deepEqual(unb64(d.nextCursor), { beforeId: 4801, since });
  assert.deepEqual(d.chat, { messenger: "Telegram", chatType: "user", id: "11", title: "Ann", unreadCount: 0, unreadMentionsCount: 0, unreadReactionsCount: 0 });

  const second = (await ask(page, "agentChatMessages", { requestId: "n", chat: ref("11"), since: 0, cursor: d.nextCursor })).data;
  assert.deepEqual([second.messages[0].id, second.messages[199].id], [4800, 4601]);
  assert.equal(second.since, d.since, "the cursor's start time wins over the request's");
  const third = (await ask(page, "agentChatMessages", { requestId: "o", chat: ref("11"), since: 0, cursor: second.nextCursor })).data;
  assert.deepEqual([third.messageCount, third.hasMore, third.nextCursor], [101, false, null]);
  assert.equal(third.messages[100].id, 4500, "a message dated exactly at the start time is kept");
  const asked = page.fixture.calls("appMessagesManager.getHistory");
  assert.equal(asked, 3);
});

test("message dates are written as toISOString writes them, with their UTC day", async () => {
  const dates = [
    0, 59, 86399, 86400, 951782400, 951868799, 951868800, 1700000000, 4107542399, 4107542400,
    253402300799, 253402300800, 8.64e12, 1.5, 1700000000.25,
  ];
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeer({ _: "user", id: 11, first_name: "Ann" });
      f.setDialog({ peerId: 11, top_message: dates.length });
      dates.forEach((date, i) => f.setMessage({ _: "message", mid: i + 1, date, peerId: 11, fromId: 11, message: "m" }));
    },
  });
  const d = (await ask(page, "agentChatMessages", { requestId: "d", chat: ref("11"), since: 0, cursor: null })).data;
  assert.equal(d.messages.length, dates.length);
  assert.equal(d.since, "1970-01-01T00:00:00.000Z");
  for (const message of d.messages) {
    const seconds = dates[message.id - 1];
    const want = new Date(seconds * 1000);
    assert.equal(message.date, want.toISOString(), String(seconds));
    assert.deepEqual(plain(message.dateParts), { year: want.getUTCFullYear(), month: want.getUTCMonth() + 1, day: want.getUTCDate() }, String(seconds));
  }
});

test("agentChatMessages: exactly 200 ids is the last page; 201 asked and 200 taken means more", async () => {
  const cases = [[200, false], [201, true], [150, false]];
  for (const [n, more] of cases) {
    const page = await signedInPage(ME, { setup: longChat(n) });
    const d = (await ask(page, "agentChatMessages", { requestId: "x", chat: ref("11"), since: 0, cursor: null })).data;
    assert.deepEqual(plain(page.fixture.lastArgs("appMessagesManager.getHistory")), [{ peerId: 11, offsetId: 0, limit: 201 }]);
    assert.deepEqual([d.messageCount, d.hasMore, d.nextCursor === null], [Math.min(n, 200), more, !more], String(n));
  }
});

test("agentChatMessages start times and cursors", async () => {
  const page = await signedInPage(ME, { setup: longChat(10) });
  const cases = [
    ["since -1", { since: -1, cursor: null }, "Invalid Telegram history start time"],
    ["since a text", { since: "5", cursor: null }, "Invalid Telegram history start time"],
    ["since null", { since: null, cursor: null }, "Invalid Telegram history start time"],
    ["cursor since NaN", { since: 0, cursor: b64({ since: "NaN" }) }, "Invalid Telegram history start time"],
    ["cursor not Base64", { since: 0, cursor: "not base64!" }, "Invalid Telegram pagination cursor"],
    ["cursor Base64 of no JSON", { since: 0, cursor: Buffer.from("{oops").toString("base64") }, "Invalid Telegram pagination cursor"],
    ["cursor Base64 of invalid UTF-8", { since: 0, cursor: Buffer.from([0xff, 0xfe]).toString("base64") }, "Invalid Telegram pagination cursor"],
    ["cursor of []", { since: 0, cursor: b64([]) }, null],
    ["cursor of 3", { since: 0, cursor: b64(3) }, null],
    ["empty cursor", { since: 0, cursor: "" }, null],
  ];
  for (const [name, args, error] of cases) {
    const answer = await ask(page, "agentChatMessages", { requestId: "c", chat: ref("11"), ...args });
    if (error) assert.deepEqual(answer, { requestId: "c", status: "error", data: null, error }, name);
    else assert.deepEqual([answer.status, answer.data.messageCount], ["ok", 10], name);
  }
});

function unreadSetup(f) {
  f.setPeers([{ _: "user", id: 11, first_name: "Ann" }, { _: "user", id: 12, first_name: "Bob" }, { _: "chat", id: -20, title: "Team" }]);
  f.setDialogs([
    { peerId: 11, unread_count: 2, read_inbox_max_id: 3, top_message: 5 },
    { peerId: 12, unread_count: 1, read_inbox_max_id: 1, top_message: 2 },
    { peerId: -20, unread_count: 0, unread_mentions_count: 1, read_inbox_max_id: 9, top_message: 9 },
  ]);
  const m = (peerId, mid, date, extra) => f.setMessage({ _: "message", mid, date, peerId, fromId: peerId, message: `${peerId}/${mid}`, ...extra });
  m(11, 3, BASE + 1);
  m(11, 4, BASE + 50, { fromId: ME, pFlags: { out: true } });
  m(11, 5, BASE + 50);
  m(12, 1, BASE);
  m(12, 2, BASE + 50);
  m(-20, 7, BASE + 40, { fromId: 11, pFlags: { mentioned: true } });
  m(-20, 9, BASE + 60, { fromId: 12 });
  f.setMentions(-20, [7]);
  f.setMentions(11, [5]);
  f.setDialog({ peerId: 11, unread_count: 2, unread_mentions_count: 1, read_inbox_max_id: 3, top_message: 5 });
}

test("agentUnreadMessages: unread incoming and mentions, ordered by date, chat id, then id", async () => {
  const page = await signedInPage(ME, { setup: unreadSetup });
  const answer = await ask(page, "agentUnreadMessages", { requestId: "u", chats: [ref("11"), ref("12"), ref("-20")], cursor: null });
  assert.equal(answer.status, "ok");
  const d = answer.data;
  assert.deepEqual(d.unreadChats.map((c) => c.id), ["-20", "11", "12"]);
  // Chat 11's message 5 is both unread and a mention: it is there once.
  assert.deepEqual(d.chats.map((g) => [g.chat.id, g.messages.map((m) => m.id)]), [["11", [5]], ["12", [2]], ["-20", [7]]]);
  assert.equal(d.totalMessages, 3);
  assert.deepEqual([d.hasMore, d.nextCursor], [false, null]);
  assert.equal(d.chats[2].messages[0].date, new Date((BASE + 40) * 1000).toISOString());
});

test("agentUnreadMessages pages by 200 and resumes after the last pair; a wrong 'before' fails", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "Ann" }, { _: "user", id: 12, first_name: "Bob" }]);
      f.setDialogs([
        { peerId: 11, unread_count: 150, read_inbox_max_id: 0, top_message: 150 },
        { peerId: 12, unread_count: 150, read_inbox_max_id: 0, top_message: 150 },
      ]);
      for (const peerId of [11, 12]) {
        for (let mid = 1; mid <= 150; mid += 1) {
          f.setMessage({ _: "message", mid, date: BASE + Math.floor(mid / 2), peerId, fromId: peerId, message: "m" });
        }
      }
    },
  });
  const refs = [ref("11"), ref("12")];
  const first = (await ask(page, "agentUnreadMessages", { requestId: "p", chats: refs, cursor: null })).data;
  assert.equal(first.totalMessages, 300);
  assert.equal(first.hasMore, true);
  const pairs = first.chats.flatMap((g) => g.messages.map((m) => [g.chat.id, m.id]));
  assert.equal(pairs.length, 200);
  // Dates tie for ids 2k and 2k+1 in both chats: chat "11" first, then the
  // higher id; the 200th pair is chat 11's message 50.
  assert.deepEqual(first.chats.map((g) => [g.chat.id, g.messages.length, g.messages[0].id, g.messages.at(-1).id]),
    [["11", 101, 150, 50], ["12", 99, 150, 52]]);
  const cursor = unb64(first.nextCursor);
  assert.deepEqual(cursor, { before: { chatId: "11", date: BASE + 25, id: 50 } });
  const second = (await ask(page, "agentUnreadMessages", { requestId: "q", chats: refs, cursor: first.nextCursor })).data;
  const rest = second.chats.flatMap((g) => g.messages.map((m) => [g.chat.id, m.id]));
  assert.equal(rest.length, 100);
  assert.deepEqual([second.hasMore, second.nextCursor], [false, null]);
  const all = new Set([...pairs, ...rest].map((p) => p.join("/")));
  assert.equal(all.size, 300, "no pair twice, none lost");

  for (const before of [null, "x", { chatId: 11, date: 1, id: 1 }, { chatId: "11", date: "1", id: 1 }, { chatId: "11", date: 1 }]) {
    const answer = await ask(page, "agentUnreadMessages", { requestId: "w", chats: refs, cursor: b64({ before }) });
    assert.deepEqual(answer, { requestId: "w", status: "error", data: null, error: "Invalid Telegram pagination cursor" }, JSON.stringify(before));
  }
  const none = await ask(page, "agentUnreadMessages", { requestId: "v", chats: refs, cursor: b64({ other: 1 }) });
  assert.equal(none.data.chats.flatMap((g) => g.messages).length, 200, "an object without 'before' starts at the top");
});

test("equal dates order by chat id, then message id descending", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeers([{ _: "user", id: 11, first_name: "A" }, { _: "user", id: 12, first_name: "B" }]);
      f.setDialogs([
        { peerId: 12, unread_count: 2, read_inbox_max_id: 0, top_message: 2 },
        { peerId: 11, unread_count: 2, read_inbox_max_id: 0, top_message: 2 },
      ]);
      for (const peerId of [11, 12]) for (const mid of [1, 2]) f.setMessage({ _: "message", mid, date: BASE, peerId, fromId: peerId, message: "m" });
    },
  });
  const d = (await ask(page, "agentUnreadMessages", { requestId: "e", chats: [ref("12"), ref("11")], cursor: null })).data;
  assert.deepEqual(d.chats.map((g) => [g.chat.id, g.messages.map((m) => m.id)]), [["11", [2, 1]], ["12", [2, 1]]]);
});

test("10,000 chat references: the page builds each allowed chat once and answers", async () => {
  const page = await signedInPage(ME, { setup: unreadSetup });
  const refs = [];
  for (let i = 0; i < 10000; i += 1) refs.push(i % 2 ? ref(String(1000 + i)) : ref("11", "", "8"));
  refs.push(ref("11"));
  const answer = await ask(page, "agentUnreadMessages", { requestId: "big", chats: refs, cursor: null });
  assert.equal(answer.status, "ok");
  assert.deepEqual(answer.data.unreadChats.map((c) => c.id), ["11"]);
  assert.equal(page.fixture.calls("appMessagesManager.getDialogOnly") <= 5001, true);
});

test("a chat whose unread ids span more than 1,000 reads only its newest 1,000", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.setPeer({ _: "channel", id: -30, title: "Busy" });
      f.setDialog({ peerId: -30, unread_count: 3, read_inbox_max_id: 10, top_message: 5000010 });
      for (const mid of [9, 11, 4000000, 5000010]) f.setMessage({ _: "message", mid, date: BASE + mid / 1000, peerId: -30, fromId: 12, message: "m" });
    },
  });
  page.fixture.setPeer({ _: "user", id: 12, first_name: "Bob" });
  const d = (await ask(page, "agentUnreadMessages", { requestId: "g", chats: [ref("-30")], cursor: null })).data;
  assert.deepEqual(d.chats.map((g) => g.messages.map((m) => m.id)), [[5000010, 4000000, 11]]);
  assert.deepEqual(plain(page.fixture.lastArgs("appMessagesManager.getHistory")), [{ peerId: -30, offsetId: 0, limit: 1000 }]);
  const small = await signedInPage(ME, { setup: unreadSetup });
  await ask(small, "agentUnreadMessages", { requestId: "h", chats: [ref("12")], cursor: null });
  assert.deepEqual(plain(small.fixture.lastArgs("appMessagesManager.getHistory")), [{ peerId: 12, offsetId: 1, addOffset: -2, limit: 2 }]);
});
