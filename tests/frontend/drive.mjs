// Drives the main window's pages in Debian's Chromium with puppeteer-core and
// prints one JSON line per scenario with what it saw.
//
//   node drive.mjs <scenario>[,<scenario>...] <main window url> [<json of seeded ids>]
//   node drive.mjs serve <DevTools address> <socket>
//
// Chromium runs headless over a pipe with a temporary profile; its proxy is
// a closed port, so nothing but 127.0.0.1 (which bypasses proxies) is reached.
// When BC_DRIVE_BROWSER names the record of a browser that the test run
// shares (shared_browser.mjs), the scenarios run in a browser context of
// their own in it instead: their pages, storage and permissions start empty
// as in a fresh browser, without its start and close.
// `serve` is the test run's one driver in that browser (shared_browser.mjs
// starts it), so that a scenario does not pay for starting Node and loading
// puppeteer: each connection to its socket sends one request line and gets
// the lines its run says, the verdict last (drive_server.mjs).
// Every page counts console errors, uncaught exceptions and CSP violations.
import { AsyncLocalStorage } from 'node:async_hooks';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import puppeteer from 'puppeteer-core';
import { chromiumArgs, drivingChromium, headlessFor } from './chromium_args.mjs';
import { serveDrives } from './drive_server.mjs';

const viewport = { width: 1280, height: 900 };
// The run that a helper works for: its main window url, seed, browser
// context, watched pages, what it last waited for and where its lines go.
// One process may hold several runs at once (serve), each in its own
// asynchronous context.
const runs = new AsyncLocalStorage();
const run = () => runs.getStore();

