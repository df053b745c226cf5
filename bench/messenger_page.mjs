// The page half of bench_messenger_page: the messenger page script with the
// fixture web app in Debian's Chromium. Every time is taken in the page
// (performance.now()), from the request to the bridge's send of the answer,
// against the fixture's own reads of what the answer is made of plus
// JSON.stringify: for a chat list the dialog, its peer, the peer's kind, the
// draft and the top message; for a page of messages the history and its
// messages. Short requests run REPEAT times in a row per sample.
//
//   node messenger_page.mjs <joined page script>
//
// Prints one JSON object: the medians in ms, the bytes an unchanged update
// sent, and the page's heap after the first and the last list reload.
import fs from "node:fs";
import { installedSource, loadPuppeteer, withBrowser } from "../src/plugins/browser/scripts/telegram/test/chromium_page.mjs";

const [scriptPath] = process.argv.slice(2);
const pageScript = fs.readFileSync(scriptPath, "utf8");
const puppeteer = loadPuppeteer();
if (!puppeteer) {
  console.log(JSON.stringify({ error: "puppeteer-core is not installed (npm ci in tests/frontend)" }));
  process.exit(1);
}
const guard = setTimeout(() => {
  console.log(JSON.stringify({ error: "timed out" }));
  process.exit(1);
}, 240000);

// The first rounds warm the page's compiler up for both sides and are not counted.
const WARM_UP = 5;
const ROUNDS = 9;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

// The engine's entry records in the page what the bridge sends, and tells a
// waiting request at once.
const RECORDER = `window.__benchSent = [];
window.__benchHeard = null;
window.__bcBridge = (text) => {
  const sent = { at: performance.now(), bytes: text.length, text };
  window.__benchSent.push(sent);
  if (window.__benchHeard) window.__benchHeard(sent);
};`;

const REPEAT = 20;

// In the page: `repeat` requests one after another, each waited for until
// the bridge sent `event`; the mean time of one. The wait is the recorder's
// word, not a timer loop: a poll's timer tasks would run between the
// request's own steps and be counted as its time (the raw reads, awaited
// directly, have none).
async function timedRequest(page, requestName, args, event, repeat = 1) {
  return page.evaluate(async (requestName, args, event, repeat) => {
    let total = 0;
    for (let i = 0; i < repeat; i += 1) {
      window.__benchSent.length = 0;
      const heard = new Promise((resolve) => {
        window.__benchHeard = (sent) => { if (sent.text.includes(`"event":"${event}"`)) resolve(sent); };
      });
      const start = performance.now();
      globalThis.guardedRequest({ requestName, args, ensureBridge: true });
      const hit = await heard;
      window.__benchHeard = null;
      total += hit.at - start;
    }
    return total / repeat;
  }, requestName, args, event, repeat);
}

async function heapUsed(session) {
  await session.send("HeapProfiler.collectGarbage");
  return (await session.send("Runtime.getHeapUsage")).usedSize;
}

const result = await withBrowser(puppeteer, async (browser, origin) => {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(RECORDER + "\n" + installedSource("telegram", pageScript));
  await page.goto(`${origin}/index.html?delay=0&signedIn=7&dialogs=2000`);
  await page.waitForFunction(() => window.__telegramChatProbeInstalled === true);
  await page.evaluate(() => {
    const g = window.__fixtureGenerators;
    window.__fixture.setPeer({ _: "user", id: 42, first_name: "Long", last_name: "Chat" });
    window.__fixture.setDialog({ peerId: 42, folder_id: 0, top_message: 5000, read_inbox_max_id: 5000 });
    window.__fixture.setMessages(42, g.chatHistory(42, 5000));
  });

  const allChats = [];
  const allChatsRaw = [];
  const agent = [];
  const agentRaw = [];
  for (let round = 0; round < WARM_UP + ROUNDS; round += 1) {
    if (round === WARM_UP) for (const list of [allChats, allChatsRaw, agent, agentRaw]) list.length = 0;
    allChats.push(await timedRequest(page, "allChats", {}, "responseAllChats"));
    allChatsRaw.push(await page.evaluate(async () => {
      const m = window.rootScope.managers;
      const start = performance.now();
      const dialogs = [...await m.dialogsStorage.getFolder(0), ...await m.dialogsStorage.getFolder(1)];
      const rows = await Promise.all(dialogs.map(async (d) => ({
        dialog: d,
        peer: await m.appPeersManager.getPeer(d.peerId),
        channel: await m.appPeersManager.isChannel(d.peerId),
        group: await m.appPeersManager.isAnyGroup(d.peerId),
        draft: await m.appDraftsManager.getDraft(d.peerId),
        top: await m.appMessagesManager.getMessageByPeer(d.peerId, d.top_message),
      })));
      JSON.stringify({ rows });
      return performance.now() - start;
    }));
    agent.push(await timedRequest(page, "agentChatMessages",
      { requestId: "bench", chat: { authId: "7", chatId: "42", title: "" }, since: 0, cursor: null }, "agentResponse", REPEAT));
    agentRaw.push(await page.evaluate(async (repeat) => {
      const m = window.rootScope.managers.appMessagesManager;
      const start = performance.now();
      for (let i = 0; i < repeat; i += 1) {
        const { history } = await m.getHistory({ peerId: 42, offsetId: 0, limit: 201 });
        const messages = await Promise.all(history.map((id) => m.getMessageByPeer(42, id)));
        JSON.stringify(messages);
      }
      return (performance.now() - start) / repeat;
    }, REPEAT));
  }

  const unchangedBytes = await page.evaluate(async () => {
    window.__benchSent.length = 0;
    const keys = new Map([...window.__fixture.state.dialogs.keys()].map((k) => [k, {}]));
    window.__fixture.raise("dialogs_multiupdate", keys);
    await new Promise((r) => setTimeout(r, 2000));
    return window.__benchSent.reduce((sum, m) => sum + m.bytes, 0);
  });

  const session = await page.createCDPSession();
  const reload = () => timedRequest(page, "allChats", {}, "responseAllChats");
  await reload();
  const heapAfterFirst = await heapUsed(session);
  for (let i = 0; i < 10000; i += 1) {
    await page.evaluate((i) => {
      const f = window.__fixture;
      f.raise("peer_typings", { peerId: 1000 + (i % 50) * 3, typings: i % 2 ? [{ userId: 1000 }] : [] });
      f.raise("user_update", 1000 + (i % 50) * 3);
      window.__benchSent.length = 0;
    }, i).catch(() => {});
    if (i % 1000 === 999) await reload();
  }
  const heapAfterLast = await heapUsed(session);
  return {
    all_chats_ms: median(allChats),
    all_chats_raw_ms: median(allChatsRaw),
    agent_messages_ms: median(agent),
    agent_messages_raw_ms: median(agentRaw),
    unchanged_update_bytes: unchangedBytes,
    heap_after_first_reload: heapAfterFirst,
    heap_after_last_reload: heapAfterLast,
  };
});
clearTimeout(guard);
console.log(JSON.stringify(result));
