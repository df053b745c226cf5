import test from "node:test";
import assert from "node:assert/strict";
import { createPage, plain, readyPage, signedInPage } from "./harness.mjs";

test("a request that arrives before the web app is up still answers: the handler exists at once", async () => {
  const page = createPage({ fixture: { delayMs: 5000 } });
  page.runPageScript();
  page.loadWebApp();
  page.request("me");
  await page.settle();
  assert.deepEqual(page.events("responseMe").map((m) => m.data), ["unauthorized"]);
  assert.ok(page.logs("log").includes("[INJECTION] Request me true"));
});

test("ensureBridge waits for the bridge, up to ten retries 100 ms apart, then drops the request", async () => {
  const page = createPage({ noBridge: true });
  page.runPageScript();
  page.loadWebApp();
  await page.advance(500);
  page.request("me", {}, true);
  const timedOut = () => page.logs("error").filter((l) => l.startsWith("[INJECTION] request."));
  await page.advance(999);
  assert.deepEqual(timedOut(), []);
  await page.advance(1);
  assert.deepEqual(timedOut(), ["[INJECTION] request.me timed out while waiting for page readiness"]);
});

test("a bridge that appears during the retries lets the request run", async () => {
  const page = createPage({ noBridge: true });
  page.runPageScript();
  page.loadWebApp();
  await page.advance(500);
  page.request("me", {}, true);
  await page.advance(450);
  page.run('Object.defineProperty(globalThis, "__cefPageBridge", { value: { send: (channel, payload) => globalThis.__late.push(JSON.stringify([channel, payload])) } });'
    + "globalThis.__late = [];", "test.js");
  await page.advance(100);
  assert.deepEqual(plain(page.context.__late), ['["telegram",{"event":"responseMe","data":"unauthorized"}]']);
});

test("ensureBridge false runs without a bridge", async () => {
  const page = createPage({ noBridge: true });
  page.runPageScript();
  page.loadWebApp();
  await page.advance(500);
  page.request("theme", { theme: "night" }, false);
  await page.settle();
  assert.deepEqual(page.record("theme"), ["night"]);
  assert.deepEqual(page.logs("error"), ["[INJECTION] No page bridge, dropping ready"]);
});

test("an unknown request name ends like a request that never became ready", async () => {
  const page = await readyPage();
  for (const name of ["nosuch", "constructor", "__proto__"]) {
    page.request(name);
    await page.advance(1100);
    assert.ok(page.logs("error").includes(`[INJECTION] request.${name} timed out while waiting for page readiness`), name);
  }
});

test("a failing handler is logged with its name", async () => {
  const page = await signedInPage(7);
  page.fixture.removeManager("appUsersManager");
  page.context.I18n.getLangPackAndApply = () => { throw new Error("pack missing"); };
  page.request("lang", { langCode: "de" }, false);
  await page.settle();
  assert.deepEqual(page.logs("error"), ["[INJECTION] Lang request err: pack missing"]);
});

test("me: unauthorized when signed out, the own id as text when signed in", async () => {
  const out = await readyPage();
  out.request("me");
  await out.settle();
  assert.deepEqual(out.lastEvent("responseMe").data, "unauthorized");
  const page = await signedInPage(-5);
  page.request("me");
  await page.settle();
  assert.deepEqual(page.lastEvent("responseMe").data, "unauthorized");
  const signed = await signedInPage(4242);
  signed.request("me");
  await signed.settle();
  assert.equal(signed.lastEvent("responseMe").text, '{"channel":"telegram","payload":{"event":"responseMe","data":{"userId":"4242"}}}');
});

test("chats: unauthorized, no answer for ids that are not a list, found and not found", async () => {
  const out = await readyPage();
  out.request("chats", { ids: ["1"] });
  await out.settle();
  assert.equal(out.lastEvent("responseChats").data, "unauthorized");

  const page = await signedInPage(7, {
    setup: (f) => {
      f.setPeer({ _: "user", id: 11, first_name: "Ann" });
      f.setDialog({ peerId: 11, unread_count: 0 });
    },
  });
  for (const ids of ["11", { 0: "11" }, null, 11]) {
    page.request("chats", { ids });
    await page.settle();
  }
  page.request("chats", {});
  await page.settle();
  assert.equal(page.events("responseChats").length, 0);
  page.request("chats", { ids: ["11", "12"] });
  await page.settle();
  const answer = page.lastEvent("responseChats").data;
  assert.deepEqual(Object.keys(answer.foundChats), ["11"]);
  assert.equal(answer.foundChats["11"].title, "Ann");
  assert.deepEqual(answer.notFoundChats, ["12"]);
});

test("openChat: two quick requests before the chat view exists open only the second", async () => {
  const page = await signedInPage(7, { fixture: { delayMs: 0 } });
  page.removeGlobal("appImManager");
  page.request("openChat", { peerId: "11" }, false);
  await page.advance(300);
  page.request("openChat", { peerId: "-12" }, false);
  await page.advance(300);
  page.context.appImManager = page.fixture.state && page.context.rootScope && {
    setPeer: ({ peerId }) => page.fixture.state.record.setPeer.push(peerId),
    addEventListener: () => {},
  };
  await page.advance(300);
  assert.deepEqual(page.record("setPeer"), [-12]);
});