async function openPage(hash = '', file = 'index.html') {
  const { context, watched, base } = run();
  const page = await context.newPage();
  const seen = { consoleErrors: [], pageErrors: [], csp: [] };
  watched.push(seen);
  page.on('console', (m) => {
    // Once the application has ended, the bridge's attempts to reconnect fail.
    if (seen.ended && /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/(w|v)\/[A-Za-z0-9_:~-]+\/bridge' failed/.test(m.text())) return;
    if (m.type() === 'error') seen.consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => seen.pageErrors.push(String(e && e.message ? e.message : e)));
  await page.evaluateOnNewDocument(() => {
    window.__cspViolations__ = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations__.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  page.__seen = seen;
  // Poll by time: a page in the background draws no frames to poll on.
  const wait = page.waitForFunction.bind(page);
  page.waitForFunction = (fn, options = {}, ...rest) => wait(fn, { polling: 50, timeout: 30000, ...options }, ...rest);
  await page.goto(base + file + hash, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
  return page;
}
// The seeded canvas, once all its boxes are drawn.
async function openCanvas() {
  const { seed } = run();
  const page = await openPage('#/canvas/' + seed.canvasContext);
  await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n, {}, seed.boxCount);
  return page;
}
async function collect(page) {
  page.__seen.csp.push(...await page.evaluate(() => window.__cspViolations__ || []));
}
const go = (page, hash) => page.evaluate((h) => { window.location.hash = h; }, hash);
const texts = (page, sel) => page.$$eval(sel, (nodes) => nodes.map((n) => n.textContent));
const pwned = (page) => page.evaluate(() => window.__pwned ?? null);

// The commands a page sends, as {cmd, args, reply}, seen at the socket;
// `reply` is the answer's frame once it came ("ok" or "err" and the value).
async function watchFrames(page) {
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  const sent = [];
  const byId = new Map();
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  };
  cdp.on('Network.webSocketFrameSent', (e) => {
    const frame = parse(e.response.payloadData);
    if (!frame || typeof frame.cmd !== 'string') return;
    const entry = { cmd: frame.cmd, args: frame.args, reply: null };
    sent.push(entry);
    byId.set(frame.id, entry);
  });
  cdp.on('Network.webSocketFrameReceived', (e) => {
    const frame = parse(e.response.payloadData);
    const entry = frame && byId.get(frame.id);
    if (entry && !('event' in frame)) entry.reply = 'ok' in frame ? { ok: frame.ok } : { err: frame.err ?? frame.error };
  });
  const until = async (done) => {
    for (let i = 0; i < 600 && !done(sent); i += 1) await new Promise((r) => setTimeout(r, 50));
    if (!done(sent)) throw new Error('frames never matched: ' + JSON.stringify(sent.map((f) => f.cmd)));
  };
  return { sent, until };
}

// Every visible text of the page whose contrast with the background drawn
// under it is below `least`, from the computed colours (alpha and opacity
// blended), and how many texts were checked.
function lowContrast(least) {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const backdrop = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    let base = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i -= 1) base = over(layers[i], base);
    return base;
  };
  const lum = (c) => {
    const ch = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  const low = [];
  let checked = 0;
  for (const el of document.body.querySelectorAll('*')) {
    const field = el.matches('input[type=text], input:not([type]), textarea') && el.value !== '';
    const own = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    if (!field && !own) continue;
    if (!el.checkVisibility({ visibilityProperty: true }) || el.getClientRects().length === 0) continue;
    let opacity = 1;
    for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
    const fg = parse(getComputedStyle(el).color);
    const bg = backdrop(el);
    const text = over({ ...fg, a: fg.a * opacity }, bg);
    const [hi, lo] = [lum(text), lum(bg)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    checked += 1;
    if (ratio < least) {
      low.push({ text: Array.from((field ? el.value : el.textContent).trim()).slice(0, 40).join(''), where: el.tagName.toLowerCase() + '.' + el.className, ratio: Math.round(ratio * 100) / 100 });
    }
  }
  return { checked, low, background: Math.round(lum(backdrop(document.body)) * 100) / 100 };
}

// What a page shows a person outside the diagnostics: colour codes and raw
// JSON objects that are not part of a text the user wrote.
function rawCodes() {
  const shown = document.body.innerText;
  return (shown.match(/#[0-9A-Fa-f]{6}\b|\{"[a-zA-Z]+":/g) || []);
}

// The page a live card shows, served on 127.0.0.1: red until it is clicked,
// then green with its input focused; it reports its input's text and its
// innerWidth to the server, which keeps the newest of each.
const FIXTURE = `<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#ff0000}
#t{position:absolute;left:0;top:0;width:40%;font-size:16px}
#next{position:absolute;right:0;top:0;width:40%;height:30%;background:#ff0000}</style></head><body><input id="t"><a id="next" href="/?next"></a>
<script>
const report = (k, v) => fetch('/seen?' + k + '=' + encodeURIComponent(v)).catch(() => {});
const t = document.getElementById('t');
document.addEventListener('click', (e) => {
  if (e.target === t) return;
  document.body.style.background = location.search === '?blue' ? '#0000ff' : '#00ff00';
  t.focus();
  report('click', e.clientX + ',' + e.clientY);
  report('clickIn', innerWidth + ',' + innerHeight);
});
t.addEventListener('input', () => report('value', t.value));
addEventListener('resize', () => report('width', innerWidth));
report('width', innerWidth);
</script></body></html>`;
// A fixture web server on 127.0.0.1: "/seen?k=v" writes into `seen` what a
// page reports; every other request goes to `serve(req, res, url)`.
async function pageServer(seen, serve) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/seen') {
      for (const [k, v] of url.searchParams) seen[k] = v;
      res.writeHead(204).end();
      return;
    }
    serve(req, res, url);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, port: server.address().port, seen, close: () => server.close() };
}
function fixtureServer() {
  const seen = { loads: 0 };
  return pageServer(seen, (req, res) => {
    seen.loads += 1;
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(FIXTURE);
  });
}
async function withFixture(run) {
  const fixture = await fixtureServer();
  try {
    return await run(fixture);
  } finally {
    fixture.close();
  }
}
// Until `fn()` is truthy (polled), or a timeout that says what was awaited.
// Until the Files screen shows `folder` and its listing has settled: its rows,
// or its own word (empty, an error), not the sort row above it nor a
// "Loading…" that a fresh screen draws first, nor the first rows of a large
// folder whose other names are still coming (the list busy).
function listingShown(page, folder) {
  return page.waitForFunction((p) => {
    if (document.querySelector('.where')?.dataset.folder !== p) return false;
    const listing = document.querySelector('.listing');
    if (!listing) return false;
    // The list is there before its first rows are laid out in the view.
    if (listing.querySelector('.entries:not([aria-busy="true"]) .entry')) return true;
    // (Not the hidden slot of the sort's error, which is always there.)
    const said = listing.querySelector(':scope > p:not(.sort-row):not([hidden])');
    return said !== null && !said.textContent.startsWith('Loading');
  }, {}, folder);
}
// The Files screen's destination dialog: opened from an item of the listing,
// a place chosen, the tree opened down to `folder` and that folder chosen
// (without a name, in the dialog already open).
async function chooseDestination(page, { name = null, place = null, folder = null }) {
  if (name !== null) await page.click(`.listing .entry-pick[aria-label="Copy or move ${name}"]`);
  await page.waitForSelector('#copy-dialog[open] .tree-root > .tree-node');
  if (place) {
    await page.click(`#copy-dialog .dest-place[data-place="${place}"]`);
    await page.waitForFunction((p) => document.querySelector(`#copy-dialog .dest-place[data-place="${p}"]`).getAttribute('aria-pressed') === 'true', {}, place);
  }
  if (folder) {
    const root = await page.$eval('#copy-dialog .tree-root > .tree-node', (n) => n.dataset.path);
    const rest = root === folder ? [] : folder.slice(root === '/' ? 1 : root.length + 1).split('/');
    let at = root;
    const nodeOf = (p) => `#copy-dialog .tree-node[data-path="${p}"] > .entry`;
    for (const part of rest) {
      const toggle = nodeOf(at) + ' .tree-toggle';
      if (await page.$eval(toggle, (n) => n.getAttribute('aria-expanded')) !== 'true') await page.click(toggle);
      at = at === '/' ? '/' + part : at + '/' + part;
      await page.waitForSelector(nodeOf(at), { timeout: 30000 });
    }
    // The tree scrolls inside the dialog: the folder is scrolled to first, as
    // a person would (the click point is not clipped to the tree). A click
    // while the tree still settles as its folders arrive is given again.
    const chosen = (f) => document.querySelector('#copy-dialog .dest-where')?.dataset.folder === f;
    for (let tries = 1; ; tries += 1) {
      await page.$eval(nodeOf(folder), (n) => n.scrollIntoView({ block: 'center' }));
      await page.click(nodeOf(folder) + ' .entry-name');
      const ok = await page.waitForFunction(chosen, { timeout: 3000 }, folder).then(() => true, () => false);
      if (ok) break;
      if (tries === 5) {
        const shown = await page.evaluate(() => document.querySelector('#copy-dialog')?.textContent.slice(0, 2000));
        throw new Error('the folder ' + folder + ' was not chosen; the dialog shows: ' + shown);
      }
    }
  }
}

// "Copy here" or "Move here": null once the dialog has closed, or the words
// it shows when it stays open.
async function finishDestination(page, kind) {
  await page.click(kind === 'move' ? '#dest-move' : '#dest-copy');
  await page.waitForFunction(() => !document.querySelector('#copy-dialog') || !document.querySelector('#copy-dialog [data-error]').hidden, { timeout: 30000 });
  return page.evaluate(() => (document.querySelector('#copy-dialog') ? document.querySelector('#copy-dialog [data-error]').textContent : null));
}

async function copyOrMove(page, kind, item) {
  await chooseDestination(page, item);
  return finishDestination(page, kind);
}

// The core's own answer to a copy job, asked past the page's dialogs: the
// final update's status and error.
function coreCopy(page, from, to) {
  return page.evaluate((source, destination) => new Promise((resolve) => {
    const api = window.__BRINDLECOURT__;
    const id = 1.5e9 + Math.floor(Math.random() * 1e6);
    const stop = api.channel(id, (u) => {
      if (!['completed', 'cancelled', 'failed'].includes(u?.status)) return;
      stop();
      resolve({ status: u.status, error: u.error ?? null });
    });
    api.invoke('start_copy_job', { request: { sourcePath: source, destinationPath: destination }, onUpdate: '__CHANNEL__:' + id })
      .catch((e) => { stop(); resolve({ status: 'refused', error: typeof e === 'string' ? e : String(e?.message ?? e) }); });
  }), from, to);
}

// A command's refusal as the core words it, or null when it answers.
function coreRefusal(page, cmd, args) {
  return page.evaluate((c, a) => window.__BRINDLECOURT__.invoke(c, a).then(() => null,
    (e) => (typeof e === 'string' ? e : String(e?.message ?? e))), cmd, args);
}

async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  run().waitingFor = { what, since: new Date().toISOString() };
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
// The colour of a live surface (a card's by its id, or the web app view's)
// at its middle, or at `at` (fractions of its width and height); null before
// a frame.
const probe = (page, id, at = [0.5, 0.5]) => page.evaluate((sel, [fx, fy]) => {
  const c = document.querySelector(sel);
  if (!c || c.width < 2 || c.height < 2) return null;
  const d = c.getContext('2d').getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
  return d[3] === 0 ? null : [d[0], d[1], d[2]];
}, id === null ? '.tab-frame canvas.live-surface' : `.box[data-id="${id}"] canvas.live-surface`, at);
const near = (rgb, want) => !!rgb && rgb.every((v, i) => Math.abs(v - want[i]) < 60);
const RED = [255, 0, 0];
const GREEN = [0, 255, 0];
const BLUE = [0, 0, 255];
// The id of the card that adding `address` made, once it is drawn, else
// null: a card not in `known` (those drawn before) that shows the address.
// A canvas draws its cards a batch a frame, and a large one only near the
// view, so a card that was there before may be drawn only now, beside it.
const madeCard = (page, known, address) => page.$$eval('.canvas .box.app', (n, k, a) => n.find((x) =>
  !k.includes(x.dataset.id) && (x.querySelector('.url')?.textContent ?? '').includes(a))?.dataset.id ?? null, known, address);
// Adds a web app by its address on the open canvas: its card's id.
async function addApp(page, address) {
  const known = await page.$$eval('.canvas .box', (n) => n.map((x) => x.dataset.id));
  await page.$eval('#app-address', (n, v) => { n.value = v; }, address);
  await page.click('#add-app-submit');
  return until('the new card', () => madeCard(page, known, address));
}
// A card's box read from the canvas's own top left corner, or null when it is not drawn.
const canvasBoxOf = (page, id) => page.evaluate((i) => {
  const canvas = document.querySelector('.canvas');
  const c = canvas.getBoundingClientRect();
  const n = document.querySelector(`.box[data-id="${i}"]`);
  if (!n) return null;
  const r = n.getBoundingClientRect();
  return { left: r.left - c.left - canvas.clientLeft, top: r.top - c.top - canvas.clientTop, width: r.width, height: r.height };
}, id);
// A point of bare canvas (no card under it), searched from the bottom right, where a press pans.
const bareCanvasSpot = (page) => page.evaluate(() => {
  const canvas = document.querySelector('.canvas');
  const c = canvas.getBoundingClientRect();
  for (let y = c.bottom - 20; y > c.top + 20; y -= 7) {
    for (let x = c.right - 20; x > c.left + 20; x -= 7) if (document.elementFromPoint(x, y) === canvas) return { x, y };
  }
  return null;
});
const surfaceRect = (page, id) => page.$eval(`.box[data-id="${id}"] canvas.live-surface`, (n) => {
  const r = n.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
});

// The account area's sync status as shown; with `want`, null unless it is in that state.
function readSyncStatus(want) {
  const s = document.querySelector('.sync-status');
  if (want !== null && s?.dataset.state !== want) return null;
  return { state: s.dataset.state, text: s.textContent, title: s.getAttribute('title') };
}
const syncShown = (page) => page.evaluate(readSyncStatus, null);
// The status once it is in `state`, read in the same look: the scheduler's
// next tick may change it at any moment.
const syncShownIn = (page, state, timeout = 30000) =>
  page.waitForFunction(readSyncStatus, { timeout }, state).then((found) => found.jsonValue());
// Signs in from the page's account area through the local provider: on the
// line {"opened":true} the harness finishes the provider's flow, as the
// system's browser would. What the page showed until sync came to
// `syncState`, and when (ms after the click).
async function signIn(page, syncState) {
  const t0 = Date.now();
  const took = {};
  await page.click('#sign-in');
  await page.waitForFunction(() => document.querySelector('.sign-in-waiting') || !document.querySelector('[data-error="auth"]').hidden);
  const refused = await page.$eval('[data-error="auth"]', (n) => (n.hidden ? null : n.textContent));
  if (refused) throw new Error('the sign-in was refused: ' + refused);
  const waiting = await page.$eval('.sign-in-waiting', (n) => n.textContent);
  took.waiting = Date.now() - t0;
  // The harness finishes the provider's flow as the browser would.
  run().say({ opened: true });
  await page.waitForSelector('.account-name', { timeout: 60000 });
  const account = await page.$eval('.account-name', (n) => n.textContent);
  took.account = Date.now() - t0;
  // What sync comes to with the backend the harness gave (or none).
  const signedIn = await syncShownIn(page, syncState, 60000);
  took.sync = Date.now() - t0;
  return { waiting, account, signedIn, took };
}

const MESSENGER_FIXTURE = new URL('../../src/plugins/browser/scripts/telegram/fixture/', import.meta.url);
const MESSENGER_HOSTILE = '<img src=x onerror="window.top.__pwned=1">';

// The web app's page, with a driver that raises the two messages once the
// page script listens for them, and a third when the scenario says so.
function messengerPage() {
  const raise = `
    const timer = setInterval(() => {
      if (!window.__fixture || __fixture.listenerCount('history_multiappend') === 0) return;
      clearInterval(timer);
      const later = setInterval(() => fetch('/third').then((r) => r.text()).then((go) => {
        if (go !== 'go') return;
        clearInterval(later);
        __fixture.raise('history_multiappend', { _: 'message', mid: 102, date: Math.floor(Date.now() / 1000) + 5, peerId: 11, fromId: 11, pFlags: { unread: true }, message: 'See you there' });
      }), 300);
      __fixture.setPeer({ _: 'user', id: 11, first_name: 'Ann' });
      const date = Math.floor(Date.now() / 1000) + 5;
      __fixture.raise('history_multiappend', { _: 'message', mid: 100, date, peerId: 11, fromId: 11, pFlags: { unread: true }, message: 'Lunch at noon?' });
      __fixture.raise('history_multiappend', { _: 'message', mid: 101, date, peerId: 11, fromId: 11, pFlags: { unread: true }, message: ${JSON.stringify(MESSENGER_HOSTILE)} });
    }, 200);`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>Messenger</title>
<script src="generators.js"></script><script src="webapp.js"></script><script>${raise}</script></head>
<body><div id="column-left">chats</div><div id="column-center">chat</div></body></html>`;
}

async function messengerServer() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/third') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(server.third ? 'go' : 'wait');
    } else if (path === '/' || path === '/index.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(messengerPage());
    } else if (path === '/generators.js' || path === '/webapp.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(new URL('.' + path, MESSENGER_FIXTURE)));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// The messenger web app in the application's own tab of `profileId`,
// signed in as 777, with the messenger's probe script.
const openMessenger = (page, server, profileId) => page.evaluate((u, profile) => window.__BRINDLECOURT__.invoke('create_browser_tab', {
  id: 'telegram', url: u, profileId: profile, rect: { x: 0, y: 0, width: 800, height: 600 },
  scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'],
}), `http://127.0.0.1:${server.address().port}/index.html?signedIn=777`, profileId);

// A page that reports its geolocation permission's state each time it changes.
const PERMISSION_PAGE = `<!doctype html><html><head><title>Permissions</title></head><body style="margin:0;background:#ff0000">
<script>navigator.permissions.query({ name: 'geolocation' }).then((s) => {
  const tell = () => fetch('/seen?geo=' + s.state, { cache: 'no-store' });
  tell();
  s.onchange = tell;
});</script></body></html>`;

async function permissionServer() {
  const seen = { geo: [] };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/seen') {
      seen.geo.push(url.searchParams.get('geo'));
      res.writeHead(204).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(PERMISSION_PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => server.close() };
}

// A page of two links to attachments: the left half in its own tab, the
// right half in a new one.
const ATTACHMENT_PAGE = `<!doctype html><html><head><style>html,body{margin:0;height:100%}
a{position:absolute;top:0;bottom:0;width:50%;background:#ff0000}#new{left:50%}</style></head><body>
<a id="get" href="/page-report.bin">Get the report</a><a id="new" href="/new-tab-report.bin" target="_blank">In a new tab</a></body></html>`;
const ATTACHMENT_FILE = Buffer.from(Array.from({ length: 100 * 1024 }, (_, i) => (i * 13) & 255));
async function attachmentServer() {
  const seen = { fileRequests: 0 };
  const server = createServer((req, res) => {
    const file = /^\/((?:new-tab-|page-)report\.bin)$/.exec(req.url);
    if (file) {
      seen.fileRequests += 1;
      res.writeHead(200, {
        'content-type': 'application/octet-stream', 'content-length': String(ATTACHMENT_FILE.length),
        'content-disposition': `attachment; filename="${file[1]}"`,
      }).end(ATTACHMENT_FILE);
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(ATTACHMENT_PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, file: ATTACHMENT_FILE, close: () => server.close() };
}

// The scenarios of this file, for a run's seed.
const builtInScenarios = (seed) => ({
  // A web app's card draws its page live and passes clicks, typing and its
  // size on to it.
  liveTab: () => withFixture(async (fixture) => {
    const page = await openPage('#/canvas/' + seed.liveContext);
    const id = await addApp(page, fixture.url);
    const out = { id };
    out.first = await until('a red frame', async () => { const c = await probe(page, id); return near(c, RED) && c; })
      .catch(async (e) => {
        const state = await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state);
        throw new Error(`${e.message}: the card is ${state}, the page saw ${JSON.stringify(fixture.seen)}`);
      });
    out.state = await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state);
    const r = await surfaceRect(page, id);
    out.widthBefore = await until('the page\'s width', () => fixture.seen.width);
    out.surfaceWidthBefore = Math.round(r.width);
    await page.mouse.click(r.left + r.width / 2, r.top + r.height * 0.75);
    out.afterClick = await until('a green frame', async () => { const c = await probe(page, id); return near(c, GREEN) && c; })
      .catch(async (e) => {
        const errors = await page.$$eval('[data-error]', (n) => n.filter((x) => !x.hidden).map((x) => x.textContent));
        throw new Error(`${e.message}: the page saw ${JSON.stringify(fixture.seen)}, the canvas shows ${JSON.stringify(errors)}`);
      });
    out.click = fixture.seen.click;
    out.clickExpected = [Math.round(r.width / 2), Math.round(r.height * 0.75)].join(',');
    await page.keyboard.type('hi Брно 1', { delay: 10 });
    out.typed = await until('the typed text', () => fixture.seen.value === 'hi Брно 1' && fixture.seen.value).catch(() => fixture.seen.value);
    await page.click('#zoom-in');
    const widthAfter = await until('a new width', () => fixture.seen.width !== out.widthBefore && fixture.seen.width).catch(() => null);
    out.widthAfter = widthAfter;
    out.surfaceWidthAfter = Math.round((await surfaceRect(page, id)).width);
    // Shown again and zoomed out while its tab opens: the page ends at the card's final size.
    await page.evaluate(() => { window.location.hash = '#/search'; });
    await page.waitForSelector('#search-box');
    await page.evaluate((h) => { window.location.hash = h; }, '#/canvas/' + seed.liveContext);
    await page.waitForSelector(`.box[data-id="${id}"] canvas.live-surface`);
    await page.click('#zoom-out');
    const sizes = async () => ({ surface: String(Math.round((await surfaceRect(page, id)).width)), page: fixture.seen.width });
    out.zoomedWhileOpening = await until('the page at the card\'s width', async () => {
      const now = await sizes();
      return now.surface !== String(out.surfaceWidthAfter) && now.surface === now.page && now;
    }).catch(sizes);
    out.zoomedWhileOpening.state = await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state);
    // Pressed right after a zoom-out, from off the card, before the zoom
    // settles: the press lands where it was made, whatever size the page has
    // when it gets there.
    delete fixture.seen.click;
    delete fixture.seen.clickIn;
    await page.click('#zoom-out');
    const z = await surfaceRect(page, id);
    await page.mouse.click(z.left + z.width / 2, z.top + z.height * 0.75);
    out.pressAfterZoom = await until('the press in the page', () => fixture.seen.click && fixture.seen.clickIn && {
      click: fixture.seen.click.split(',').map(Number), size: fixture.seen.clickIn.split(',').map(Number),
    }).catch(() => ({ seen: fixture.seen }));
    await collect(page);
    await page.close();
    return out;
  }),

  // A web app's own view streams its page and drives its history.
  liveView: () => withFixture(async (fixture) => {
    const page = await openPage('#/canvas/' + seed.liveContext);
    const id = await addApp(page, fixture.url);
    await until('a red frame on the card', async () => near(await probe(page, id), RED));
    await go(page, '#/app/' + seed.liveContext + '/' + id);
    const address = () => page.$eval('.tab-link', (n) => n.textContent);
    const out = {};
    await until('a red frame in the view', async () => near(await probe(page, null), RED));
    out.first = await until('the address', address);
    const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
      const b = n.getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height };
    });
    out.viewWidth = Math.round(r.width);
    // The card's width may be the page's last report until the view's comes.
    out.pageWidth = await until('the page\'s width', () => fixture.seen.width === String(out.viewWidth) && fixture.seen.width)
      .catch(() => fixture.seen.width);
    // The link at the page's top right.
    await page.mouse.click(r.left + r.width * 0.8, r.top + r.height * 0.15);
    out.followed = await until('the followed link', async () => (await address()) !== out.first && address());
    await page.waitForFunction(() => !document.querySelector('#tab-back').disabled);
    await page.click('#tab-back');
    out.back = await until('the address after back', async () => (await address()) === out.first && address()).catch(address);
    await page.waitForFunction(() => !document.querySelector('#tab-forward').disabled).catch(() => {});
    out.forwardEnabled = await page.$eval('#tab-forward', (n) => !n.disabled);
    const loads = fixture.seen.loads;
    await page.waitForSelector('#tab-reload');
    await page.click('#tab-reload');
    out.reloaded = await until('a reload', () => fixture.seen.loads > loads).catch(() => false);
    await collect(page);
    await page.close();
    return out;
  }),

  // With the live-tab limit at one, a card whose tab was suspended while
  // another canvas made its tabs shows its last frame greyed with
  // "Suspended"; a click resumes it and it streams again.
  liveSuspend: () => withFixture(async (fixture) => {
    const page = await openPage('#/canvas/' + seed.liveContext);
    const second = await addApp(page, fixture.url + '?blue');
    await until('a red frame', async () => near(await probe(page, second), RED));
    // The page turns blue, so its last frame is told from a new one.
    const r = await surfaceRect(page, second);
    await page.mouse.click(r.left + r.width / 2, r.top + r.height * 0.75);
    await until('a blue frame', async () => near(await probe(page, second), BLUE));
    // The other canvas's new tabs push the hidden one over the limit.
    await go(page, '#/canvas/' + seed.canvasContext);
    await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n, {}, seed.boxCount);
    await until('the hidden tab suspended', async () =>
      !(await page.evaluate(() => window.__BRINDLECOURT__.invoke('get_tabs_in_memory', {}))).includes(second), 15000);
    await go(page, '#/canvas/' + seed.liveContext);
    const out = {};
    await page.waitForFunction((i) => document.querySelector(`.box[data-id="${i}"] .live`)?.dataset.state === 'suspended', { timeout: 15000 }, second);
    out.shown = await page.evaluate((i) => {
      const live = document.querySelector(`.box[data-id="${i}"] .live`);
      return { note: live.querySelector('.live-note')?.textContent ?? null, filter: getComputedStyle(live.querySelector('canvas')).filter };
    }, second);
    out.lastFrame = await probe(page, second);
    const inMemory = await page.evaluate(() => window.__BRINDLECOURT__.invoke('get_tabs_in_memory', {}));
    out.suspendedInCore = !inMemory.includes(second);
    const again = await surfaceRect(page, second);
    await page.mouse.click(again.left + again.width / 2, again.top + again.height / 2);
    await page.waitForFunction((i) => document.querySelector(`.box[data-id="${i}"] .live`)?.dataset.state === 'streaming', { timeout: 30000 }, second);
    // The resumed page loads anew: red again, from new frames.
    out.resumed = await until('a red frame after the resume', async () => { const c = await probe(page, second); return near(c, RED) && c; });
    out.noteAfter = await page.$$eval(`.box[data-id="${second}"] .live-note`, (n) => n.length);
    await collect(page);
    await page.close();
    return out;
  }),

  // Contexts made, renamed, recoloured, switched to, archived and deleted
  // from the sidebar.
  async sidebar() {
    const page = await openPage('#/');
    const frames = await watchFrames(page);
    await page.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length === n, {}, seed.contextCount);
    const item = (title) => page.evaluate((t) => [...document.querySelectorAll('li[data-context-id]')]
      .find((li) => li.querySelector('.title').textContent === t)?.dataset.contextId ?? null, title);
    const li = (id) => `li[data-context-id="${id}"]`;
    // The list is drawn again when the new context becomes active, and a
    // click on the row it replaces is lost: click again until the panel opens.
    const edit = async (id) => {
      for (let attempt = 0; !await page.$(li(id) + ' .context-edit'); ++attempt) {
        if (attempt === 10) throw new Error(`the edit panel of ${id} never opened`);
        await page.click(li(id) + ' .context-menu');
        await page.waitForSelector(li(id) + ' .context-edit', { timeout: 3000 }).catch(() => {});
      }
    };
    await page.type('#new-context-title', 'Garden');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('li .title')].some((t) => t.textContent === 'Garden'));
    const made = await item('Garden');
    const out = { made };
    // The new context opens its canvas once it is active, and that page
    // draws the sidebar anew: an edit panel opened before would close.
    await page.waitForFunction((id) => window.location.hash.toLowerCase() === '#/canvas/' + id.toLowerCase(), {}, made);
    // Rename, first to a title of spaces that the database refuses.
    await edit(made);
    // The panel fits the sidebar: its Rename button is whole.
    out.renameFits = await page.$eval(li(made) + ' .rename-save', (b) =>
      b.getBoundingClientRect().right <= b.closest('aside').getBoundingClientRect().right);
    await page.$eval(li(made) + ' .rename-title', (n) => { n.value = '   '; });
    await page.click(li(made) + ' .rename-save');
    await page.waitForFunction((s) => !document.querySelector(s + ' [data-error="context.edit"]').hidden, {}, li(made));
    out.refusedRename = await page.$eval(li(made) + ' [data-error="context.edit"]', (n) => n.textContent);
    await page.$eval(li(made) + ' .rename-title', (n) => { n.value = ''; });
    await page.type(li(made) + ' .rename-title', 'Garden plans');
    await page.click(li(made) + ' .rename-save');
    await page.waitForFunction((s) => document.querySelector(s + ' .title').textContent === 'Garden plans', {}, li(made));
    // Recolour from the palette.
    await edit(made);
    await page.click(li(made) + ' .swatch-choice[aria-label="Green"]');
    await page.waitForFunction((s) => document.querySelector(s + ' .swatch-choice[aria-label="Green"]').getAttribute('aria-pressed') === 'true', {}, li(made));
    out.swatch = await page.$eval(li(made) + ' .swatch', (n) => getComputedStyle(n).backgroundColor);
    out.codesShown = await page.evaluate(rawCodes);
    // A click on the title makes it the active context and opens its canvas.
    // Making it opened it already: the one active before is chosen again first.
    const activeBefore = frames.sent.find((f) => f.cmd === 'db_execute_mutation' && f.args.input.name.startsWith('context.switch'))
      ?.args.input.args.fromContextId;
    if (activeBefore) {
      await page.click(li(activeBefore) + ' .title');
      await page.waitForFunction((s) => document.querySelector(s).classList.contains('active'), {}, li(activeBefore));
    }
    const clickedAt = frames.sent.length;
    const wasActive = await page.$eval('li.context.active', (n) => n.dataset.contextId);
    await page.click(li(made) + ' .title');
    await page.waitForFunction((s) => document.querySelector(s).classList.contains('active'), {}, li(made));
    await page.waitForSelector('.canvas-hint');
    out.switched = frames.sent.slice(clickedAt).filter((f) => f.cmd === 'db_execute_mutation' && f.args.input.name.startsWith('context.switch'))
      .map((f) => f.args.input);
    out.wasActive = wasActive;
    out.hash = await page.evaluate(() => window.location.hash);
    out.canvasTitle = await page.$eval('main h2', (n) => n.textContent);
    out.hint = await page.$eval('.canvas-hint', (n) => n.textContent);
    out.activeMarks = await page.$$eval('li.context.active', (n) => n.map((x) => x.dataset.contextId));
    // Archive.
    await edit(made);
    await page.click(li(made) + ' .archive');
    await page.waitForFunction((s) => document.querySelector(s + ' .badge')?.textContent === 'archived', {}, li(made));
    out.restoreLabel = await page.$eval(li(made) + ' .archive', (n) => n.textContent);
    // Delete asks first; keeping it keeps it.
    await page.click(li(made) + ' .delete');
    await page.waitForFunction(() => document.getElementById('delete-dialog').open);
    out.asked = await page.$eval('#delete-dialog p', (n) => n.textContent);
    await page.click('#delete-cancel');
    await page.waitForFunction(() => !document.getElementById('delete-dialog').open);
    await new Promise((r) => setTimeout(r, 300));
    out.keptAfterCancel = await page.$$eval(li(made), (n) => n.length);
    await page.click(li(made) + ' .delete');
    await page.waitForFunction(() => document.getElementById('delete-dialog').open);
    await page.click('#delete-confirm');
    await page.waitForFunction((s) => !document.querySelector(s), {}, li(made));
    await page.waitForFunction(() => window.location.hash === '#/');
    out.afterDelete = { hash: await page.evaluate(() => window.location.hash), dialogOpen: await page.$eval('#delete-dialog', (n) => n.open),
      count: await page.$$eval('li[data-context-id]', (n) => n.length) };
    await collect(page);
    await page.close();
    return out;
  },

  // Both schemes readable on every page; keyboard reachable and whole at
  // 1024x640.
  async schemes() {
    const page = await openPage('#/');
    await page.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length === n, {}, seed.contextCount);
    const views = [
      ['#/', () => page.waitForSelector('.canvas .box')],
      ['#/canvas/' + seed.canvasContext, () => page.waitForSelector('.canvas .box')],
      ['#/search', async () => {
        await page.waitForSelector('#search-box');
        await page.type('#search-box', seed.query);
        await page.waitForSelector('.hit');
      }],
      ['#/files/' + seed.filesContext, () => page.waitForSelector('.where')],
      // The screen itself comes on first use.
      ['#/status', () => page.waitForFunction(() => {
        const status = document.querySelector('#db-status');
        return status !== null && !status.textContent.startsWith('…');
      })],
    ];
    const out = { codes: {} };
    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      const seen = { checked: 0, low: [], backgrounds: [] };
      for (const [hash, ready] of views) {
        await go(page, hash);
        await ready();
        // The context editor's controls too.
        if (hash === '#/') await page.click(`li[data-context-id="${seed.canvasContext}"] .context-menu`);
        await new Promise((r) => setTimeout(r, 200));
        const r = await page.evaluate(lowContrast, 4.5);
        seen.checked += r.checked;
        seen.low.push(...r.low.map((l) => ({ page: hash, ...l })));
        seen.backgrounds.push(r.background);
        if (scheme === 'light' && hash !== '#/status') out.codes[hash] = await page.evaluate(rawCodes);
      }
      out[scheme] = seen;
    }
    // The smallest window: nothing cut off, everything reached by Tab.
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    await page.setViewport({ width: 1024, height: 640 });
    await go(page, '#/canvas/' + seed.canvasContext);
    await page.waitForSelector('.canvas .box');
    out.small = await page.evaluate(() => {
      const side = document.querySelector('.sidebar').getBoundingClientRect();
      const canvas = document.querySelector('.canvas').getBoundingClientRect();
      return { overflowX: document.documentElement.scrollWidth - window.innerWidth, sidebarWidth: Math.round(side.width),
        canvasLeft: Math.round(canvas.left) >= Math.round(side.right), canvasRight: Math.round(canvas.right) <= window.innerWidth,
        canvasWidth: Math.round(canvas.width) };
    });
    await page.evaluate(() => document.activeElement?.blur());
    const reached = new Set();
    for (let i = 0; i < 60; i += 1) {
      await page.keyboard.press('Tab');
      reached.add(await page.evaluate(() => {
        const n = document.activeElement;
        if (!n || n === document.body) return 'body';
        if (n.id) return '#' + n.id;
        if (n.matches('a.title')) return 'title:' + n.closest('li').dataset.contextId;
        return n.tagName.toLowerCase() + ':' + (n.textContent || n.getAttribute('aria-label') || '').trim();
      }));
    }
    const wanted = ['#new-context-title', '#new-context', 'title:' + seed.searchContext, '#open-search', 'a:Diagnostics', '#sign-in', '#new-note', '#quit'];
    out.keyboardMissing = wanted.filter((w) => !reached.has(w));
    // Enter on a focused context title opens its canvas.
    await page.focus(`li[data-context-id="${seed.searchContext}"] a.title`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((id) => window.location.hash === '#/canvas/' + id, {}, seed.searchContext);
    await page.waitForFunction((id) => document.querySelector(`li[data-context-id="${id}"]`).classList.contains('active'), {}, seed.searchContext);
    out.enterOpened = await page.evaluate(() => window.location.hash);
    await collect(page);
    await page.close();
    return out;
  },

  // A first start: one line on what a context is and a way to make one; the
  // new context's canvas says how to add things.
  async firstStart() {
    const page = await openPage('#/');
    await page.waitForSelector('.first-start');
    const out = { line: await page.$eval('.first-start', (n) => n.textContent), offer: await page.$eval('#first-context', (n) => n.textContent) };
    await page.click('#first-context');
    await page.waitForFunction(() => window.location.hash.startsWith('#/canvas/'));
    await page.waitForSelector('.canvas-hint');
    await page.waitForSelector('li.context.active');
    out.hash = await page.evaluate(() => window.location.hash);
    out.title = await page.$eval('main h2', (n) => n.textContent);
    out.hint = await page.$eval('.canvas-hint', (n) => n.textContent);
    out.active = await page.$eval('li.context.active', (n) => n.dataset.contextId);
    await collect(page);
    await page.close();
    return out;
  },

  // A web app added by its address (refused in the form when it is none)
  // and a note, each in free space.
  async canvasAdd() {
    const page = await openCanvas();
    const known = await page.$$eval('.canvas .box', (n) => n.map((b) => b.dataset.id));
    const slot = '[data-error="canvasApp.create"]';
    const refused = [];
    for (const address of seed.badAddresses) {
      await page.$eval('#app-address', (n, v) => { n.value = v; }, address);
      await page.click('#add-app-submit');
      await page.waitForFunction((s, was) => !document.querySelector(s).hidden && document.querySelector(s).textContent !== was,
        {}, slot, refused.at(-1) ?? '');
      refused.push(await page.$eval(slot, (n) => n.textContent));
    }
    await page.$eval('#app-address', (n) => { n.value = ''; });
    await page.type('#app-address', seed.goodAddress);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n + 1, {}, known.length)
      .catch(async (e) => { throw new Error(e.message + ': ' + await page.$eval(slot, (n) => n.textContent)); });
    await page.click('#new-note');
    await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n + 2, {}, known.length);
    const out = await page.evaluate((k, s) => {
      const boxes = [...document.querySelectorAll('.canvas .box')].map((b) => ({ id: b.dataset.id, kind: b.dataset.kind, r: b.getBoundingClientRect() }));
      const fresh = boxes.filter((b) => !k.includes(b.id));
      const overlaps = [];
      for (const f of fresh) {
        for (const o of boxes) {
          if (o === f) continue;
          if (f.r.left < o.r.right && o.r.left < f.r.right && f.r.top < o.r.bottom && o.r.top < f.r.bottom) overlaps.push(f.kind + ' over ' + o.id);
        }
      }
      const app = fresh.find((b) => b.kind === 'app');
      return {
        app: app ? app.id : null, note: fresh.find((b) => b.kind === 'note')?.id ?? null, overlaps,
        url: app ? document.querySelector(`.box[data-id="${app.id}"] .url`).textContent : null,
        errorHidden: document.querySelector(s).hidden, addressLeft: document.querySelector('#app-address').value,
      };
    }, known, slot);
    out.refused = refused;
    await collect(page);
    await page.close();
    return out;
  },

  // A card resized by its corner grip, the view zoomed and panned; each
  // written, and the view kept across a reload.
  async canvasView() {
    const hash = '#/canvas/' + seed.canvasContext;
    const page = await openPage(hash);
    await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n, {}, seed.boxCount);
    const rectOf = (id) => page.$eval(`.box[data-id="${id}"]`, (n) => {
      const r = n.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const canvas = await page.$eval('.canvas', (n) => ({ width: n.clientWidth, height: n.clientHeight }));
    const out = { canvas };
    const note = await rectOf(seed.dragNote);
    const gx = note.left + note.width - 4;
    const gy = note.top + note.height - 4;
    out.gripOnTop = await page.evaluate((id, x, y) => document.elementFromPoint(x, y).closest('.box')?.dataset.id === id, seed.dragNote, gx, gy);
    await page.mouse.move(gx, gy);
    await page.mouse.down();
    await page.mouse.move(gx + 30, gy + 10, { steps: 3 });
    await page.mouse.move(gx + 60, gy + 20, { steps: 3 });
    await page.mouse.up();
    await new Promise((r) => setTimeout(r, 500));
    out.resized = { before: note, after: await rectOf(seed.dragNote) };
    const mail = await rectOf(seed.webApp);
    await page.click('#zoom-in');
    await page.waitForFunction((id, w) => Math.abs(document.querySelector(`.box[data-id="${id}"]`).getBoundingClientRect().width - w) > 1,
      {}, seed.webApp, mail.width);
    await new Promise((r) => setTimeout(r, 300));
    const zoomed = await rectOf(seed.webApp);
    out.zoom = { before: mail, after: zoomed };
    // Free space to grab.
    const free = await page.evaluate(() => {
      const c = document.querySelector('.canvas').getBoundingClientRect();
      for (let y = c.top + 20; y < c.bottom - 80; y += 10) {
        for (let x = c.left + 120; x < c.right - 20; x += 10) {
          if (document.elementFromPoint(x, y) === document.querySelector('.canvas')) return { x, y };
        }
      }
      return null;
    });
    await page.mouse.move(free.x, free.y);
    await page.mouse.down();
    await page.mouse.move(free.x - 50, free.y - 25, { steps: 3 });
    await page.mouse.move(free.x - 100, free.y - 50, { steps: 3 });
    await page.mouse.up();
    await new Promise((r) => setTimeout(r, 500));
    const panned = await rectOf(seed.webApp);
    out.pan = { left: Math.round(panned.left - zoomed.left), top: Math.round(panned.top - zoomed.top) };
    await collect(page);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n, {}, seed.boxCount);
    await new Promise((r) => setTimeout(r, 300));
    const again = await rectOf(seed.webApp);
    out.afterReload = { left: Math.round(again.left - panned.left), top: Math.round(again.top - panned.top), width: Math.round(again.width - panned.width) };
    await collect(page);
    await page.close();
    return out;
  },

  // A canvas too large to draw whole: a long drag brings the cards it
  // reaches into the page while the pointer is still down, and a card
  // dragged at once after a zoom step lands where the pointer let it go.
  // Each box is read from the canvas's own top left corner.
  async canvasFar() {
    const page = await openPage('#/canvas/' + seed.farContext);
    await page.waitForSelector(`.canvas[data-items="${seed.farCount}"]`);
    const boxOf = (id) => canvasBoxOf(page, id);
    const canvas = await page.$eval('.canvas', (n) => ({ width: n.clientWidth, height: n.clientHeight }));
    const out = { canvas, before: await boxOf(seed.farNote), drawn: await page.$$eval('.canvas .box', (n) => n.length) };
    const free = await bareCanvasSpot(page);
    const pan = { x: -Math.round(canvas.width * 1.2), y: -Math.round(canvas.height * 0.7) };
    await page.mouse.move(free.x, free.y);
    await page.mouse.down();
    await page.mouse.move(free.x + pan.x, free.y + pan.y, { steps: 40 });
    await new Promise((r) => setTimeout(r, 300));
    out.midPan = await boxOf(seed.farNote);
    await page.mouse.up();
    out.pan = pan;
    await new Promise((r) => setTimeout(r, 500));
    out.afterPan = await boxOf(seed.farNote);
    await page.click('#zoom-in');
    out.zoomed = await boxOf(seed.farNote);
    const z = out.zoomed;
    if (z) {
      const c = await page.$eval('.canvas', (n) => { const r = n.getBoundingClientRect(); return { x: r.left + n.clientLeft, y: r.top + n.clientTop }; });
      await page.mouse.move(c.x + z.left + 30, c.y + z.top + 8);
      await page.mouse.down();
      await page.mouse.move(c.x + z.left + 70, c.y + z.top + 38, { steps: 4 });
      await page.mouse.up();
    }
    await new Promise((r) => setTimeout(r, 800));
    out.settled = await boxOf(seed.farNote);
    await collect(page);
    await page.close();
    return out;
  },

  // A run of zoom steps on a canvas too large to draw whole, with the
  // canvas's rows changing under it (as another device would change them):
  // once the steps stop, a note made and a note moved meanwhile stand where
  // their rows say, among the cards the wider view brings in, in the order
  // the cards were made.
  async canvasZoomRun() {
    const page = await openPage('#/canvas/' + seed.farContext);
    await page.waitForSelector(`.canvas[data-items="${seed.farCount}"]`);
    const drawnIds = () => page.$$eval('.canvas .box', (n) => n.map((b) => b.dataset.id));
    const boxOf = (id) => canvasBoxOf(page, id);
    const canvas = await page.$eval('.canvas', (n) => ({ width: n.clientWidth, height: n.clientHeight }));
    const out = { canvas, drawnBefore: await drawnIds() };
    const mutate = (name, args) => page.evaluate((n, a) => window.__BRINDLECOURT__.invoke('db_execute_mutation', { input: { name: n, args: a } })
      .then(() => null, (e) => String(e && e.message ? e.message : e)), name, args);
    await page.click('#zoom-out');
    out.made = await mutate('canvasNote.create', { id: seed.madeNote, contextId: seed.farContext, positionX: 0.15, positionY: 0.45, scale: 1, content: 'made' });
    out.moved = await mutate('canvasNote.updateRect', { id: seed.movedNote, positionX: 0.45, positionY: 0.75 });
    // Their changes reach the page while the run goes on.
    await new Promise((r) => setTimeout(r, 100));
    await page.click('#zoom-out');
    await page.waitForSelector(`.box[data-id="${seed.madeNote}"]`, { timeout: 10000 }).catch(() => null);
    await new Promise((r) => setTimeout(r, 800));
    out.drawnAfter = await drawnIds();
    out.madeBox = await boxOf(seed.madeNote);
    out.movedBox = await boxOf(seed.movedNote);
    await collect(page);
    await page.close();
    return out;
  },

  // Zoom steps in and back out on a canvas too large to draw whole: the
  // cards in view after each step (read while the steps still come, then
  // once the layer is at rest again), and what the layer holds at rest.
  async canvasZoomBack() {
    const page = await openPage('#/canvas/' + seed.farContext);
    await page.waitForSelector(`.canvas[data-items="${seed.farCount}"]`);
    const inView = () => page.evaluate(() => {
      const canvas = document.querySelector('.canvas');
      const c = canvas.getBoundingClientRect();
      const x = c.left + canvas.clientLeft;
      const y = c.top + canvas.clientTop;
      const cards = {};
      for (const n of document.querySelectorAll('.canvas .box')) {
        const r = n.getBoundingClientRect();
        if (r.right <= x || r.bottom <= y || r.left >= x + canvas.clientWidth || r.top >= y + canvas.clientHeight) continue;
        cards[n.dataset.id] = { left: r.left - x, top: r.top - y, width: r.width, height: r.height };
      }
      return cards;
    });
    const atRest = () => page.$eval('.canvas-layer', (n) => ({
      animations: n.getAnimations().length,
      transform: n.style.transform,
      willChange: n.style.willChange,
    }));
    const canvas = await page.$eval('.canvas', (n) => ({ width: n.clientWidth, height: n.clientHeight }));
    const out = { canvas, start: await inView(), pan: { x: -60, y: -40 }, steps: [] };
    // A pan first, let go and left to rest, so the layer stands off its corner.
    const free = await bareCanvasSpot(page);
    await page.mouse.move(free.x, free.y);
    await page.mouse.down();
    await page.mouse.move(free.x + out.pan.x, free.y + out.pan.y, { steps: 6 });
    await page.mouse.up();
    await new Promise((r) => setTimeout(r, 1000));
    out.before = await inView();
    out.restBefore = await atRest();
    for (const button of ['#zoom-in', '#zoom-in', '#zoom-out', '#zoom-out']) {
      await page.click(button);
      out.steps.push(await inView());
    }
    // Past the steps' settling and the layer's hold after them.
    await new Promise((r) => setTimeout(r, 1600));
    out.after = await inView();
    out.restAfter = await atRest();
    await collect(page);
    await page.close();
    return out;
  },

  // Control+K searches over whatever page is shown: hits by kind with their
  // names, the query kept in the active context's earlier searches.
  async overlay() {
    const page = await openCanvas();
    const open = async () => {
      await page.keyboard.down('Control');
      await page.keyboard.press('k');
      await page.keyboard.up('Control');
      await page.waitForFunction(() => document.getElementById('search-overlay').open && document.activeElement?.id === 'search-box');
    };
    await page.click('main h2');
    await open();
    const out = { kinds: {} };
    for (const q of seed.overlayQueries) {
      await page.$eval('#search-box', (n) => { n.value = ''; });
      await page.type('#search-box', q);
      await page.waitForFunction((text) => [...document.querySelectorAll('#search-overlay .entity-hit mark')]
        .some((m) => m.textContent.toLowerCase() === text), {}, q);
      out.kinds[q] = await page.$$eval('#search-overlay .entity-hit', (n) => n.map((h) => [h.querySelector('.kind').textContent, h.querySelector('.search-text').textContent]));
      out.rawKinds = (out.rawKinds || 0) + await page.$eval('#search-overlay', (n) => (n.innerText.match(/canvas[A-Z][a-zA-Z]*|messengerChat/g) || []).length);
    }
    out.scope = await page.$eval('#search-overlay .scope', (n) => n.textContent);
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 300));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('search-overlay').open);
    out.underneath = await page.evaluate(() => window.location.hash);
    // Opened again: the empty box shows the earlier searches.
    await open();
    await page.waitForFunction(() => document.querySelectorAll('#search-overlay .history-entry').length > 0)
      .catch(async (e) => { throw new Error(e.message + ': ' + await page.$eval('#search-overlay', (n) => n.innerText)); });
    out.history = await texts(page, '#search-overlay .history-entry');
    await page.click('#search-overlay .history-entry button');
    await page.waitForSelector('#search-overlay .entity-hit a');
    await page.click('#search-overlay .entity-hit a');
    await page.waitForFunction(() => !document.getElementById('search-overlay').open);
    out.opened = await page.evaluate(() => window.location.hash);
    // Escape and at once Control+K again: the close that Escape began must
    // not close the overlay opened meanwhile.
    await open();
    out.reopenedAtOnce = await page.evaluate(async () => {
      const ticks = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };
      document.getElementById('search-box').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      await ticks();
      const closed = !document.getElementById('search-overlay').open;
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
      await ticks();
      await new Promise((r) => setTimeout(r, 300));
      return [closed, document.getElementById('search-overlay').open];
    });
    await collect(page);
    await page.close();
    return out;
  },

  // A window closed while a note is being typed: the page writes it on its way out.
  async closeFlush() {
    const page = await openPage('#/canvas/' + seed.canvasContext);
    const sel = `.box[data-id="${seed.dragNote}"] textarea`;
    await page.waitForSelector(sel);
    await page.click(sel, { clickCount: 3 });
    await page.type(sel, seed.closeText);
    await collect(page);
    await page.close();
    return { closed: true };
  },

  // The sign-in button runs the sign-in; what it answers stands by the button.
  async signIn() {
    const page = await openPage('#/');
    await page.waitForSelector('#sign-in');
    await page.waitForFunction(() => document.querySelector('.sync-status').dataset.state !== 'unknown');
    const before = await page.evaluate(() => ({
      button: document.querySelector('#sign-in').textContent, sync: document.querySelector('.sync-status').textContent,
      state: document.querySelector('.sync-status').dataset.state,
    }));
    await page.click('#sign-in');
    await page.waitForFunction(() => !document.querySelector('[data-error="auth"]').hidden);
    const shown = await page.$eval('[data-error="auth"]', (n) => n.textContent);
    const after = await page.$eval('#sign-in', (n) => n.textContent);
    await collect(page);
    await page.close();
    return { before, shown, after };
  },

  // A context without a folder chosen opens its own folder and asks nothing
  // for an empty path; a folder opened shows its entries with icons and
  // sizes, and its folders in the tree.
  async filesListing() {
    const page = await openPage('#/status');
    const frames = await watchFrames(page);
    await go(page, '#/files/' + seed.searchContext);
    await page.waitForFunction(() => (document.querySelector('.listing .entries, .listing > p.muted')?.textContent || '').startsWith('This folder'));
    await new Promise((r) => setTimeout(r, 300));
    const out = { prompt: await page.$eval('.listing > p.muted', (n) => n.textContent) };
    out.emptyAsks = frames.sent.filter((f) => /files_metadata|tree_children/.test(f.cmd))
      .filter((f) => !String(f.args.folderPath ?? '').startsWith('/')).map((f) => f.args);
    await page.select('#nav-root', 'absolute');
    await page.type('#nav-path', seed.listedFolder);
    await page.click('#nav-go');
    await page.waitForFunction(() => document.querySelectorAll('.listing .entry').length > 0);
    const read = (sel) => page.$$eval(sel, (n) => n.map((e) => [e.dataset.kind, e.querySelector('.icon').textContent,
      e.querySelector('.entry-name').textContent, e.querySelector('.size').textContent]).sort((a, b) => (a[2] < b[2] ? -1 : 1)));
    out.listing = await read('.listing .entry');
    await page.waitForFunction((p) => document.querySelector(`.tree .tree-node[data-path="${p}"] > ul > .tree-node`), {}, seed.listedFolder);
    out.tree = await read(`.tree .tree-node[data-path="${seed.listedFolder}"] > ul > .tree-node > .entry`);
    await collect(page);
    await page.close();
    return out;
  },

  // Copy jobs, their destination chosen in the dialog's tree: one runs to
  // its end with its bar full, one is cancelled.
  async copyJobs() {
    const page = await openPage('#/files/' + seed.searchContext);
    await page.waitForSelector('#nav-path');
    await page.select('#nav-root', 'absolute');
    await page.type('#nav-path', seed.copy.folder);
    await page.click('#nav-go');
    await page.waitForFunction(() => document.querySelectorAll('.listing .entry').length > 0);
    const job = (i) => `.copy-job:nth-child(${i})`;
    const state = (i) => page.$eval(job(i), (n) => ({
      status: n.dataset.status, value: n.querySelector('progress').value, max: n.querySelector('progress').max,
      indeterminate: !n.querySelector('progress').hasAttribute('value'), text: n.querySelector('.job-status').textContent,
      error: n.querySelector('.error')?.textContent ?? null,
    }));
    const start = async (name, into) => {
      const shown = await copyOrMove(page, 'copy', { name, folder: into });
      if (shown !== null) throw new Error('the destination dialog refused: ' + shown);
    };
    await start(seed.copy.name, seed.copy.into);
    const seen = [];
    for (let i = 0; i < 600; i += 1) {
      const s = await page.$(job(1)) ? await state(1) : null;
      if (s && (seen.length === 0 || seen.at(-1).status !== s.status)) seen.push(s);
      if (s && ['completed', 'cancelled', 'failed'].includes(s.status)) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    const out = { first: await state(1), statuses: seen.map((s) => s.status) };
    await start(seed.cancel.name, seed.cancel.into);
    await page.waitForSelector(job(2) + ' .job-cancel');
    await page.click(job(2) + ' .job-cancel');
    await page.waitForFunction((s) => ['completed', 'cancelled', 'failed'].includes(document.querySelector(s).dataset.status), {}, job(2));
    out.second = await state(2);
    out.cancelGone = await page.$$eval(job(2) + ' .job-cancel', (n) => n.length);
    // A copy onto one that is there is refused with the job's own words.
    await start(seed.copy.name, seed.copy.into);
    await page.waitForFunction((s) => ['completed', 'cancelled', 'failed'].includes(document.querySelector(s)?.dataset.status), {}, job(3));
    out.third = await state(3);
    out.thirdCore = await coreCopy(page, seed.copy.folder + '/' + seed.copy.name, seed.copy.into + '/' + seed.copy.name);
    out.jobName = await page.$eval(job(3) + ' .job-name', (n) => n.textContent);
    await collect(page);
    await page.close();
    return out;
  },

  // Two web apps shift-clicked become a group, shown in its colour, and
  // then a split screen.
  async groupSplit() {
    const page = await openCanvas();
    const pick = async () => {
      await page.keyboard.down('Shift');
      for (const id of seed.pair) await page.click(`.box[data-id="${id}"] .handle`);
      await page.keyboard.up('Shift');
    };
    await pick();
    const out = { enabled: await page.$eval('#make-group', (n) => !n.disabled) && await page.$eval('#make-split', (n) => !n.disabled) };
    await page.click('#make-group');
    await page.waitForFunction((ids) => ids.every((id) => getComputedStyle(document.querySelector(`.box[data-id="${id}"]`)).boxShadow.includes('rgb(78, 154, 106)')), {}, seed.pair);
    out.groupedShadow = await page.$eval(`.box[data-id="${seed.pair[0]}"]`, (n) => getComputedStyle(n).boxShadow);
    out.afterGroup = await page.$eval('#make-group', (n) => n.disabled);
    await pick();
    await page.click('#make-split');
    await page.waitForSelector('.box.split');
    out.split = await page.$$eval('.box.split', (n) => n.map((b) => b.querySelector('.split-members').textContent));
    await collect(page);
    await page.close();
    return out;
  },

  async contexts() {
    const page = await openPage('#/');
    await page.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length === n
      && document.querySelectorAll('.preview').length > 0, {}, seed.contextCount);
    const out = await page.$$eval('li[data-context-id]', (items) => items.map((li) => ({
      id: li.dataset.contextId,
      title: li.querySelector('.title').textContent,
      description: li.querySelector('.description').textContent,
      active: li.classList.contains('active'),
      previews: Array.from(li.querySelectorAll('.preview')).map((p) => p.dataset.appId),
      elements: li.querySelectorAll('*').length,
    })));
    const result = { contexts: out, pwned: await pwned(page), images: await page.$$eval('main img, main script', (n) => n.length) };
    // New context: the list grows by the created row.
    await page.type('#new-context-title', 'Made in the page');
    await page.click('#new-context');
    await page.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length === n + 1, {}, seed.contextCount);
    result.created = await page.$$eval('li[data-context-id] .title', (n) => n.map((x) => x.textContent).filter((t) => t === 'Made in the page').length);
    // A title of 10,000 characters of markup, past the field's own limit: the
    // refusal stands where the action was, as text.
    await page.$eval('#new-context-title', (n, text) => { n.removeAttribute('maxlength'); n.value = text; }, seed.longTitle);
    await page.click('#new-context');
    await page.waitForFunction(() => !document.querySelector('[data-error="context.create"]').hidden);
    result.refused = await page.$eval('[data-error="context.create"]', (n) => ({ text: n.textContent, elements: n.childElementCount }));
    result.afterRefusal = await page.$$eval('li[data-context-id]', (n) => n.length);
    // Making a context opened it: the one active before is chosen again for the scenarios after this one.
    const activeBefore = out.find((c) => c.active)?.id;
    if (activeBefore) {
      await page.click(`li[data-context-id="${activeBefore}"] .title`);
      await page.waitForFunction((id) => document.querySelector(`li[data-context-id="${id}"]`).classList.contains('active'), {}, activeBefore);
    }
    await collect(page);
    await page.close();
    return result;
  },

  async canvas() {
    const page = await openCanvas();
    const result = await page.evaluate(() => {
      const canvas = document.querySelector('.canvas').getBoundingClientRect();
      const boxes = {};
      for (const box of document.querySelectorAll('.canvas .box')) {
        const r = box.getBoundingClientRect();
        boxes[box.dataset.id] = { kind: box.dataset.kind, left: r.left - canvas.left - 1, top: r.top - canvas.top - 1, width: r.width, height: r.height };
      }
      const notes = {};
      for (const box of document.querySelectorAll('.canvas .box.note')) notes[box.dataset.id] = box.querySelector('textarea').value;
      const urls = {};
      for (const box of document.querySelectorAll('.canvas .box.app')) urls[box.dataset.id] = box.querySelector('.url').textContent;
      return { canvas: { width: canvas.width - 2, height: canvas.height - 2 }, boxes, notes, urls, elements: document.querySelectorAll('.canvas *').length, usage: Array.from(document.querySelectorAll('.usage')).map((u) => u.textContent), counters: (document.querySelector('.canvas').innerText.match(/calls: \d+/g) || []).length };
    });
    result.pwned = await pwned(page);
    await collect(page);
    await page.close();
    return result;
  },

  async drag() {
    const hash = '#/canvas/' + seed.canvasContext;
    const mover = await openPage(hash);
    const watcher = await openPage(hash);
    const sel = `.box[data-id="${seed.dragNote}"]`;
    await mover.waitForSelector(sel);
    await watcher.waitForSelector(sel);
    const rect = (n) => ({ left: n.getBoundingClientRect().left, top: n.getBoundingClientRect().top });
    const before = await watcher.$eval(sel, rect);
    const handle = await mover.$(sel + ' .handle');
    const box = await handle.boundingBox();
    const x = box.x + 10;
    const y = box.y + 5;
    await mover.bringToFront();
    await mover.mouse.move(x, y);
    await mover.mouse.down();
    await mover.mouse.move(x + 60, y + 40, { steps: 4 });
    await mover.mouse.move(x + 120, y + 80, { steps: 4 });
    await mover.mouse.up();
    await watcher.waitForFunction((s, b) => {
      const n = document.querySelector(s);
      return n && (n.getBoundingClientRect().left !== b.left || n.getBoundingClientRect().top !== b.top);
    }, {}, sel, before);
    const after = await watcher.$eval(sel, rect);
    const canvas = await watcher.$eval('.canvas', (n) => ({ width: n.clientWidth, height: n.clientHeight }));
    for (const p of [mover, watcher]) await collect(p);
    await mover.close();
    await watcher.close();
    return { before, after, moved: { x: 120, y: 80 }, canvas };
  },

  // The usage marks from the statistics, on the Diagnostics page for the
  // active context, asked again when the database says they changed: an open
  // recorded elsewhere shows up without a reload.
  async usage() {
    const page = await openPage('#/status');
    const marks = () => page.$$eval('.usage-row', (n) => Object.fromEntries(n.map((b) => [b.dataset.id, {
      mark: b.querySelector('.usage').textContent, stale: b.querySelector('.stale').textContent === 'stale',
    }])));
    await page.waitForFunction((id) => (document.querySelector(`.usage-row[data-id="${id}"] .usage`)?.textContent || '') !== '', {}, seed.usedApp);
    const before = await marks();
    const recorded = await page.evaluate((id) => window.__BRINDLECOURT__.invoke('db_execute_mutation',
      { input: { name: 'canvasAppUsage.record', args: { canvasAppId: id } } }).then(() => 'ok', (e) => String(e)), seed.openedApp);
    await page.waitForFunction((id, was) => document.querySelector(`.usage-row[data-id="${id}"] .usage`).textContent !== was,
      {}, seed.openedApp, before[seed.openedApp].mark);
    const after = await marks();
    await collect(page);
    await page.close();
    return { before, recorded, after };
  },

  // An app box dragged by its handle: one rect update on the drop.
  async appDrag() {
    const page = await openPage('#/canvas/' + seed.canvasContext);
    const sel = `.box[data-id="${seed.dragApp}"]`;
    await page.waitForSelector(sel);
    const frames = await watchFrames(page);
    const rect = (n) => ({ left: n.getBoundingClientRect().left, top: n.getBoundingClientRect().top });
    const before = await page.$eval(sel, rect);
    const box = await (await page.$(sel + ' .handle')).boundingBox();
    const x = box.x + 10;
    const y = box.y + 5;
    // Another box may lie over this one after the scenarios before.
    const onTop = await page.evaluate((s, px, py) => document.querySelector(s).contains(document.elementFromPoint(px, py)), sel, x, y);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 50, y + 20, { steps: 4 });
    await page.mouse.move(x + 100, y + 50, { steps: 4 });
    await page.mouse.up();
    await frames.until((f) => f.some((x) => x.cmd === 'db_execute_mutation' && x.reply));
    // The echo of the write keeps the box where it was dropped.
    await new Promise((r) => setTimeout(r, 300));
    const after = await page.$eval(sel, rect);
    const canvas = await page.$eval('.canvas', (n) => ({ width: n.clientWidth, height: n.clientHeight }));
    const writes = frames.sent.filter((f) => f.cmd === 'db_execute_mutation').map((f) => ({ name: f.args.input.name, reply: f.reply }));
    await collect(page);
    await page.close();
    return { onTop, before, after, canvas, writes };
  },

  // An app box opens its web app as a tab at the box's rectangle, the view
  // shows the tab's link, and leaving the view hides the tab.
  async webApp() {
    const page = await openPage('#/canvas/' + seed.canvasContext);
    const open = `.box[data-id="${seed.webApp}"] a.open`;
    await page.waitForSelector(open);
    const frames = await watchFrames(page);
    await page.click(open);
    await page.waitForFunction(() => (document.querySelector('.tab-link')?.textContent || '') !== '');
    const shown = await page.evaluate(() => {
      const r = document.querySelector('.tab-frame').getBoundingClientRect();
      return {
        hash: window.location.hash,
        title: document.querySelector('[data-view="webapp"]').closest('section').querySelector('h2').textContent,
        link: document.querySelector('.tab-link').textContent,
        frame: { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) },
        error: document.querySelector('[data-error="tab"]').hidden ? null : document.querySelector('[data-error="tab"]').textContent,
      };
    });
    // The tab's loading state as the tab core reports it.
    await page.waitForFunction(() => [...document.querySelectorAll('.tab-events li')]
      .some((li) => li.dataset.event === 'nav-state-event'), { timeout: 15000 }).catch(() => {});
    shown.events = await page.$$eval('.tab-events li', (n) => n.map((li) => [li.dataset.event, li.textContent]));
    await go(page, '#/canvas/' + seed.canvasContext);
    // The view's hide: the first after its create (the card's came before).
    await frames.until((f) => f.some((x, i) => x.cmd === 'hide_browser_tab' && i > f.findIndex((y) => y.cmd === 'create_browser_tab')));
    await frames.until((f) => f.every((x) => x.reply));
    // The view's own calls for its tab: from its create (the card made the
    // tab before) to the hide as it leaves; the card's stream calls aside.
    const viewCalls = frames.sent.filter((f) => /^(create|open|hide)_browser_tab$|^set_browser_rect$|^get_browser_link$/.test(f.cmd)
      && f.args && f.args.id === seed.webApp);
    const from = viewCalls.findIndex((f) => f.cmd === 'create_browser_tab');
    const to = viewCalls.findIndex((f, i) => i > from && f.cmd === 'hide_browser_tab');
    const tabs = viewCalls.slice(from, to + 1);
    // Hidden, not closed: the tab still answers with its link.
    const linkAfter = await page.evaluate((id) => window.__BRINDLECOURT__.invoke('get_browser_link', { id }), seed.webApp);
    await collect(page);
    await page.close();
    return { ...shown, tabs, linkAfter };
  },

  async note() {
    const page = await openCanvas();
    const known = await page.$$eval('.box.note', (n) => n.map((x) => x.dataset.id));
    await page.click('#new-note');
    await page.waitForFunction((n) => document.querySelectorAll('.box.note').length === n + 1, {}, known.length);
    const id = await page.$$eval('.box.note', (n, k) => n.map((x) => x.dataset.id).find((i) => !k.includes(i)), known);
    await page.type(`.box[data-id="${id}"] textarea`, 'first line', { delay: 5 });
    // Blur flushes what the debounce still holds.
    await page.click('h2');
    await page.waitForFunction(() => true);
    const writes = await page.evaluate(async (noteId) => {
      // The echo of the write comes back through the pool.
      for (let i = 0; i < 100; i += 1) {
        await new Promise((r) => setTimeout(r, 50));
        if (document.activeElement.tagName !== 'TEXTAREA') break;
      }
      return document.querySelector(`.box[data-id="${noteId}"] textarea`).value;
    }, id);
    await collect(page);
    await page.close();
    return { id, shown: writes };
  },

  async search() {
    const page = await openPage('#/search/' + seed.searchContext);
    await page.waitForSelector('#search-box');
    await page.type('#search-box', seed.query, { delay: 20 });
    // Each key asks at once: the hits read are those of the whole query.
    await page.waitForFunction((q) => document.querySelector('.results').dataset.query === q
      && document.querySelectorAll('.hit').length > 0, {}, seed.query);
    const hits = await page.$$eval('.hit', (n) => n.map((h) => ({
      kind: h.dataset.kind || 'context', id: h.dataset.id,
      marks: Array.from(h.querySelectorAll('mark')).map((m) => m.textContent),
      text: h.querySelector('.search-text').textContent,
    })));
    await page.keyboard.press('Enter');
    // The empty box shows this context's history.
    await new Promise((r) => setTimeout(r, 300));
    await page.click('#search-box', { clickCount: 3 });
    await page.keyboard.press('Backspace');
    await page.waitForFunction((q) => Array.from(document.querySelectorAll('.history-entry')).some((e) => e.textContent === q), {}, seed.query);
    const history = await texts(page, '.history-entry');
    await page.type('#search-box', seed.query);
    await page.waitForSelector('.context-hit a');
    await page.click('.context-hit a');
    await page.waitForFunction(() => window.location.hash.startsWith('#/canvas/'));
    const opened = await page.evaluate(() => window.location.hash);
    await collect(page);
    await page.close();
    return { hits, history, opened };
  },

  async files() {
    const page = await openPage('#/files/' + seed.filesContext);
    await page.waitForSelector('#nav-path');
    await page.select('#nav-root', 'home');
    await page.type('#nav-path', 'Documents/Reports');
    await page.click('#nav-go');
    await page.waitForFunction(() => document.querySelector('.where').dataset.path === 'Documents/Reports');
    await page.type('#link-name', 'Reports');
    await page.type('#link-target', 'Documents/Reports');
    await page.click('#link-create');
    await page.waitForSelector('li.link');
    await page.$eval('li.link .link-name', (n) => { n.value = ''; });
    await page.type('li.link .link-name', 'Quarterly');
    await page.click('li.link .rename');
    await page.waitForFunction(() => document.querySelector('li.link .link-label').textContent.startsWith('Quarterly'));
    await page.select('#sort-column', 'modified');
    await page.select('#sort-direction', 'desc');
    await page.click('#sort-save');
    await page.waitForFunction(() => document.querySelector('.sort-state').textContent === 'Sorted by modified, descending');
    await collect(page);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelector('.where') && document.querySelector('.where').dataset.path === 'Documents/Reports'
      && document.querySelector('.sort-state').textContent === 'Sorted by modified, descending' && document.querySelectorAll('li.link').length === 1);
    await page.waitForFunction(() => !document.querySelector('.listing').textContent.startsWith('Loading'));
    const out = await page.evaluate(() => ({
      where: document.querySelector('.where').dataset.path,
      links: Array.from(document.querySelectorAll('li.link .link-label')).map((n) => n.textContent),
      sort: document.querySelector('.sort-state').textContent,
      listing: document.querySelector('.listing').textContent,
      tree: document.querySelector('.tree').textContent,
      trash: Array.from(document.querySelectorAll('li.trash-entry')).map((n) => n.dataset.id),
    }));
    // Remove the link and the trash entry again.
    await page.click('li.link .remove');
    await page.waitForFunction(() => document.querySelectorAll('li.link').length === 0);
    if (out.trash.length) {
      await page.click('li.trash-entry .remove');
      await page.waitForFunction(() => document.querySelectorAll('li.trash-entry').length === 0);
    }
    await page.click('#nav-reset');
    await page.waitForFunction(() => document.querySelector('.where').dataset.path === '');
    await collect(page);
    await page.close();
    return out;
  },

  // After many pool events and view switches the canvas shows exactly its
  // rows and the page holds as many listeners as at the start.
  async churn() {
    const page = await openPage('#/status');
    await page.waitForSelector('#locale');
    const start = await page.evaluate(() => window.__BRINDLECOURT__.listenerCount());
    const hash = '#/canvas/' + seed.canvasContext;
    const events = Number(seed.churnEvents || 1000);
    await page.evaluate(async (h, n, ids) => {
      const invoke = window.__BRINDLECOURT__.invoke;
      window.location.hash = h;
      const batch = [];
      for (let i = 0; i < n; i += 1) {
        const id = ids[i % ids.length];
        batch.push(invoke('db_execute_mutation', { input: { name: 'canvasNote.updateRect', args: { id, positionX: (i % 50) / 100, positionY: (i % 30) / 100 } } }));
        if (batch.length === 50) await Promise.all(batch.splice(0));
      }
      await Promise.all(batch);
    }, hash, events, seed.churnNotes);
    const views = ['#/', hash, '#/search/' + seed.canvasContext, '#/files/' + seed.canvasContext, '#/status'];
    for (let i = 0; i < 50; i += 1) {
      await go(page, views[i % views.length]);
      await page.waitForFunction(() => document.querySelector('[data-view]') !== null);
    }
    await go(page, hash);
    await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n, {}, seed.churnBoxes);
    await new Promise((r) => setTimeout(r, 300));
    const out = await page.evaluate(() => ({ boxes: document.querySelectorAll('.canvas .box').length }));
    await go(page, '#/status');
    await page.waitForSelector('#locale');
    out.listenersAtStart = start;
    out.listenersAtEnd = await page.evaluate(() => window.__BRINDLECOURT__.listenerCount());
    await collect(page);
    await page.close();
    return out;
  },

  // Measured, not asserted: first draw of many contexts and a full canvas,
  // and from a drop to the row's change seen on another page.
  async perf() {
    let started = Date.now();
    const empty = await openPage('#/status');
    const emptyPageMs = Date.now() - started;
    await empty.close();
    started = Date.now();
    const list = await openPage('#/');
    await list.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length >= n, { timeout: 60000 }, seed.contextCount);
    const contextsMs = Date.now() - started;
    await list.close();
    started = Date.now();
    const hash = '#/canvas/' + seed.canvasContext;
    const mover = await openPage(hash);
    await mover.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n, { timeout: 60000 }, seed.boxCount);
    const canvasMs = Date.now() - started;
    const watcher = await openPage(hash);
    const sel = `.box[data-id="${seed.dragNote}"]`;
    await watcher.waitForSelector(sel);
    const drops = [];
    for (let i = 0; i < 5; i += 1) {
      await mover.bringToFront();
      const box = await (await mover.$(sel + ' .handle')).boundingBox();
      const before = await watcher.$eval(sel, (n) => n.style.left);
      await mover.mouse.move(box.x + 5, box.y + 5);
      await mover.mouse.down();
      await mover.mouse.move(box.x + 25, box.y + 15, { steps: 2 });
      const t = Date.now();
      await mover.mouse.up();
      await watcher.waitForFunction((s, b) => document.querySelector(s).style.left !== b, { polling: 5 }, sel, before);
      drops.push(Date.now() - t);
    }
    for (const p of [mover, watcher]) await collect(p);
    await mover.close();
    await watcher.close();
    return { emptyPageMs, contextsMs, canvasMs, dropToRowSeenMs: drops };
  },

  // The about page, and its way back to the contexts.
  async about() {
    const page = await openPage('', 'about.html');
    await page.waitForSelector('main p a');
    await page.waitForFunction(() => document.querySelectorAll('.licence').length > 0 &&
      document.querySelector('#about-version').textContent !== '…');
    const out = await page.evaluate(() => ({
      heading: document.querySelector('h1').textContent,
      text: document.querySelector('main p').textContent.replace(/\s+/g, ' ').trim(),
      back: document.querySelector('main p a').getAttribute('href'),
      nav: document.querySelectorAll('nav').length,
      version: document.querySelector('#about-version').textContent,
      engines: [...document.querySelectorAll('.about-facts dt')].map((d) => d.textContent),
      licences: [...document.querySelectorAll('.licence summary')].map((s) => s.textContent),
      texts: [...document.querySelectorAll('.licence pre')].length,
    }));
    await collect(page);
    await page.click('main p a');
    await page.waitForFunction(() => document.querySelectorAll('li[data-context-id]').length > 0);
    out.backAt = await page.evaluate(() => window.location.pathname.split('/').pop());
    await collect(page);
    await page.close();
    return out;
  },

  async status() {
    const page = await openPage('#/status');
    const rows = ['#version', '#locale', '#db-status', '#data-folder', '#sync', '#sync-read', '#sync-write', '#overlay'];
    await page.waitForFunction((ids) => ids.every((id) => !(document.querySelector(id)?.textContent ?? '…').startsWith('…')), {}, rows);
    const read = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-view=status] dd')]
      .map((d) => [d.id, d.textContent])));
    const out = await read();
    await page.click('#db-probe-run');
    await page.waitForFunction(() => !/^(not run|running…)$/.test(document.querySelector('#db-probe').textContent));
    out.probe = (await read())['db-probe'];
    await page.click('#copy-details');
    await page.waitForFunction(() => /copied|copy/i.test(document.querySelector('.snackbar-text')?.textContent ?? ''));
    out.snack = await page.$eval('.snackbar-text', (n) => n.textContent);
    out.copied = await page.evaluate(() => window.__BRINDLECOURT__.invoke('clipboard_read', {}));
    await collect(page);
    await page.close();
    return out;
  },

  // Quit, decline, Quit again and confirm with a note edit still pending:
  // the page writes it when asked to prepare, then the process ends.
  async quit() {
    const page = await openPage('#/canvas/' + seed.canvasContext);
    const sel = `.box[data-id="${seed.dragNote}"] textarea`;
    await page.waitForSelector(sel);
    const seenDialogs = [];
    await page.click('#quit');
    await page.waitForFunction(() => document.getElementById('exit-dialog').open);
    seenDialogs.push('confirm');
    await page.click('#exit-stay');
    await page.waitForFunction(() => !document.getElementById('exit-dialog').open);
    await new Promise((r) => setTimeout(r, 300));
    const stillUp = await page.evaluate(() => window.__BRINDLECOURT__.connected());
    await page.click(sel, { clickCount: 3 });
    await page.type(sel, seed.quitText);
    await page.click('#quit');
    await page.waitForFunction(() => document.getElementById('exit-dialog').open);
    seenDialogs.push('confirm');
    page.__seen.ended = true;
    await page.click('#exit-confirm');
    await page.waitForFunction(() => !document.getElementById('offline').hidden, { timeout: 30000 });
    await collect(page);
    return { stillUp, dialogs: seenDialogs, banner: await page.$eval('#offline', (n) => n.textContent) };
  },

  // The harness sends SIGINT after the "ready" line; the page answers the
  // prepare request with the note edit it still holds.
  async sigint() {
    const page = await openPage('#/canvas/' + seed.canvasContext);
    const sel = `.box[data-id="${seed.dragNote}"] textarea`;
    await page.waitForSelector(sel);
    await page.evaluate(() => {
      window.__prepared__ = [];
      window.__BRINDLECOURT__.listen('app-exit-prepare-requested', (e) => window.__prepared__.push(e.payload.stage));
    });
    await page.click(sel, { clickCount: 3 });
    await page.type(sel, seed.quitText);
    page.__seen.ended = true;
    run().say({ ready: true });
    await page.waitForFunction(() => !document.getElementById('offline').hidden, { timeout: 30000 });
    await collect(page);
    return { prepared: await page.evaluate(() => window.__prepared__) };
  },
});


