// The README's pictures of the main screens, in both colour schemes, taken
// the way a person gets them (not part of the test run):
//
//   node tests/frontend/screenshots.mjs [<out folder, default docs/screens>]
//
// It starts the built application (BC_APP, default build/src/main/brindlecourt)
// on a fresh data folder of its own under /tmp, with its own keyring and the
// LLM peer of the tests, and reaches every screen through the main window as
// a person does: contexts made by typing their names, web apps added by
// typing the addresses of pages it serves on 127.0.0.1, notes typed, a
// folder made in Files, a provider and passwords entered in the settings.
// Only what comes from outside is made here: the pages themselves, the files
// a person already has in the context's folder, two downloads and the
// messenger web app (the tests' fixture of it) with its chats.
//
// Each picture is 1280x800 PNG, reduced with pngquant when it is installed.
// The whole run is bounded (BC_SHOTS_TIMEOUT_S, 900 s); a screen that cannot
// be reached is named and the run ends with status 1.
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, chmodSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';
import { tone } from './scenarios/browserui.mjs';

const repo = new URL('../../', import.meta.url).pathname;
const out = resolve(process.argv[2] || join(repo, 'docs/screens'));
const program = process.env.BC_APP || join(repo, 'build/src/main/brindlecourt');
try {
  accessSync(program, constants.X_OK);
} catch {
  console.error(`no application at ${program}: build it first (scripts/build), or name it in BC_APP`);
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const children = [];
const home = mkdtempSync(join(tmpdir(), 'bc-shots-'));
// As root the database server runs as postgres, which must pass through.
chmodSync(home, 0o711);
let app = null;
let browser = null;
let ended = false;

async function end(code) {
  if (ended) return;
  ended = true;
  await browser?.close().catch(() => {});
  if (app) await stopApp(app).catch(() => {});
  for (const child of children.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
  process.exit(code);
}
const limit = Number(process.env.BC_SHOTS_TIMEOUT_S || 900);
const guard = setTimeout(() => {
  console.error(`the pictures took more than ${limit} s`);
  end(1);
}, limit * 1000);
process.on('SIGINT', () => end(130));
process.on('SIGTERM', () => end(143));

// The first line a child prints that matches `pattern`, within `ms`.
function lineOf(child, pattern, ms, what) {
  return new Promise((resolveLine, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = line.match(pattern);
      if (!m) return;
      clearTimeout(timer);
      resolveLine(m);
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} ended with ${code}`)); });
  });
}

// A Secret Service of our own (dbus and gnome-keyring, as the tests' keyring
// does) for the saved passwords and the provider's key; none when they are
// not installed.
async function startKeyring() {
  const bus = '/usr/bin/dbus-daemon';
  const keyring = '/usr/bin/gnome-keyring-daemon';
  try {
    accessSync(bus, constants.X_OK);
    accessSync(keyring, constants.X_OK);
  } catch {
    return null;
  }
  const folder = join(home, 'keyring');
  for (const sub of ['data', 'run', 'config']) mkdirSync(join(folder, sub), { recursive: true, mode: 0o700 });
  const env = { HOME: folder, XDG_DATA_HOME: join(folder, 'data'), XDG_RUNTIME_DIR: join(folder, 'run'),
    XDG_CONFIG_HOME: join(folder, 'config'), PATH: '/usr/bin:/bin' };
  const daemon = spawn(bus, ['--session', '--nofork', '--nopidfile', `--address=unix:path=${folder}/run/bus`, '--print-address=1'],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(daemon);
  const [address] = await lineOf(daemon, /^unix:.*$/, 10000, 'dbus-daemon');
  // It daemonises, and ends with its bus.
  execFileSync(keyring, ['--unlock', '--components=secrets', '--daemonize'],
    { env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, input: 'brindlecourt-shots', stdio: ['pipe', 'ignore', 'ignore'], timeout: 10000 });
  for (let i = 0; i < 250; i += 1) {
    try {
      const reply = execFileSync('/usr/bin/gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path',
        '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default'],
      { env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'ignore'], timeout: 2000 }).toString();
      if (!reply.includes("'/'")) return address;
    } catch {
      // Not served yet.
    }
    await new Promise((r) => setTimeout(r, 40));
  }
  throw new Error('the keyring did not serve its default collection within 10 s');
}

// The tests' LLM peer: its origin.
async function startLlm() {
  const peer = spawn(process.execPath, [join(repo, 'tests/peers/llm.mjs'), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(peer);
  const [port] = await lineOf(peer, /^\d+$/, 10000, 'the LLM peer');
  return `http://127.0.0.1:${port}`;
}

// The application, as scripts/run starts it, with every folder under `home`
// and no window of its own: the main window's address it prints.
async function startApp(bus) {
  const dirs = Object.fromEntries(['run', 'state', 'data', 'home', 'config', 'cache', 'share'].map((d) => [d, join(home, d)]));
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: dirs.home, XDG_RUNTIME_DIR: dirs.run, XDG_STATE_HOME: dirs.state, XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache, XDG_DATA_HOME: dirs.share, APP_DATA_DIR: dirs.data, BRINDLECOURT_NO_WINDOW: '1',
    DISPLAY: '', WAYLAND_DISPLAY: '', DBUS_SESSION_BUS_ADDRESS: bus || '' };
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  child.log = [];
  child.stderr.on('data', (d) => child.log.push(d.toString()));
  const [, url] = await lineOf(child, /open the main window at (http:\/\/127\.0\.0\.1:\d+\/w\/[A-Za-z0-9_-]+\/)/, 120000, 'the application');
  child.stdout.on('data', (d) => child.log.push(d.toString()));
  child.url = url;
  return child;
}

// Its own exit: SIGTERM, and the page's answer to the exit's first question
// given here, since no page is left to give it.
async function stopApp(child) {
  if (child.exitCode !== null) return;
  child.kill('SIGTERM');
  const gone = new Promise((r) => child.once('exit', r));
  const answered = (async () => {
    for (let i = 0; i < 100 && child.exitCode === null; i += 1) {
      if (child.log.join('').includes('[app_exit] shutdown started')) {
        await invoke('confirm_app_exit_prepared', { requestId: 1, succeeded: true }).catch(() => {});
        return;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const late = setTimeout(() => child.kill('SIGKILL'), 30000);
  await Promise.all([gone, answered]);
  clearTimeout(late);
}

// Reads only (ids and the context's folder): names are never set this way.
async function invoke(name, args) {
  const reply = await fetch(app.url + 'invoke/' + encodeURIComponent(name), {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(args), signal: AbortSignal.timeout(20000),
  });
  const body = await reply.json();
  if ('err' in body) throw new Error(name + ': ' + JSON.stringify(body.err));
  return body.ok;
}

// The pages of the web apps: each with its own title, as a person's would be.
const DOCUMENT = Buffer.alloc(3 * 1024 * 1024 + 200 * 1024, 0x25);
const TRICKLE = 200 * 1024 * 1024;
const html = (title, body, style = '') => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>
<body style="font:16px sans-serif;margin:0;background:#fdfcf7;${style}">${body}</body></html>`;
const header = (title, colour) => `<header style="background:${colour};color:#fff;padding:14px 20px;font-size:20px">${title}</header>`;
const card = (text) => `<p style="background:#eef2f8;border-radius:6px;padding:8px;margin:6px 0">${text}</p>`;
const PAGES = {
  '/board': html('Team board', `${header('Team board', '#23395d')}
<main style="display:grid;grid-template-columns:repeat(auto-fit,minmax(110px,1fr));gap:12px;padding:14px">
${['To do', 'Doing', 'Done'].map((t, i) => `<section style="background:#fff;border:1px solid #ddd;border-radius:8px;padding:10px">
<h3 style="margin:4px 0 10px">${t}</h3>${['Draft the plan', 'Review notes', 'Ship it'].slice(0, 3 - i).map(card).join('')}</section>`).join('')}
</main>`),
  '/invoices': html('Invoices', `${header('Invoices', '#5b3a8c')}
<table style="border-collapse:collapse;margin:14px;width:calc(100% - 28px)">
<tr style="text-align:left"><th>Number</th><th>Client</th><th>Due</th><th style="text-align:right">Amount</th></tr>
${[['2041', 'Harbour Print', '14 Jan', '€ 1,280.00'], ['2042', 'Lisbon Hotels', '21 Jan', '€ 640.50'], ['2043', 'Studio Norte', '2 Feb', '€ 2,115.00']]
    .map((r) => `<tr>${r.map((c, i) => `<td style="border-top:1px solid #ddd;padding:8px 4px${i === 3 ? ';text-align:right' : ''}">${c}</td>`).join('')}</tr>`).join('')}
</table>`),
  '/itinerary': html('Itinerary', `${header('Itinerary', '#b4531a')}
<ol style="padding:14px 34px;line-height:1.8"><li>Fri 09:40 flight to Lisbon</li><li>Sat tram 28 to Alfama</li><li>Sun Belém and the river</li></ol>`),
  '/flights': html('Flights', `${header('Flights', '#0b6e4f')}<p style="padding:14px">Lisbon, Friday 09:40, gate B12.</p>`),
  '/hotels': html('Hotels', `${header('Hotels', '#7a4e2d')}<p style="padding:14px">Two nights near Rossio, breakfast included.</p>`),
  '/radio': html('Radio', '<p>On air: morning news</p><audio id="a" src="/tone.wav" loop></audio><script>document.getElementById(\'a\').play().catch(() => {});</script>',
    'font-size:20px;background:#14213d;color:#fff;display:grid;place-items:center;height:100vh'),
};
const site = createServer((req, res) => {
  const attachment = (name, size) => ({ 'content-type': 'application/octet-stream', 'content-length': String(size),
    'content-disposition': `attachment; filename="${name}"`, 'cache-control': 'no-store' });
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/Launch%20brief.pdf') {
    res.writeHead(200, attachment('Launch brief.pdf', DOCUMENT.length)).end(DOCUMENT);
  } else if (path === '/Product%20video.mp4') {
    res.writeHead(200, attachment('Product video.mp4', TRICKLE));
    const timer = setInterval(() => res.write(Buffer.alloc(256 * 1024)), 100);
    const stop = setTimeout(() => res.destroy(), 60000);
    res.on('close', () => { clearInterval(timer); clearTimeout(stop); });
  } else if (path === '/tone.wav') {
    const wav = tone();
    res.writeHead(200, { 'content-type': 'audio/wav', 'content-length': wav.length }).end(wav);
  } else if (PAGES[path]) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(PAGES[path]);
  } else {
    res.writeHead(404, { 'content-type': 'text/plain' }).end('not here');
  }
});

// The messenger web app (the tests' fixture of it): four chats, connected;
// with ?base=N two of them write anew.
const now = Math.floor(Date.now() / 1000);
const CHATS = [
  [11, { _: 'user', id: 11, first_name: 'Ann', status: { _: 'userStatusOnline' } }, 'Lunch at noon? I booked the usual place.', 2, false],
  [12, { _: 'user', id: 12, first_name: 'Printer' }, 'The proofs are ready for Thursday.', 0, false],
  [-300, { _: 'chat', id: -300, title: 'Launch team' }, 'Pricing page is live on staging', 5, true],
  [-400, { _: 'channel', id: -400, title: 'Lisbon trip' }, 'Tickets are booked', 0, true],
];
const MESSENGER = `<!doctype html><meta charset="utf-8"><title>Messenger</title>
<script src="generators.js"></script><script src="webapp.js"></script><script>
__fixture.setConnection({ 'NET-2': { name: 'NET-2', status: 0, isFileNetworker: false } }, 2);
__fixture.setPeers([{ _: 'user', id: 777, first_name: 'Me', pFlags: { self: true } }, ...${JSON.stringify(CHATS.map((c) => c[1]))}]);
${JSON.stringify(CHATS)}.forEach(([peerId, , text, unread, out], i) => {
  __fixture.setMessages(peerId, [{ _: 'message', mid: 10 + i, date: ${now} - i * 600, peerId, fromId: out ? 777 : peerId,
    pFlags: out ? { out: true } : {}, message: text }]);
});
__fixture.setDialogs(${JSON.stringify(CHATS)}.map(([peerId, , , unread], i) => ({ peerId, folder_id: 0, top_message: 10 + i,
  read_inbox_max_id: unread ? 0 : 10 + i, unread_count: unread, unread_mentions_count: unread > 3 ? 1 : 0, unread_reactions_count: 0 })));
const base = Number(new URLSearchParams(location.search).get('base'));
const timer = setInterval(() => {
  if (!base || __fixture.listenerCount('history_multiappend') === 0) return;
  clearInterval(timer);
  [[11, 'Ann', 'Are we still on for Thursday?'], [12, 'Printer', 'The proofs are on their way.']].forEach(([id, name, text], i) => {
    __fixture.setPeer({ _: 'user', id, first_name: name });
    __fixture.raise('history_multiappend', { _: 'message', mid: base + i, date: Math.floor(Date.now() / 1000) + 5, peerId: id,
      fromId: id, pFlags: { unread: true }, message: text });
  });
}, 200);</script><body>chats</body>`;
const fixture = join(repo, 'src/plugins/browser/scripts/telegram/fixture/');
const messenger = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/generators.js' || path === '/webapp.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' }).end(readFileSync(join(fixture, path)));
  } else {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(MESSENGER);
  }
});

// A one-page PDF, its cross-reference table at the offsets its objects really have.
function briefPdf() {
  const lines = ['Launch brief', '', 'Goal: ship the pricing page by the 14th.', 'Press kit: photos, logo, two quotes.',
    'Support rota: three people for the first week.', 'Risks: the printer, the translations.'];
  const text = lines.map((l, i) => `BT /F1 ${i === 0 ? 28 : 14} Tf 60 ${760 - i * 34} Td (${l}) Tj ET`).join('\n');
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${text.length} >>\nstream\n${text}\nendstream`, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => String(o).padStart(10, '0') + ' 00000 n \n').join('');
  return pdf + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const go = (page, hash) => page.evaluate((h) => { window.location.hash = h; }, hash);

let lastPage = null;
async function openPage(hash, scheme = 'light') {
  const page = await browser.newPage();
  lastPage = page;
  const wait = page.waitForFunction.bind(page);
  page.waitForFunction = (fn, options = {}, ...rest) => wait(fn, { polling: 50, timeout: 30000, ...options }, ...rest);
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
  await page.goto(app.url + 'index.html' + hash, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
  return page;
}

// A promise that gives up after `ms`, saying what it was.
function bounded(what, promise, ms) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: not done within ${ms / 1000} s`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const written = [];
const missed = [];
// Each picture in both schemes, a page of its own each: `ready` brings the
// screen up, `after` puts back what the next scheme's picture starts from.
async function shoot(list) {
  for (const [name, hash, ready, after] of list) {
    for (const scheme of ['light', 'dark']) {
      let page = null;
      try {
        console.log(`${name} (${scheme})`);
        page = await openPage(hash, scheme);
        await bounded(name, ready(page, scheme), 120000);
        await page.evaluate(() => document.activeElement instanceof HTMLInputElement && document.activeElement.blur());
        const file = join(out, `${name}-${scheme}.png`);
        await page.screenshot({ path: file, type: 'png' });
        if (after) await after(page, scheme);
        try {
          execFileSync('pngquant', ['--force', '--skip-if-larger', '--strip', '--quality=70-95', '--output', file, file], { stdio: 'ignore' });
        } catch {
          // Not installed, or no gain: the picture stays as it was taken.
        }
        written.push([file, statSync(file).size]);
      } catch (e) {
        missed.push(`${name}-${scheme}: ${String(e?.message ?? e).split('\n')[0]}`);
        console.error(`could not reach ${name} (${scheme}): ${e?.message ?? e}`);
      } finally {
        await page?.close().catch(() => {});
      }
    }
  }
}
// A step a later picture needs: it failing ends the run, said in words.
async function step(what, fn) {
  console.log(what);
  try {
    return await bounded(what, fn(), 240000);
  } catch (e) {
    console.error(`could not ${what}: ${e?.stack ?? e}`);
    const seen = join(tmpdir(), 'bc-shots-failed.png');
    if (lastPage) await lastPage.screenshot({ path: seen }).then(() => console.error('the page then: ' + seen), () => {});
    if (app?.log) console.error(app.log.join('').split('\n').slice(-30).join('\n'));
    return end(1);
  }
}

// What a person does, in the sidebar and on a canvas.
const contextIds = (page) => page.$$eval('li[data-context-id]', (n) => n.map((x) => x.dataset.contextId));
async function makeContext(page, title) {
  const known = await contextIds(page);
  await page.click('#new-context-title');
  await page.type('#new-context-title', title);
  await page.keyboard.press('Enter');
  await page.waitForFunction((k) => [...document.querySelectorAll('li[data-context-id]')].some((n) => !k.includes(n.dataset.contextId)), {}, known);
  const id = (await contextIds(page)).find((i) => !known.includes(i));
  await page.waitForFunction((i) => window.location.hash.toLowerCase() === '#/canvas/' + i.toLowerCase(), {}, id);
  await page.waitForSelector('#new-note');
  return id;
}
async function addApp(page, address, title) {
  await page.click('#app-address', { clickCount: 3 });
  await page.type('#app-address', address);
  await page.click('#add-app-submit');
  // Named by the page's own title once it is loaded.
  const box = await page.waitForFunction((t) => [...document.querySelectorAll('.canvas .box.app')]
    .find((n) => n.textContent.includes(t))?.dataset.id, { timeout: 60000 }, title);
  return box.jsonValue();
}
async function newNote(page, text) {
  const known = await page.$$eval('.box.note', (n) => n.map((x) => x.dataset.id));
  await page.click('#new-note');
  await page.waitForFunction((k) => [...document.querySelectorAll('.box.note')].some((n) => !k.includes(n.dataset.id)), {}, known);
  const id = await page.$$eval('.box.note', (n, k) => n.map((x) => x.dataset.id).find((i) => !k.includes(i)), known);
  await page.type(`.box[data-id="${id}"] textarea`, text);
  // Leaving the note writes it.
  await page.click('main h2');
  await page.waitForFunction((i, t) => {
    const box = document.querySelector(`.box[data-id="${i}"]`);
    return box && !box.contains(document.activeElement) && (box.querySelector('textarea')?.value ?? box.textContent).includes(t);
  }, {}, id, text);
  return id;
}
const streaming = (page, n = 1) => page.waitForFunction((k) => document.querySelectorAll('.live[data-state="streaming"]').length >= k,
  { timeout: 60000 }, n);
// Cards whose handles are in sight, zoomed out (a few steps at most) as a person would.
async function inSight(page, cards) {
  const seen = () => page.evaluate((a) => {
    // The canvas may reach past the window's bottom.
    const view = document.querySelector('.canvas').getBoundingClientRect();
    const bottom = Math.min(view.bottom, window.innerHeight);
    const right = Math.min(view.right, window.innerWidth);
    return a.every((id) => {
      const r = document.querySelector(`.box[data-id="${id}"] .handle`)?.getBoundingClientRect();
      return r && r.top >= view.top && r.bottom <= bottom && r.left >= view.left && r.right <= right;
    });
  }, cards);
  for (let i = 0; i < 6 && !await seen(); i += 1) {
    await page.click('#zoom-out');
    await sleep(400);
  }
}
// The address bar's field, open with its address picked, so typing replaces it.
async function editAddress(page) {
  await page.click('#urlbar-edit');
  await page.waitForFunction(() => document.activeElement?.id === 'urlbar-input');
  await page.$eval('#urlbar-input', (n) => n.select());
}
// A card's menu, from a right-click on its top bar.
async function cardMenu(page, card) {
  await streaming(page, 1);
  await inSight(page, [card]);
  await page.click(`.box[data-id="${card}"] .handle`, { button: 'right' });
  await page.waitForSelector('.menu[role="menu"]');
}
const boxes = (page, n) => page.waitForFunction((k) => document.querySelectorAll('.canvas .box').length >= k, {}, n);
const profileOf = async (contextId) => (await invoke('db_subscribe_pool_changes', { input: { name: 'pool.context', contextId: null } }))
  .initialChanges.find((c) => c.id === contextId).cef_profile_id;

await new Promise((r) => site.listen(0, '127.0.0.1', r));
await new Promise((r) => messenger.listen(0, '127.0.0.1', r));
const siteUrl = `http://127.0.0.1:${site.address().port}`;
const messengerUrl = `http://127.0.0.1:${messenger.address().port}/`;
const bus = await step('start a keyring', startKeyring);
if (!bus) console.error('no dbus-daemon and gnome-keyring: the passwords, providers and agent pictures are left out');
const llm = await step('start the LLM peer', startLlm);
app = await step('start the application', () => startApp(bus));

const profile = mkdtempSync(join(home, 'chromium-'));
const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-sync', '--password-store=basic',
  '--proxy-server=http://127.0.0.1:9', '--hide-scrollbars', '--disable-background-timer-throttling', '--disable-renderer-backgrounding'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
browser = await step('start Chromium', () => puppeteer.launch({
  executablePath: process.env.BC_CHROMIUM || '/usr/lib/chromium/chromium', pipe: true, headless: true, userDataDir: profile, args,
  defaultViewport: { width: 1280, height: 800 },
}));

// A first start: nothing made yet; the tutorial in the sidebar, its skip
// asked first, and the snackbar that confirms it. Diagnostics starts the
// tutorial over for the pictures after it.
await shoot([
  ['first-start', '#/', async (page) => page.waitForSelector('#first-context')],
  ['tutorial', '#/', async (page) => {
    await page.waitForSelector('.tutorial');
    await page.waitForSelector('#system-network');
  }],
  ['tutorial-skip', '#/', async (page) => {
    await page.waitForSelector('.tutorial');
    await page.click('#tutorial-skip');
    await page.waitForSelector('#tutorial-skip-dialog[open]');
    await sleep(300);
  }, async (page) => page.click('#tutorial-skip-dialog .dialog-cancel')],
  ['snackbar', '#/', async (page) => {
    await page.waitForSelector('.tutorial');
    await page.click('#tutorial-skip');
    await page.waitForSelector('#tutorial-skip-dialog[open]');
    await page.click('#tutorial-skip-dialog .dialog-confirm');
    await page.waitForFunction(() => !document.getElementById('snackbar').hidden && !document.querySelector('.tutorial'));
    await sleep(300);
  }, async (page) => {
    await go(page, '#/status');
    await page.waitForSelector('#tutorial-restart');
    await page.click('#tutorial-restart');
    await page.waitForSelector('.tutorial');
  }],
]);

// The day starts: three contexts typed in the sidebar, the launch's last so
// that it is the one open.
const ids = {};
const apps = {};
await step('make the contexts and their canvases', async () => {
  const page = await openPage('#/');
  // The question on usage statistics, answered as a person would at once.
  await page.click('.consent-decline');
  await page.waitForFunction(() => !document.querySelector('.consent-decline') || document.querySelector('.consent-decline').disabled);
  ids.home = await makeContext(page, 'Home');
  apps.radio = await addApp(page, siteUrl + '/radio', 'Radio');
  ids.trip = await makeContext(page, 'Trip to Lisbon');
  apps.itinerary = await addApp(page, siteUrl + '/itinerary', 'Itinerary');
  apps.flights = await addApp(page, siteUrl + '/flights', 'Flights');
  ids.work = await makeContext(page, 'Product launch');
  // The files a person already has in the context's folder.
  const { path: folder } = await invoke('get_context_folder', { contextId: ids.work });
  ids.folder = folder;
  mkdirSync(join(folder, 'Photos'), { recursive: true });
  writeFileSync(join(folder, 'Pricing.md'), '# Pricing\n'.repeat(200));
  writeFileSync(join(folder, 'Launch plan.txt'), 'The plan.\n'.repeat(3000));
  writeFileSync(join(folder, 'Logo.svg'), '<svg xmlns="http://www.w3.org/2000/svg"/>');
  writeFileSync(join(folder, 'Launch brief.pdf'), briefPdf(), 'latin1');
  apps.board = await addApp(page, siteUrl + '/board', 'Team board');
  apps.invoices = await addApp(page, siteUrl + '/invoices', 'Invoices');
  await newNote(page, 'Launch checklist\n- press kit\n- pricing page\n- support rota');
  await newNote(page, 'Call with the printer on Thursday');
  await page.click('#add-file');
  await page.waitForSelector('.picker-add[data-name="Launch plan.txt"]');
  await page.click('.picker-add[data-name="Launch plan.txt"]');
  await page.waitForFunction(() => [...document.querySelectorAll('.box.file')].some((n) => n.textContent.includes('Launch plan.txt')));
  // A folder made in Files.
  await go(page, '#/files/' + ids.work);
  await page.waitForFunction(() => document.querySelectorAll('.listing .entry').length >= 4, { timeout: 60000 });
  await page.click('#new-folder');
  await page.waitForSelector('#new-folder-dialog[open] input');
  await page.type('#new-folder-dialog input', 'Press kit');
  await page.click('#new-folder-dialog .dialog-confirm');
  await page.waitForFunction(() => [...document.querySelectorAll('.listing .entry')].some((n) => n.textContent.includes('Press kit')));
  await page.close();
});

await shoot([
  ['canvas', '#/canvas/' + ids.work, async (page) => {
    await boxes(page, 5);
    await inSight(page, [apps.board, apps.invoices]);
    await streaming(page, 2);
    await sleep(1500);
  }],
  ['search', '#/canvas/' + ids.work, async (page) => {
    await boxes(page, 5);
    await page.keyboard.down('Control');
    await page.keyboard.press('k');
    await page.keyboard.up('Control');
    await page.keyboard.type('launch');
    await page.waitForSelector('.hit');
    await sleep(1000);
  }],
  ['files', '#/files/' + ids.work, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('.listing .entry').length >= 6, { timeout: 60000 });
  }],
  ['preview', '#/preview?path=' + encodeURIComponent(join(ids.folder, 'Launch brief.pdf')),
    async (page) => page.waitForSelector('.preview-pdf canvas[data-drawn="true"]', { timeout: 60000 })],
  // Downloads are listed from the window's opening: started once the page is
  // there, as a web app's link would start them.
  ['downloads', '#/downloads', async (page) => {
    const profileId = await profileOf(ids.work);
    const start = (file) => page.evaluate((a) => window.__BRINDLECOURT__.invoke('new_download', a), { url: `${siteUrl}/${file}`, contextId: ids.work, profileId });
    await start('Launch%20brief.pdf');
    await page.waitForSelector('.download[data-state="Finished"]', { timeout: 60000 });
    await start('Product%20video.mp4');
    await page.waitForFunction(() => Number(document.querySelector('.download[data-state="InProgress"] progress')?.getAttribute('value')) > 2,
      { timeout: 60000 });
  }, async (page) => {
    // The next picture starts again from nothing: the trickle stops, the file goes.
    const path = await page.$eval('.download[data-state="Finished"] .download-name', (n) => n.title);
    await invoke('cancel_all_downloads', {});
    rmSync(path, { force: true });
  }],
]);

// The address bar: a few places typed in it (that is its history), then the
// start of an address typed again with its suggestions.
await step('type addresses in a web app\'s bar', async () => {
  const page = await openPage('#/app/' + ids.work + '/' + apps.board);
  await streaming(page, 1);
  for (const place of ['/hotels', '/invoices', '/board']) {
    await editAddress(page);
    await page.keyboard.type(siteUrl + place);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('#urlbar-input'));
    await sleep(1000);
  }
  await page.close();
});

// Two web apps side by side: picked with Shift and made a split screen.
await step('make a split screen', async () => {
  const page = await openPage('#/canvas/' + ids.trip);
  await boxes(page, 2);
  await inSight(page, [apps.itinerary, apps.flights]);
  await page.keyboard.down('Shift');
  await page.click(`.box[data-id="${apps.itinerary}"] .handle`);
  await page.click(`.box[data-id="${apps.flights}"] .handle`);
  await page.keyboard.up('Shift');
  await page.waitForFunction(() => !document.getElementById('make-split').disabled);
  await page.click('#make-split');
  ids.split = await (await page.waitForFunction(() => document.querySelector('.box.split')?.dataset.id)).jsonValue();
  await page.close();
});

await shoot([
  ['urlbar', '#/app/' + ids.work + '/' + apps.board, async (page) => {
    await streaming(page, 1);
    await editAddress(page);
    await page.keyboard.type(siteUrl.slice(0, 12));
    await page.waitForSelector('.urlbar-suggestion', { timeout: 30000 });
    await sleep(800);
  }],
  ['menus', '#/canvas/' + ids.work, async (page) => cardMenu(page, apps.board)],
  ['split', '#/split/' + ids.trip + '/' + ids.split, async (page) => {
    await streaming(page, 2);
    await page.click('#split-menu');
    await page.waitForSelector('.menu[role="menu"]');
    await sleep(800);
  }],
  // The confirmation a removal asks for; "Keep it" leaves the card.
  ['dialog', '#/canvas/' + ids.work, async (page) => {
    await cardMenu(page, apps.invoices);
    await page.click('#menu-item-remove');
    await page.waitForSelector('#remove-dialog[open]');
  }, async (page) => page.click('#remove-dialog .dialog-cancel')],
  // A tab with sound: the bar's sound button, and its page's menu, which offers to mute it.
  ['sound', '#/app/' + ids.home + '/' + apps.radio, async (page) => {
    await streaming(page, 1);
    await page.waitForSelector('#tab-mute', { timeout: 30000 });
    const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
      const b = n.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    });
    await page.mouse.click(r.x, r.y, { button: 'right' });
    await page.waitForSelector('.menu [data-item="mute"]');
  }, async (page) => page.keyboard.press('Escape')],
  // The page's own menu over a word picked by a double-click: the engine's
  // entries for the selection, "Ask AI" among them.
  ['page-menu', '#/app/' + ids.work + '/' + apps.board, async (page) => {
    await streaming(page, 1);
    const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
      const b = n.getBoundingClientRect();
      return { x: b.left, y: b.top };
    });
    // "Draft" in the first card of the board.
    const at = [r.x + 60, r.y + 128];
    await page.mouse.click(...at, { count: 2 });
    await page.mouse.click(...at, { button: 'right' });
    await page.waitForSelector('.menu [data-item="engine:26500"]', { timeout: 30000 });
    await sleep(500);
  }, async (page) => page.keyboard.press('Escape')],
  ['extensions', '#/settings/extensions', async (page) => {
    await page.waitForFunction(() => !document.querySelector('main')?.textContent?.includes('Loading…'), { timeout: 30000 });
  }],
  // The board's site permissions, one of them set here (its tab must be open).
  ['permissions', '#/canvas/' + ids.work, async (page) => {
    await streaming(page, 1);
    await go(page, '#/settings/permissions/' + apps.board);
    await page.waitForSelector('.permission[data-key="geolocation"]', { timeout: 30000 });
    await page.select('.permission[data-key="notifications"] select', 'allow');
    await page.waitForSelector('.permission[data-key="notifications"][data-default="false"]', { timeout: 30000 });
  }],
]);

