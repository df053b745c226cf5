// The same page script and fixture in Debian's Chromium: the fixture from a
// loopback HTTP server, the script installed for every new document before
// the page's own code, as priming does.

import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { PAGE_SCRIPT } from "./harness.mjs";
import { chromium, installedSource, loadPuppeteer, withBrowser as launch } from "./chromium_page.mjs";

const puppeteer = loadPuppeteer();
const skip = !puppeteer ? "puppeteer-core is not installed (npm ci in tests/frontend)"
  : !fs.existsSync(chromium) ? `${chromium} is missing` : false;

const withBrowser = (fn) => launch(puppeteer, fn);

async function messengerPage(browser, tabId) {
  const page = await browser.newPage();
  const received = [];
  const waiters = [];
  await page.exposeFunction("__bcBridge", (text) => {
    const message = JSON.parse(text);
    received.push({ at: Date.now(), text, ...message });
    for (const w of [...waiters]) if (w.test(message)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(message); }
  });
  await page.evaluateOnNewDocument(installedSource(tabId, PAGE_SCRIPT));
  const next = (event, ms = 10000) => {
    const found = received.find((m) => m.payload && m.payload.event === event && !m.taken);
    if (found) { found.taken = true; return Promise.resolve(found); }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms);
      waiters.push({
        test: (m) => m.payload && m.payload.event === event,
        resolve: (m) => { clearTimeout(timer); const r = received.find((x) => x.text === JSON.stringify(m) && !x.taken); if (r) r.taken = true; resolve(r || m); },
      });
    });
  };
  const request = (requestName, args = {}, ensureBridge = true) =>
    page.evaluate(`(() => globalThis.guardedRequest(${JSON.stringify({ requestName, args, ensureBridge })}))();`);
  return { page, received, next, request };
}

test("in Chromium: ready after the web app appears, getMe, 2,000 chats, the hidden chat list", { skip, timeout: 90000 }, async () => {
  await withBrowser(async (browser, origin) => {
    const { page, next, request } = await messengerPage(browser, "telegram");
    const started = Date.now();
    await page.goto(`${origin}/index.html?delay=1200&signedIn=7&dialogs=2000`);
    const ready = await next("ready");
    assert.ok(ready.at - started >= 1200, `ready after ${ready.at - started} ms`);
    assert.equal(ready.text, '{"channel":"telegram","payload":{"event":"ready"}}');

    await request("me");
    assert.deepEqual((await next("responseMe")).payload.data, { userId: "7" });
    await request("allChats");
    const all = (await next("responseAllChats")).payload.data;
    assert.equal(all.chats.length, 2000);
    assert.deepEqual(all.failedPeerIds, []);

    const hidden = await page.evaluate(() => getComputedStyle(document.getElementById("column-left")).display);
    assert.equal(hidden, "none");
    const descriptor = await page.evaluate(() => {
      const d = Object.getOwnPropertyDescriptor(window, "guardedRequest");
      return [d.configurable, d.enumerable, d.writable, typeof window.__rafStats.native];
    });
    assert.deepEqual(descriptor, [false, false, false, "number"]);

    await page.evaluate(() => {
      window.__fixture.setPeer({ _: "user", id: 12, first_name: "Bob", photo: { photo_id: "p", dc_id: 2 } });
      window.__fixture.setPhoto("p", [137, 80, 78, 71], "image/png");
    });
    await request("avatar", { peerId: "12" });
    assert.deepEqual((await next("responseAvatar")).payload.data, { peerId: "12", payload: { avatarUrl: "data:image/png;base64,iVBORw==" } });
  });
});

test("in Chromium: another tab id defines nothing; a reload primes again", { skip, timeout: 90000 }, async () => {
  await withBrowser(async (browser, origin) => {
    const other = await messengerPage(browser, "tab-2");
    await other.page.goto(`${origin}/index.html?delay=0`);
    await new Promise((r) => setTimeout(r, 800));
    assert.equal(await other.page.evaluate(() => typeof window.guardedRequest), "undefined");
    assert.deepEqual(other.received, []);

    const { page, next } = await messengerPage(browser, "telegram");
    await page.goto(`${origin}/index.html?delay=0`);
    await next("ready");
    await page.reload();
    await next("ready");
    assert.equal(await page.evaluate(() => window.__telegramChatProbeInstalled), true);
  });
});

test("in Chromium: a revoked session resets once, wiping storage and IndexedDB", { skip, timeout: 90000 }, async () => {
  await withBrowser(async (browser, origin) => {
    const { page, next, received } = await messengerPage(browser, "telegram");
    await page.goto(`${origin}/index.html?delay=0&never=1`);
    await page.evaluate(async () => {
      localStorage.setItem("session", "1");
      await new Promise((resolve) => { const r = indexedDB.open("tweb", 1); r.onsuccess = () => { r.result.close(); resolve(); }; });
      window.__fixture.setMyId(7);
      window.__fixture.revokeSession();
      window.__fixture.boot();
    });
    await next("ready");
    await next("updateSignedOut");
    await next("updateReset");
    await next("updateReset", 3000);
    const stored = await page.evaluate(async () => [localStorage.length, (await indexedDB.databases()).length]);
    assert.deepEqual(stored, [0, 0]);
    const resets = received.filter((m) => m.payload.event === "updateReset").map((m) => m.at);
    assert.ok(resets[1] - resets[0] >= 500 && resets[1] - resets[0] <= 1500, `${resets[1] - resets[0]} ms apart`);
  });
});

test("in Chromium: the crash trap reads the page's real error and rejection events", { skip, timeout: 90000 }, async () => {
  await withBrowser(async (browser, origin) => {
    for (const raise of [
      "setTimeout(() => { throw new TypeError(\"Cannot read properties of undefined (reading 'emoji_status')\"); }, 0)",
      "void Promise.reject(new Error('updateMyOnlineStatus failed'))",
    ]) {
      const { page, next, received } = await messengerPage(browser, "telegram");
      await page.goto(`${origin}/index.html?delay=0&signedIn=7`);
      await next("ready");
      await page.evaluate("setTimeout(() => { throw new Error('unrelated'); }, 0)");
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(received.filter((m) => m.payload.event === "updateReset").length, 0, "an unrelated error");
      await page.evaluate(() => window.__fixture.revokeSession());
      await page.evaluate(raise);
      await next("updateSignedOut");
      await next("updateReset");
    }
  });
});
