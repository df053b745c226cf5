// Runs the joined page script and the fixture web app in a vm context with
// fake timers and clock, a page bridge that records what the page sends (as
// the JSON text the engine would carry) and a recording console.

import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtureDir = path.join(here, "..", "fixture");

// The build's joined text; joined here in the same way when run by hand.
export function joinedHere() {
  const jsDir = path.join(here, "..", "js");
  const parts = fs.readdirSync(jsDir).filter((f) => f.endsWith(".js")).sort();
  return "(function () {\n\"use strict\";\n" + parts.map((f) => fs.readFileSync(path.join(jsDir, f), "utf8") + "\n").join("") + "})();";
}

function pageScriptText() {
  const built = process.env.BC_TELEGRAM_PAGE_SCRIPT;
  return built ? fs.readFileSync(built, "utf8") : joinedHere();
}

export const PAGE_SCRIPT = pageScriptText();
const WEBAPP = fs.readFileSync(path.join(fixtureDir, "webapp.js"), "utf8");
const GENERATORS = fs.readFileSync(path.join(fixtureDir, "generators.js"), "utf8");

// A copy in this realm, for deep comparisons with what the page recorded.
export function plain(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

export const START_MS = 1700000000000;

class FakeClock {
  constructor() {
    this.now = START_MS;
    this.timers = new Map();
    this.nextId = 1;
  }
  add(fn, ms, repeat, args) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, at: this.now + delay, every: repeat ? Math.max(1, delay) : 0, args, seq: id });
    return id;
  }
  clear(id) { this.timers.delete(id); }
  nextDue(limit) {
    let best = null;
    for (const [id, t] of this.timers) {
      if (t.at <= limit && (!best || t.at < best.t.at || (t.at === best.t.at && t.seq < best.t.seq))) best = { id, t };
    }
    return best;
  }
  pending() { return this.timers.size; }
}

function flushMicrotasks() {
  return new Promise((resolve) => setImmediate(resolve));
}

function formatArg(arg) {
  if (typeof arg === "string") return arg;
  if (arg instanceof Error || (arg && typeof arg === "object" && typeof arg.message === "string")) return arg.message;
  try { return JSON.stringify(arg); } catch (_) { return String(arg); }
}