test("openChat gives up after 15 s without the chat view", async () => {
  const page = await readyPage();
  page.request("openChat", { peerId: "11" }, false);
  await page.advance(14999);
  assert.deepEqual(page.logs("warn"), []);
  await page.advance(101);
  assert.deepEqual(page.logs("warn"), ["[INJECTION] openChat dropped: appImManager is not ready"]);
  page.fixture.signIn(7);
  await page.advance(1000);
  assert.deepEqual(page.record("setPeer"), []);
});

test("avatar: unauthorized, noChat, no photo, a data URL of the small photo", async () => {
  const out = await readyPage();
  out.request("avatar", { peerId: "11" });
  await out.settle();
  assert.deepEqual(out.lastEvent("responseAvatar").data, { peerId: "11", payload: "unauthorized" });

  const page = await signedInPage(7, {
    setup: (f) => {
      f.setPeer({ _: "user", id: 11, first_name: "Ann" });
      f.setPeer({ _: "user", id: 12, first_name: "Bob", photo: { photo_id: "p12", dc_id: 2 } });
      f.setPhoto("p12", [0xff, 0xd8, 0xff, 0x00, 0x01], "image/jpeg");
    },
  });
  const cases = [["99", "noChat"], ["11", {}], ["12", { avatarUrl: "data:image/jpeg;base64,/9j/AAE=" }]];
  for (const [peerId, payload] of cases) {
    page.request("avatar", { peerId });
    await page.settle();
    assert.deepEqual(page.lastEvent("responseAvatar").data, { peerId, payload }, peerId);
  }
  assert.equal(page.fixture.calls("apiFileManager.download"), 1);
});

test("theme, lang, signOut and reconnect reach the web app; their errors are only logged", async () => {
  const page = await signedInPage(7);
  page.request("theme", { theme: "system" }, false);
  page.request("lang", { langCode: "de" }, false);
  page.request("signOut", {}, true);
  page.request("reconnect", {}, false);
  await page.settle();
  assert.deepEqual(page.record("theme"), ["system"]);
  assert.deepEqual(page.record("lang"), ["de"]);
  assert.equal(page.record("logOut"), 1);
  assert.equal(page.record("reconnect"), 1);
  assert.deepEqual(page.logs("error"), []);

  const broken = await signedInPage(7);
  broken.removeGlobal("themeController");
  broken.removeGlobal("I18n");
  broken.fixture.behave("apiManager.logOut", "reject", new Error("LOGOUT_FAILED"));
  broken.fixture.removeManager("networkerFactory");
  broken.request("theme", { theme: "day" }, false);
  broken.request("lang", { langCode: "de" }, false);
  broken.request("signOut", {}, true);
  broken.request("reconnect", {}, false);
  await broken.settle();
  const errors = broken.logs("error").sort();
  assert.equal(errors.length, 4);
  assert.equal(errors[0], "[INJECTION] Lang request err: Telegram I18n is not ready");
  assert.equal(errors[1], "[INJECTION] LogOut request err: LOGOUT_FAILED");
  assert.ok(errors[2].startsWith("[INJECTION] Reconnect request err: "), errors[2]);
  assert.ok(errors[3].startsWith("[INJECTION] Theme request err: "), errors[3]);
});

test("online and offline set the inverse flag, only when signed in with an own user record", async () => {
  const page = await signedInPage(7);
  page.request("online", {}, false);
  page.request("offline", {}, false);
  await page.settle();
  assert.deepEqual(page.record("onlineStatus"), [false, true]);

  const revoked = await signedInPage(7);
  revoked.fixture.revokeSession();
  revoked.request("online", {}, false);
  const out = await readyPage();
  out.request("online", {}, false);
  await revoked.settle();
  await out.settle();
  assert.deepEqual(revoked.record("onlineStatus"), []);
  assert.deepEqual(out.record("onlineStatus"), []);
});

test("texts with quotes, </script>, U+2028, lone surrogates and 1 MiB pass as JSON unchanged", async () => {
  const big = "x".repeat(1024 * 1024);
  const titles = ['He said "hi"', "</script><script>alert(1)</script>", "line\u2028sep\u2029", "lone \ud800 high", big];
  const page = await signedInPage(7, {
    setup: (f) => titles.forEach((title, i) => {
      f.setPeer({ _: "chat", id: -(100 + i), title });
      f.setDialog({ peerId: -(100 + i) });
    }),
  });
  page.request("allChats");
  await page.settle();
  const answer = page.lastEvent("responseAllChats");
  const byId = new Map(answer.data.chats.map((c) => [c.id, c.title]));
  titles.forEach((title, i) => assert.equal(byId.get(String(-(100 + i))), title, `title ${i}`));
  assert.ok(answer.text.includes("\\ud800"), "a lone surrogate travels escaped");
});

test("a hanging web-app method stalls only its own request", async () => {
  const page = await signedInPage(7, {
    setup: (f) => {
      f.setPeer({ _: "user", id: 11, first_name: "Ann" });
      f.setDialog({ peerId: 11 });
    },
  });
  page.fixture.behave("dialogsStorage.getFolder", "hang");
  page.request("allChats");
  await page.advance(60000);
  page.request("me");
  page.request("chats", { ids: ["11"] });
  await page.settle();
  assert.equal(page.events("responseAllChats").length, 0);
  assert.deepEqual(page.lastEvent("responseMe").data, { userId: "7" });
  assert.deepEqual(Object.keys(page.lastEvent("responseChats").data.foundChats), ["11"]);
  page.fixture.restore("dialogsStorage.getFolder");
  page.request("allChats");
  await page.settle();
  assert.equal(page.events("responseAllChats").length, 1);
});
