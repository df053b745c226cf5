import test from "node:test";
import assert from "node:assert/strict";
import { createPage, signedInPage } from "./harness.mjs";

const ME = 7;
const RESET_LINE = (reason) => `[INJECTION] Dead Telegram session (${reason}). Wiping storage and requesting clean tab recreate.`;

function resets(page) {
  return page.sent.filter((m) => m.event === "updateReset").length;
}

test("a revoked session found at start: signed out, log-out, storage and IndexedDB wiped, 12 resets 700 ms apart", async () => {
  const page = await signedInPage(ME, { setup: (f) => f.revokeSession() });
  await page.settle();
  assert.ok(page.logs("warn").includes(RESET_LINE("startup probe: server rejected self")));
  assert.deepEqual(page.sent.map((m) => m.event).slice(0, 3), ["ready", "updateSignedOut", "updateReset"]);
  assert.equal(page.record("logOut"), 1);
  assert.equal(page.storage.cleared, 1);
  assert.deepEqual(page.idb.deleted, ["tweb", "tweb-account-1"]);
  assert.deepEqual(page.idb.names, []);
  await page.advance(699);
  assert.equal(resets(page), 1);
  await page.advance(1);
  assert.equal(resets(page), 2);
  await page.advance(700 * 20);
  assert.equal(resets(page), 12);
});

test("the start-up probe: dead errors by type, message or code; anything else inconclusive", async () => {
  const cases = [
    ["type", { type: "SESSION_REVOKED" }, true],
    ["message", new Error("RPC error USER_DEACTIVATED_BAN"), true],
    ["code 401", { code: 401, type: "SOMETHING" }, true],
    ["code 406", { code: 406 }, true],
    ["network", new Error("NETWORK_BAD_RESPONSE"), false],
    ["code 500", { code: 500, type: "INTERNAL" }, false],
  ];
  for (const [name, error, dead] of cases) {
    const page = await signedInPage(ME, {
      setup: (f) => {
        f.behave("appUsersManager.getSelf", "reject", new Error("not cached"));
        f.behave("appUsersManager.getApiUsers", "reject", error);
      },
    });
    await page.settle();
    assert.equal(resets(page), dead ? 1 : 0, name);
    if (!dead) assert.ok(page.logs("warn").some((l) => l.startsWith("[INJECTION] Self probe inconclusive (session left intact):")), name);
  }
});

test("the start-up probe gives up after 8 s and leaves the session", async () => {
  const page = await signedInPage(ME, {
    setup: (f) => {
      f.behave("appUsersManager.getSelf", "hang");
      f.behave("appUsersManager.getApiUsers", "hang");
    },
  });
  await page.advance(16000);
  assert.equal(resets(page), 0);
  assert.equal(page.logs("warn").filter((l) => l.startsWith("[INJECTION] Self probe inconclusive (session left intact):")).length, 1);
  assert.equal(page.storage.cleared, 0);
});

test("a signed-out page and a live session are not probed to death", async () => {
  const out = createPage();
  out.runPageScript();
  out.loadWebApp();
  await out.advance(500);
  assert.equal(out.fixture.calls("appUsersManager.getApiUsers"), 0);
  const alive = await signedInPage(ME);
  assert.equal(alive.fixture.calls("appUsersManager.getApiUsers"), 0, "the own record is there");
  assert.equal(resets(alive) + resets(out), 0);
});

test("the crash trap: only texts about emoji_status or updateMyOnlineStatus, only a definite no record resets", async () => {
  const cases = [
    ["unrelated error", { message: "x is undefined", stack: "at foo" }, "revoked", 0],
    ["emoji_status, record present", { message: "cannot read emoji_status", stack: "" }, "alive", 0],
    ["emoji_status in the stack, no record", { message: "boom", stack: "at emoji_status.js:1" }, "revoked", 1],
    ["updateMyOnlineStatus rejection, no record", "updateMyOnlineStatus failed", "revoked", 1],
  ];
  for (const [name, reason, session, expected] of cases) {
    const page = await signedInPage(ME);
    if (session === "revoked") page.fixture.revokeSession();
    page.clearSent();
    if (typeof reason === "string") page.dispatch("unhandledrejection", { reason });
    else page.dispatch("error", { error: reason, message: reason.message });
    await page.settle();
    assert.equal(resets(page), expected, name);
  }
  const page = await signedInPage(ME);
  page.fixture.revokeSession();
  const message = "TypeError: Cannot read properties of undefined (reading 'emoji_status') and then a very long tail of text";
  page.dispatch("error", { error: { message, stack: "" } });
  await page.settle();
  assert.ok(page.logs("warn").includes(RESET_LINE("crash: " + message.slice(0, 80))));
});