// More scenarios, one module per area in scenarios/: each default-exports a
// function that is given a run's kit (the helpers above, its seed, url and
// browser context) and returns its scenarios by name.
const moreDir = new URL('./scenarios/', import.meta.url);
const moreScenarios = [];
if (existsSync(moreDir)) {
  for (const file of readdirSync(moreDir).filter((f) => f.endsWith('.mjs')).sort()) {
    moreScenarios.push((await import(new URL(file, moreDir))).default);
  }
}

function scenarioTable(state) {
  const kit = {
    browser: state.context, base: state.base, seed: state.seed, env: state.env, say: state.say, openPage, openCanvas, collect, go, texts, pwned, watchFrames, lowContrast, rawCodes,
    pageServer, fixtureServer, withFixture, until, probe, listingShown, chooseDestination, finishDestination, copyOrMove, coreCopy, coreRefusal, near, RED, GREEN, BLUE, addApp, madeCard, surfaceRect,
    syncShown, syncShownIn, signIn, messengerServer, openMessenger, permissionServer, attachmentServer,
  };
  const scenarios = builtInScenarios(state.seed);
  for (const more of moreScenarios) {
    for (const [name, scenario] of Object.entries(more(kit))) {
      if (scenarios[name]) throw new Error('scenario ' + name + ' is named twice');
      scenarios[name] = scenario;
    }
  }
  return scenarios;
}

