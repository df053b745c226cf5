import test from "node:test";
import assert from "node:assert/strict";
import { createPage, joinedHere, PAGE_SCRIPT, readyPage } from "./harness.mjs";

test("attaches once the web app is up: ready, the probe flag, the hidden chat list", async () => {
  const page = createPage({ fixture: { delayMs: 1200 } });
  page.runPageScript();
  page.loadWebApp();
  await page.advance(1000);
  assert.equal(page.events("ready").length, 0);
  await page.advance(500);
  assert.deepEqual(page.sent.map((m) => m.event), ["ready"]);
  assert.equal(page.sent[0].text, '{"channel":"telegram","payload":{"event":"ready"}}');
  assert.ok(page.logs("log").includes("[INJECTION] Telegram injection procceeded"));
  assert.equal(page.context.__telegramChatProbeInstalled, true);
  assert.equal(page.head.length, 1);
  assert.equal(page.head[0].id, "__messenger-sidebar-hide");
  assert.equal(page.head[0].textContent, "#column-left, .back-unread-badge { display: none !important; }");
});

test("the three page globals are read-only, not enumerable and not configurable", async () => {
  const page = await readyPage();
  for (const name of ["guardedRequest", "__telegramChatProbeInstalled", "__rafStats"]) {
    const descriptor = Object.getOwnPropertyDescriptor(page.context, name);
    assert.ok(descriptor, name);
    assert.equal(descriptor.configurable, false, name);
    assert.equal(descriptor.enumerable, false, name);
    assert.equal(descriptor.writable, false, name);
  }
});

test("another tab id defines nothing and logs nothing", async () => {
  const page = createPage({ tabId: "t1" });
  page.runPageScript();
  page.loadWebApp();
  await page.advance(2000);
  assert.equal(page.context.guardedRequest, undefined);
  assert.equal(page.context.__rafStats, undefined);
  assert.deepEqual(page.sent, []);
  assert.deepEqual(page.console, []);
});

test("a second evaluation after attachment does nothing", async () => {
  const page = await readyPage();
  const listenersBefore = page.fixture.listenerCount("user_auth");
  page.runPageScript();
  await page.advance(1000);
  assert.equal(page.events("ready").length, 1);
  assert.equal(page.fixture.listenerCount("user_auth"), listenersBefore);
  assert.equal(page.logs("log").filter((l) => l === "[INJECTION] Telegram injection was proceeded before").length, 1);
});

test("a second evaluation before attachment does not throw and does not start twice", async () => {
  const page = createPage({ fixture: { delayMs: 2000 } });
  page.runPageScript();
  page.runPageScript();
  page.loadWebApp();
  await page.advance(3000);
  assert.equal(page.events("ready").length, 1);
  assert.equal(page.fixture.listenerCount("user_auth"), 1);
});

test("a web app that never comes up: the timeout line at 30 s, nothing subscribed, requests still answered", async () => {
  const page = createPage({ fixture: { never: true } });
  page.runPageScript();
  page.loadWebApp();
  await page.advance(29999);
  assert.equal(page.logs("warn").length, 0);
  await page.advance(1);
  assert.deepEqual(page.logs("warn"), ["[INJECTION] Telegram injection timeout"]);
  assert.equal(page.clock.pending(), 0, "the poll stopped");
  assert.equal(page.context.rootScope, undefined);
  page.request("me");
  await page.settle();
  assert.deepEqual(page.lastEvent("responseMe").data, "unauthorized");
  page.fixture.boot();
  await page.advance(5000);
  assert.equal(page.events("ready").length, 0);
  assert.equal(page.fixture.listenerCount("user_auth"), 0);
});

test("the console texts all begin with the prefix", async () => {
  const page = await readyPage();
  page.request("nosuch");
  await page.advance(2000);
  assert.ok(page.console.length > 0);
  for (const line of page.console) assert.ok(line.text.startsWith("[INJECTION] "), line.text);
});

test("the build joins the files unchanged, in name order, inside one function", { skip: !process.env.BC_TELEGRAM_PAGE_SCRIPT }, () => {
  assert.equal(PAGE_SCRIPT, joinedHere());
});

test("subscribing without the web app's listener methods warns and goes on", async () => {
  const page = createPage({ fixture: { myId: 7, manualBoot: true } });
  page.runPageScript();
  const fixture = page.loadWebApp();
  fixture.setPeer({ _: "user", id: 7, first_name: "Me" });
  fixture.boot();
  page.run("delete globalThis.rootScope.addEventListener; globalThis.appImManager = { setPeer() {} };", "test.js");
  await page.advance(500);
  assert.deepEqual(page.logs("warn"), [
    "[INJECTION] No rootScope for subscribing to events",
    "[INJECTION] No appImMamanger for subscribing to events",
  ]);
  assert.equal(page.events("ready").length, 1);
  page.request("me");
  await page.settle();
  assert.deepEqual(page.lastEvent("responseMe").data, { userId: "7" });
});