// The settings that need the keyring: passwords typed in, a provider connected.
if (bus) {
  await shoot([['passwords', '#/settings/passwords', async (page, scheme) => {
    await page.waitForSelector('#password-url');
    if (scheme === 'light') {
      for (const [url, username, password, note] of [['https://mail.example.com/', 'ana@example.com', 'correct horse', 'Work mail'],
        ['https://shop.example.org/login', 'ana', 'battery staple', ''], ['https://bank.example.net/', 'ana.silva', 'tr0ub4dor', 'Savings']]) {
        const n = await page.$$eval('.password-entry', (e) => e.length);
        for (const [field, value] of [['url', url], ['username', username], ['password', password], ['note', note]]) {
          if (value) await page.type('#password-' + field, value);
        }
        await page.click('#password-save');
        await page.waitForFunction((k) => document.querySelectorAll('.password-entry').length === k + 1, {}, n);
      }
    }
    await page.waitForFunction(() => document.querySelectorAll('.password-entry').length === 3, { timeout: 30000 });
  }]]);

  // The agent's provider, then a chat: a first answer that names a file, and
  // a new question whose delete waits on the person.
  const call = (name, a) => ({ calls: [{ name, arguments: JSON.stringify(a) }] });
  const turn = [call('fs_search_files', { query: 'pricing' }), call('fs_delete_file', { path: 'Pricing.md', reason: 'the pricing page replaces it' }),
    { text: 'Kept it.' }];
  await fetch(llm + '/__control', { method: 'POST', body: JSON.stringify({ reset: true, key: 'team-key-1234',
    models: [{ id: 'gpt-5.6', display_name: 'GPT-5.6' }, { id: 'claude-sonnet-5', display_name: 'Claude Sonnet 5' }],
    script: [{ text: 'Three things: the press kit, the pricing page and the support rota. The plan is in `Launch plan.txt`.' }, ...turn, ...turn] }) });
  await shoot([['providers', '#/settings/providers', async (page, scheme) => {
    if (scheme === 'light') {
      await page.waitForSelector('#provider-name');
      await page.type('#provider-name', 'Team provider');
      await page.type('#provider-endpoint', llm + '/v1');
      await page.type('#provider-key', 'team-key-1234');
      await page.click('#provider-model', { clickCount: 3 });
      await page.type('#provider-model', 'gpt-5.6');
      await page.click('#provider-connect');
    }
    await page.waitForSelector('.provider .provider-model', { timeout: 30000 });
  }]]);
  const panel = async (page) => {
    const frame = await (await page.waitForSelector('iframe.agent-frame:not([hidden])', { timeout: 30000 })).contentFrame();
    await frame.waitForSelector('#agent-prompt', { timeout: 30000 });
    return frame;
  };
  await step('ask the agent a first question', async () => {
    const page = await openPage('#/canvas/' + ids.work);
    await page.click('#open-agent');
    const frame = await panel(page);
    await frame.type('#agent-prompt', 'What is left for the launch?');
    await frame.click('#agent-send');
    await frame.waitForSelector('a.agent-artifact', { timeout: 60000 });
    await page.close();
  });
  await shoot([['agent', '#/agent/' + ids.work, async (page) => {
    const frame = await panel(page);
    await frame.waitForSelector('.agent-chat', { timeout: 30000 });
    await frame.click('.agent-chat');
    await frame.waitForSelector('a.agent-artifact');
    await frame.waitForSelector('#agent-model option[value="claude-sonnet-5"]');
    await frame.type('#agent-prompt', 'Is the old pricing note still needed?');
    await frame.click('#agent-send');
    await frame.waitForSelector('.agent-request .agent-deny', { timeout: 60000 });
    await frame.evaluate(() => document.activeElement && document.activeElement.blur());
  }, async (page) => {
    const frame = await panel(page);
    await frame.click('.agent-request .agent-deny');
    await frame.waitForFunction(() => document.querySelector('.agent-turn') === null, { timeout: 60000 });
  }]]);
}