async function runScenarios(names, state) {
  const results = {};
  try {
    const scenarios = scenarioTable(state);
    for (const name of names.split(',')) {
      if (!scenarios[name]) throw new Error('no scenario ' + name);
      const started = Date.now();
      results[name] = await scenarios[name]();
      results[name].ms = Date.now() - started;
    }
  } catch (error) {
    results.error = String(error && error.stack ? error.stack : error);
  }
  results.consoleErrors = state.watched.flatMap((s) => s.consoleErrors);
  results.pageErrors = state.watched.flatMap((s) => s.pageErrors);
  results.csp = state.watched.flatMap((s) => s.csp);
  return results;
}

// Runs the scenarios `names` in `context` on the main window at `base`: each
// one's result, or the error that stopped them, and what the pages logged.
// `env` is the environment of the programs a scenario runs.
// `say` gets the lines a scenario has for the harness meanwhile. Once
// `signal` aborts (a time-out, a client gone) the verdict says so at once;
// the caller then closes the context, which ends what still runs in it.
async function drive({ names, base, seed, env, context }, say, signal) {
  const state = { base, seed, env, context, watched: [], waitingFor: null, say: (line) => signal.aborted || say(line) };
  let stop;
  const stopped = new Promise((resolve) => {
    stop = () => resolve({ error: signal.reason === 'timed out' ? 'timed out' : String(signal.reason), waitingFor: state.waitingFor });
    if (signal.aborted) stop();
    else signal.addEventListener('abort', stop, { once: true });
  });
  try {
    return await Promise.race([runs.run(state, () => runScenarios(names, state)), stopped]);
  } finally {
    signal.removeEventListener('abort', stop);
  }
}