test("a slow own-user read after a crash is inconclusive and leaves the session intact", async () => {
  const page = await signedInPage(ME);
  page.fixture.behave("appUsersManager.getSelf", "delay", 1600);
  page.clearSent();
  page.dispatch("error", { error: { message: "emoji_status is undefined", stack: "" } });
  await page.advance(1500);
  await page.advance(200);
  assert.equal(resets(page), 0);
  assert.equal(page.storage.cleared, 0);
  assert.equal(page.record("logOut"), 0);
  assert.deepEqual(page.logs("warn"), ["[INJECTION] Crash check inconclusive (session left intact): own user read timed out after 1500 ms"]);
  page.fixture.behave("appUsersManager.getSelf", "reject", new Error("storage busy"));
  page.dispatch("error", { error: { message: "emoji_status", stack: "" } });
  await page.settle();
  assert.equal(resets(page), 0);
  assert.equal(page.logs("warn")[1], "[INJECTION] Crash check inconclusive (session left intact): storage busy");
});

test("the reset runs once per page, and survives a hanging log-out after 4 s", async () => {
  const page = await signedInPage(ME, { setup: (f) => { f.revokeSession(); f.behave("apiManager.logOut", "hang"); } });
  page.dispatch("error", { error: { message: "emoji_status", stack: "" } });
  await page.advance(3999);
  assert.equal(resets(page), 0);
  await page.advance(1);
  assert.equal(resets(page), 1);
  page.dispatch("unhandledrejection", { reason: "updateMyOnlineStatus" });
  await page.advance(700 * 12);
  assert.equal(resets(page), 12);
  assert.equal(page.logs("warn").filter((l) => l.startsWith("[INJECTION] Dead Telegram session")).length, 1);
  assert.equal(page.events("updateSignedOut").length, 1);
});

test("the frame fallback: the first of engine frame and 100 ms timer calls back once", async () => {
  const page = createPage();
  page.runPageScript();
  const calls = [];
  const raf = (label) => page.context.requestAnimationFrame((t) => calls.push([label, t]));
  const a = raf("a");
  assert.equal(a, 1000000000);
  await page.advance(16);
  page.deliverFrames(16.5);
  await page.advance(200);
  assert.deepEqual(calls, [["a", 16.5]]);

  const b = raf("b");
  assert.equal(b, 1000000001);
  await page.advance(99);
  assert.equal(calls.length, 1);
  await page.advance(1);
  assert.deepEqual(calls[1], ["b", 316]);
  page.deliverFrames(400);
  assert.equal(calls.length, 2, "the engine's late frame does nothing");
  assert.deepEqual({ ...page.context.__rafStats }, { native: 1, fallback: 1 });

  const c = raf("c");
  page.context.cancelAnimationFrame(c);
  await page.advance(200);
  page.deliverFrames(500);
  assert.equal(calls.length, 2, "a cancelled own handle fires neither part");
  page.context.cancelAnimationFrame(5);
  assert.ok(page.frames.cancelled.includes(5), "other handles go to the engine");
});

test("without an engine requestAnimationFrame nothing is wrapped", async () => {
  const page = createPage({ noNativeFrames: true });
  page.runPageScript();
  assert.deepEqual(page.logs("warn"), ["[INJECTION] No native requestAnimationFrame to wrap"]);
  assert.equal(page.context.requestAnimationFrame, undefined);
  assert.deepEqual({ ...page.context.__rafStats }, { native: 0, fallback: 0 });
});

test("a web app that needs frames to start comes up in a tab that gets none", async () => {
  const page = createPage({ fixture: { manualBoot: true } });
  page.runPageScript();
  page.loadWebApp();
  page.context.requestAnimationFrame(() => page.context.requestAnimationFrame(() => page.fixture.boot()));
  await page.advance(700);
  assert.equal(page.events("ready").length, 1);
  assert.equal(page.context.__rafStats.fallback, 2);
});