// The messenger web app in the application's messenger tab (as the tests
// open it, on the launch context's profile); in its overlay a person adds
// two of its chats to the context, whose new messages then come up as toasts.
await step('open the messenger and add two chats to the context', async () => {
  const page = await openPage('#/canvas/' + ids.work);
  const profileId = await profileOf(ids.work);
  const tab = { id: 'telegram', url: messengerUrl + '?signedIn=777', profileId, contextId: ids.work,
    rect: { x: 0, y: 0, width: 800, height: 600 }, scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'] };
  let made = false;
  for (let i = 0; i < 100 && !made; i += 1) {
    made = await page.evaluate((t) => window.__BRINDLECOURT__.invoke('create_browser_tab', t), tab);
    if (!made) await sleep(100);
  }
  await page.click('#open-messengers');
  const frame = await (await page.waitForSelector('#messenger-panel', { timeout: 30000 })).contentFrame();
  await frame.waitForFunction(() => document.querySelectorAll('.messenger-chat').length === 4, { timeout: 30000, polling: 100 });
  for (const chat of ['11', '12']) {
    await frame.click(`.messenger-chat[data-chat="${chat}"] .messenger-chat-add`);
    await frame.waitForSelector(`.messenger-chat[data-chat="${chat}"] .messenger-chat-added`, { timeout: 30000 });
  }
  await page.close();
});
let loads = 0;
await shoot([
  ['messenger-overlay', '#/messenger-overlay/' + ids.work, async (page) => {
    const frame = await (await page.waitForSelector('#messenger-panel', { timeout: 30000 })).contentFrame();
    await frame.waitForFunction(() => document.querySelectorAll('.messenger-chat').length === 4
      && document.querySelector('.messenger-status')?.textContent === 'Connected', { timeout: 30000, polling: 100 });
    await sleep(300);
  }],
  // A toast shows in the windows open when it comes: each scheme's page gets
  // its own two, from a load of the web app of its own.
  ['notification-toasts', '#/canvas/' + ids.work, async (page) => {
    await boxes(page, 5);
    loads += 1;
    await page.evaluate((u) => window.__BRINDLECOURT__.invoke('edit_browser_link', { id: 'telegram', newUrl: u }),
      `${messengerUrl}?signedIn=777&base=${100 * loads}`);
    await page.waitForFunction(() => document.querySelectorAll('.notification-popup[data-id]').length === 2, { timeout: 60000 });
    await sleep(500);
  }],
  ['notifications', '#/canvas/' + ids.work, async (page) => {
    await page.waitForFunction(() => Number(document.querySelector('#open-notifications .badge')?.textContent) >= 3);
    await page.click('#open-notifications');
    await page.waitForFunction(() => document.getElementById('notifications-panel').open);
    // Each scheme's toasts brought the same messages, and each agent turn its
    // reply: the repeats are dismissed, as a person would.
    for (let i = 0; i < 20; i += 1) {
      const repeat = (await page.evaluateHandle(() => {
        const seen = new Set();
        for (const n of document.querySelectorAll('#notifications-panel .notification')) {
          const key = ['sender', 'title', 'body'].map((k) => n.querySelector('.notification-' + k)?.textContent ?? '').join('|');
          if (seen.has(key)) return n.querySelector('.notification-dismiss');
          seen.add(key);
        }
        return null;
      })).asElement();
      if (!repeat) break;
      const left = await page.$$eval('#notifications-panel .notification', (n) => n.length);
      await repeat.click();
      await page.waitForFunction((k) => document.querySelectorAll('#notifications-panel .notification').length < k, {}, left);
    }
    await sleep(500);
  }],
]);

// The update notice, when the application is offered a newer version (the
// test build installed as a bundle against the update peer, as the update
// scenarios set it up, with its settings in this environment).
if (process.env.BC_SHOTS_UPDATE) {
  await shoot([['update', '#/canvas/' + ids.work, async (page) => {
    await page.waitForSelector('#update-download', { timeout: 60000 });
    await page.click('.update-notes summary');
    await boxes(page, 5);
  }]]);
}

clearTimeout(guard);
site.close();
messenger.close();
for (const [file, size] of written) console.log(`${file} ${Math.round(size / 1024)} KB`);
console.log(`${written.length} pictures, ${Math.round(written.reduce((a, [, s]) => a + s, 0) / 1024)} KB in all`);
if (missed.length) console.error(`not reached:\n  ${missed.join('\n  ')}`);
await end(missed.length ? 1 : 0);