// A close that may hang on a browser that no longer answers.
const closed = (what) => Promise.race([what.close().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);

// The shared browser's DevTools address, or null when there is none to use
// (not asked for, or gone: a browser of our own then).
async function sharedBrowser() {
  if (!process.env.BC_DRIVE_BROWSER) return null;
  let record;
  try {
    record = JSON.parse(readFileSync(process.env.BC_DRIVE_BROWSER, 'utf8'));
  } catch {
    return null;
  }
  if (typeof record?.endpoint !== 'string' || !record.endpoint.startsWith('ws://127.0.0.1:')) return null;
  return puppeteer.connect({ browserWSEndpoint: record.endpoint, defaultViewport: viewport, protocolTimeout: 60000 }).catch(() => null);
}

// One run in a process of its own: in the shared browser, else in a browser
// it starts with a temporary profile.
async function driveOnce([names, base, seedText]) {
  const seed = seedText ? JSON.parse(seedText) : {};
  const profile = mkdtempSync(join(tmpdir(), 'bc-drive-'));
  const timer = new AbortController();
  const guard = setTimeout(() => timer.abort('timed out'), Number(process.env.BC_DRIVE_TIMEOUT_MS || 120000));
  let browser = await sharedBrowser();
  let launched = null;
  let context;
  if (browser) {
    context = await browser.createBrowserContext();
  } else {
    const chromium = drivingChromium();
    browser = await puppeteer.launch({
      executablePath: chromium, pipe: true, headless: headlessFor(chromium), userDataDir: profile, args: chromiumArgs(chromium),
      dumpio: Boolean(process.env.BC_DRIVE_DUMPIO), defaultViewport: viewport,
    });
    launched = browser;
    context = browser.defaultBrowserContext();
  }
  const results = await drive({ names, base, seed, env: process.env, context }, (line) => console.log(JSON.stringify(line)), timer.signal);
  clearTimeout(guard);
  if (timer.signal.aborted) {
    console.log(JSON.stringify(results));
    // The profile goes too, once the browser that writes it is stopped; a
    // shared browser stays for the next test, without this one's context.
    if (launched) launched.process()?.kill('SIGKILL');
    else await closed(context);
    rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    process.exit(1);
  }
  if (launched) await browser.close().catch(() => {});
  else await context.close().then(() => browser.disconnect()).catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  console.log(JSON.stringify(results));
  process.exit(results.error ? 1 : 0);
}

// The test run's driver in the shared browser at `endpoint`, on `socket`;
// it tells its parent (shared_browser.mjs) once it listens.
async function serve([endpoint, socket]) {
  const browser = await puppeteer.connect({ browserWSEndpoint: endpoint, defaultViewport: viewport, protocolTimeout: 60000 });
  // Without its browser it is of no use: the scenarios then drive their own.
  browser.on('disconnected', () => process.exit(1));
  await serveDrives(socket, async (request, say, signal) => {
    const context = await browser.createBrowserContext();
    try {
      return await drive({ names: request.scenarios, base: request.base, seed: request.seed, env: request.env, context }, say, signal);
    } finally {
      await closed(context);
    }
  });
  process.send?.('listening');
  process.disconnect?.();
}

if (process.argv[2] === 'serve') await serve(process.argv.slice(3));
else await driveOnce(process.argv.slice(2));