// options: tabId ("telegram"), fixture config ({delayMs, myId, manualBoot, never}),
// nativeFrames (true: the engine delivers frames only when asked), noBridge,
// noNativeFrames, idb databases.
export function createPage(options = {}) {
  const clock = new FakeClock();
  const sent = [];
  const consoleLines = [];
  const listeners = new Map();
  const frames = { next: 1, pending: new Map(), cancelled: [] };
  const storage = { cleared: 0, items: new Map([["k", "v"]]) };
  const idb = { names: options.databases ?? ["tweb", "tweb-account-1"], deleted: [] };
  const head = [];

  const FakeDate = class extends Date {
    constructor(...args) {
      if (args.length === 0) super(clock.now);
      else super(...args);
    }
    static now() { return clock.now; }
  };

  const record = (level) => (...args) => consoleLines.push({ level, text: args.map(formatArg).join(" ") });

  const context = {
    console: { log: record("log"), info: record("info"), warn: record("warn"), error: record("error"), debug: record("debug") },
    setTimeout: (fn, ms, ...args) => clock.add(fn, ms, false, args),
    clearTimeout: (id) => clock.clear(id),
    setInterval: (fn, ms, ...args) => clock.add(fn, ms, true, args),
    clearInterval: (id) => clock.clear(id),
    Date: FakeDate,
    performance: { now: () => clock.now - START_MS },
    Blob,
    URLSearchParams,
    addEventListener: (name, fn) => {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
    localStorage: { clear: () => { storage.cleared += 1; storage.items.clear(); } },
    indexedDB: {
      databases: () => Promise.resolve(idb.names.map((name) => ({ name }))),
      deleteDatabase: (name) => {
        const request = {};
        Promise.resolve().then(() => {
          idb.deleted.push(name);
          idb.names = idb.names.filter((n) => n !== name);
          if (request.onsuccess) request.onsuccess({});
        });
        return request;
      },
    },
    document: {
      head: { appendChild: (el) => head.push(el) },
      documentElement: {},
      getElementById: (id) => head.find((el) => el.id === id) || null,
      createElement: (tag) => ({ tagName: tag.toUpperCase(), id: "", textContent: "" }),
    },
  };
  if (!options.noNativeFrames) {
    context.requestAnimationFrame = (cb) => {
      const id = frames.next++;
      frames.pending.set(id, cb);
      return id;
    };
    context.cancelAnimationFrame = (id) => { frames.cancelled.push(id); frames.pending.delete(id); };
  }
  context.globalThis = context;
  context.window = context;
  if (options.fixture !== false) context.__fixtureConfig = Object.assign({ delayMs: 0 }, options.fixture || {});
  vm.createContext(context);

  // What the prologue installs.
  context.__brindlecourtTabId = options.tabId ?? "telegram";
  if (!options.noBridge) {
    Object.defineProperty(context, "__cefPageBridge", {
      value: Object.freeze({
        send(channel, payload) {
          sent.push({ channel, ...JSON.parse(JSON.stringify({ payload })).payload, text: JSON.stringify({ channel, payload }) });
        },
      }),
      configurable: false, enumerable: false, writable: false,
    });
  }

  const page = {
    context,
    clock,
    sent,
    console: consoleLines,
    frames,
    storage,
    idb,
    head,
    run(code, filename) { return vm.runInContext(code, context, { filename }); },
    runPageScript() { return page.run(PAGE_SCRIPT, "telegram_probe.js"); },
    loadWebApp() {
      page.run(GENERATORS, "generators.js");
      page.run(WEBAPP, "webapp.js");
      return context.__fixture;
    },
    get fixture() { return context.__fixture; },
    get generators() { return context.__fixtureGenerators; },
    // Runs every timer due within `ms`, in order, settling promises between.
    async advance(ms) {
      const end = clock.now + ms;
      await flushMicrotasks();
      for (;;) {
        const due = clock.nextDue(end);
        if (!due) break;
        clock.now = Math.max(clock.now, due.t.at);
        if (due.t.every) due.t.at += due.t.every;
        else clock.timers.delete(due.id);
        due.t.fn(...(due.t.args || []));
        await flushMicrotasks();
        await flushMicrotasks();
      }
      clock.now = end;
      await flushMicrotasks();
      await flushMicrotasks();
    },
    async settle() { await page.advance(0); },
    deliverFrames(time) {
      const callbacks = [...frames.pending.values()];
      frames.pending.clear();
      for (const cb of callbacks) cb(time);
    },
    dispatch(name, event) { for (const fn of listeners.get(name) || []) fn(event); },
    request(requestName, args, ensureBridge) {
      const payload = { requestName, args: args ?? {}, ensureBridge: ensureBridge ?? true };
      page.run(`(() => globalThis.guardedRequest(${JSON.stringify(payload)}))();`, `telegram://request/${requestName}`);
    },
    events(name) { return sent.filter((m) => m.event === name); },
    lastEvent(name) { const list = page.events(name); return list[list.length - 1]; },
    // Deleting on the context object from outside does not reach the page.
    removeGlobal(name) { page.run(`delete globalThis[${JSON.stringify(name)}];`, "test.js"); },
    record(name) { return plain(context.__fixture.state.record[name]); },
    logs(level) { return consoleLines.filter((l) => !level || l.level === level).map((l) => l.text); },
    clearSent() { sent.length = 0; },
  };
  return page;
}

// A page with the script and the fixture up and attached ("ready" sent).
export async function readyPage(options = {}) {
  const page = createPage(options);
  page.runPageScript();
  page.loadWebApp();
  await page.advance(500);
  return page;
}

export async function signedInPage(myId = 7, options = {}) {
  const page = createPage({ ...options, fixture: { myId, ...(options.fixture || {}) } });
  page.runPageScript();
  const fixture = page.loadWebApp();
  fixture.setPeer({ _: "user", id: myId, first_name: "Me", pFlags: { self: true } });
  if (options.setup) options.setup(fixture, page);
  await page.advance(500);
  return page;
}
