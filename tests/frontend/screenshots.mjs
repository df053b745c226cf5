// The README's pictures of the main screens, in both colour schemes, taken
// from a running application (not part of the test run):
//
//   node screenshots.mjs <main window url> [<out folder, default docs/screens>]
//
// It makes its own contexts, notes, a web app (a page it serves on
// 127.0.0.1) and files in a context's folder through the application's
// commands, so run it on a fresh data folder. Each picture is 1280x800 PNG, then reduced with pngquant when it is
// installed.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { tone } from './scenarios/browserui.mjs';

const [base, outArg] = process.argv.slice(2);
if (!base || !/^http:\/\/127\.0\.0\.1:\d+\/w\/[A-Za-z0-9_-]+\/$/.test(base.replace(/index\.html$/, ''))) {
  console.error('usage: node screenshots.mjs http://127.0.0.1:PORT/w/TOKEN/ [out folder]');
  process.exit(2);
}
const root = base.replace(/index\.html$/, '');
const out = resolve(outArg || new URL('../../docs/screens/', import.meta.url).pathname);
mkdirSync(out, { recursive: true });
const guard = setTimeout(() => { console.error('timed out'); process.exit(1); }, 180000);

async function invoke(name, args) {
  const reply = await fetch(root + 'invoke/' + encodeURIComponent(name), {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(args), signal: AbortSignal.timeout(20000),
  });
  const body = await reply.json();
  if ('err' in body) throw new Error(name + ': ' + JSON.stringify(body.err));
  return body.ok;
}
const mutate = (name, args) => invoke('db_execute_mutation', { input: { name, args } });

// A small local web app for the canvas.
// Two files for the downloads: one whole at once, one that trickles.
const DOCUMENT = Buffer.alloc(3 * 1024 * 1024 + 200 * 1024, 0x25);
const TRICKLE = 200 * 1024 * 1024;
const site = createServer((req, res) => {
  const attachment = (name, size) => ({ 'content-type': 'application/octet-stream', 'content-length': String(size),
    'content-disposition': `attachment; filename="${name}"`, 'cache-control': 'no-store' });
  if (req.url === '/Launch%20brief.pdf') {
    res.writeHead(200, attachment('Launch brief.pdf', DOCUMENT.length)).end(DOCUMENT);
    return;
  }
  if (req.url === '/Product%20video.mp4') {
    res.writeHead(200, attachment('Product video.mp4', TRICKLE));
    const timer = setInterval(() => res.write(Buffer.alloc(256 * 1024)), 100);
    const end = setTimeout(() => res.destroy(), 60000);
    res.on('close', () => { clearInterval(timer); clearTimeout(end); });
    return;
  }
  // A radio page for the sound pictures: a looping tone.
  if (req.url === '/tone.wav') {
    const wav = tone();
    res.writeHead(200, { 'content-type': 'audio/wav', 'content-length': wav.length }).end(wav);
    return;
  }
  if (req.url === '/radio') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(`<!doctype html><title>Radio</title>
<body style="font:20px sans-serif;margin:0;background:#14213d;color:#fff;display:grid;place-items:center;height:100vh">
<p>On air: morning news</p><audio id="a" src="/tone.wav" loop></audio><script>document.getElementById('a').play().catch(() => {});</script></body>`);
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><title>Team board</title><body style="font:16px sans-serif;margin:0;background:#fdfcf7">
<header style="background:#23395d;color:#fff;padding:14px 20px;font-size:20px">Team board</header>
<main style="display:grid;grid-template-columns:repeat(auto-fit,minmax(110px,1fr));gap:12px;padding:14px">
${['To do', 'Doing', 'Done'].map((t, i) => `<section style="background:#fff;border:1px solid #ddd;border-radius:8px;padding:10px">
<h3 style="margin:4px 0 10px">${t}</h3>${['Draft the plan', 'Review notes', 'Ship it'].slice(0, 3 - i)
    .map((c) => `<p style="background:#eef2f8;border-radius:6px;padding:8px;margin:6px 0">${c}</p>`).join('')}</section>`).join('')}
</main></body>`);
});
await new Promise((r) => site.listen(0, '127.0.0.1', r));
const siteUrl = `http://127.0.0.1:${site.address().port}/`;

const profile = mkdtempSync(join(tmpdir(), 'bc-shots-'));
const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-sync', '--password-store=basic',
  '--proxy-server=http://127.0.0.1:9', '--hide-scrollbars'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: process.env.BC_CHROMIUM || '/usr/bin/chromium', pipe: true, headless: true, userDataDir: profile, args,
  defaultViewport: { width: 1280, height: 800 },
});

const written = [];
async function shoot(list) {
  for (const scheme of ['light', 'dark']) {
    for (const [name, hash, ready, after] of list) {
      const page = await browser.newPage();
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      await page.goto(root + 'index.html' + hash, { waitUntil: 'load' });
      await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected(), { timeout: 30000 });
      await ready(page);
      const file = join(out, `${name}-${scheme}.png`);
      await page.screenshot({ path: file, type: 'png' });
      if (after) await after(page);
      await page.close();
      try {
        execFileSync('pngquant', ['--force', '--skip-if-larger', '--strip', '--quality=70-95', '--output', file, file], { stdio: 'ignore' });
      } catch {
        // Not installed, or no gain: the picture stays as it was taken.
      }
      written.push([file, statSync(file).size]);
    }
  }
}

// The messenger web app (the tests' fixture of it) with `page` as its page, on 127.0.0.1.
async function messengerSite(page) {
  const fixture = new URL('../../src/plugins/browser/scripts/telegram/fixture/', import.meta.url);
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/generators.js' || path === '/webapp.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(readFileSync(new URL('.' + path, fixture)));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

// Notifications: a messenger web app (the tests' fixture of it, served here)
// in the application's tab, with two chats of the work context writing; the
// window's toasts, then its centre and a snackbar.
async function shootNotifications() {
  const messages = [[11, 'Ann', 'Lunch at noon? I booked the usual place.'], [12, 'Printer', 'The proofs are ready for Thursday.']];
  const page = `<!doctype html><meta charset="utf-8"><title>Messenger</title>
<script src="generators.js"></script><script src="webapp.js"></script><script>
const timer = setInterval(() => {
  if (!window.__fixture || __fixture.listenerCount('history_multiappend') === 0) return;
  clearInterval(timer);
  // Each load raises messages of its own.
  const base = Number(new URLSearchParams(location.search).get('base'));
  ${JSON.stringify(messages)}.forEach(([id, name, text], i) => {
    __fixture.setPeer({ _: 'user', id, first_name: name });
    __fixture.raise('history_multiappend', { _: 'message', mid: base + i, date: Math.floor(Date.now() / 1000) + 5, peerId: id,
      fromId: id, pFlags: { unread: true }, message: text });
  });
}, 200);</script><body>chats</body>`;
  const server = await messengerSite(page);
  for (const [id, name] of messages) {
    const chatRef = crypto.randomUUID();
    await mutate('messenger.saveChat', { id: chatRef, messenger: 'Telegram', authId: '777', chatId: String(id), data: { title: name, chatType: 'private' } });
    await mutate('messenger.addChatToContext', { id: crypto.randomUUID(), contextId: ids.work, chatRef });
  }
  const profileId = (await invoke('db_subscribe_pool_changes', { input: { name: 'pool.context', contextId: null } }))
    .initialChanges.find((c) => c.id === ids.work).cef_profile_id;
  // A toast shows in the windows open when it comes: each scheme's page gets
  // its own two, from a load of the web app of its own.
  let loads = 0;
  await shoot([
    ['notification-toasts', '#/canvas/' + ids.work, async (p) => {
      await p.waitForFunction(() => document.querySelectorAll('.canvas .box').length >= 3);
      const url = `http://127.0.0.1:${server.address().port}/?signedIn=777&base=${100 * ++loads}`;
      if (loads === 1) {
        await invoke('create_browser_tab', { id: 'telegram', url, profileId, rect: { x: 0, y: 0, width: 800, height: 600 },
          scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'] });
      } else {
        await invoke('edit_browser_link', { id: 'telegram', newUrl: url });
      }
      await p.waitForFunction(() => document.querySelectorAll('.notification-popup[data-id]').length === 2, { timeout: 60000 });
      await new Promise((r) => setTimeout(r, 500));
    }],
  ]);
  await shoot([
    ['notifications', '#/canvas/' + ids.work, async (p) => {
      await p.waitForFunction(() => document.querySelector('#open-notifications .badge')?.textContent === '4');
      await p.click('#open-notifications');
      await p.waitForFunction(() => document.getElementById('notifications-panel').open);
      await new Promise((r) => setTimeout(r, 500));
    }],
  ]);
  server.close();
}

// The messenger overlay of the work context: the messenger web app (the
// tests' fixture of it) with four chats, one of them already in the context.
async function shootMessengerOverlay() {
  const now = Math.floor(Date.now() / 1000);
  const chats = [
    [11, { _: 'user', id: 11, first_name: 'Ann', status: { _: 'userStatusOnline' } }, 'Lunch at noon? I booked the usual place.', 2, false],
    [12, { _: 'user', id: 12, first_name: 'Printer' }, 'The proofs are ready for Thursday.', 0, false],
    [-300, { _: 'chat', id: -300, title: 'Launch team' }, 'Pricing page is live on staging', 5, true],
    [-400, { _: 'channel', id: -400, title: 'Lisbon trip' }, 'Tickets are booked', 0, true],
  ];
  const page = `<!doctype html><meta charset="utf-8"><title>Messenger</title>
<script src="generators.js"></script><script src="webapp.js"></script><script>
const status = { name: 'NET-2', status: 0, isFileNetworker: false };
__fixture.setConnection({ 'NET-2': status }, 2);
__fixture.setPeers([{ _: 'user', id: 777, first_name: 'Me', pFlags: { self: true } }, ...${JSON.stringify(chats.map((c) => c[1]))}]);
${JSON.stringify(chats)}.forEach(([peerId, , text, unread, out], i) => {
  __fixture.setMessages(peerId, [{ _: 'message', mid: 10 + i, date: ${now} - i * 600, peerId, fromId: out ? 777 : peerId,
    pFlags: out ? { out: true } : {}, message: text }]);
});
__fixture.setDialogs(${JSON.stringify(chats)}.map(([peerId, , , unread], i) => ({ peerId, folder_id: 0, top_message: 10 + i,
  read_inbox_max_id: unread ? 0 : 10 + i, unread_count: unread, unread_mentions_count: unread > 3 ? 1 : 0, unread_reactions_count: 0 })));
</script><body>chats</body>`;
  const server = await messengerSite(page);
  const profileId = (await invoke('db_subscribe_pool_changes', { input: { name: 'pool.context', contextId: null } }))
    .initialChanges.find((c) => c.id === ids.work).cef_profile_id;
  // The notifications' messenger tab goes first; its id is free once it is torn down.
  await invoke('close_browser_tab', { id: 'telegram' }).catch(() => null);
  const tab = { id: 'telegram', url: `http://127.0.0.1:${server.address().port}/?signedIn=777`, profileId,
    contextId: ids.work, rect: { x: 0, y: 0, width: 800, height: 600 }, scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'] };
  for (let i = 0; i < 100 && !(await invoke('create_browser_tab', tab)); i += 1) await new Promise((r) => setTimeout(r, 100));
  await shoot([['messenger-overlay', '#/messenger-overlay/' + ids.work, async (p) => {
    const frame = await (await p.waitForSelector('#messenger-panel', { timeout: 30000 })).contentFrame();
    await frame.waitForFunction(() => document.querySelectorAll('.messenger-chat').length === 4
      && document.querySelector('.messenger-status')?.textContent === 'Connected', { timeout: 30000, polling: 100 });
    await new Promise((r) => setTimeout(r, 300));
  }]]);
  server.close();
}

// A first start: nothing made yet.
await shoot([['first-start', '#/', async (page) => page.waitForSelector('#first-context')]]);

// The shell on a first start: the tutorial card in the sidebar and the
// machine's state in the header.
async function shellShots() {
  await shoot([['tutorial', '#/', async (page) => {
    await page.waitForSelector('.tutorial');
    await page.waitForSelector('#system-network');
  }],
  // The skip is asked first; the picture is taken with it asked, then kept going.
  ['tutorial-skip', '#/', async (page) => {
    await page.waitForSelector('.tutorial');
    await page.click('#tutorial-skip');
    await page.waitForSelector('#tutorial-skip-dialog[open]');
    await new Promise((r) => setTimeout(r, 300));
  }, async (page) => page.click('#tutorial-skip-dialog .dialog-cancel')],
  // The snackbar confirming the skip; Diagnostics then starts the tutorial
  // over for the pictures after it.
  ['snackbar', '#/', async (page) => {
    await page.waitForSelector('.tutorial');
    await page.click('#tutorial-skip');
    await page.waitForSelector('#tutorial-skip-dialog[open]');
    await page.click('#tutorial-skip-dialog .dialog-confirm');
    await page.waitForFunction(() => !document.getElementById('snackbar').hidden && !document.querySelector('.tutorial'));
    await new Promise((r) => setTimeout(r, 300));
  }, async (page) => {
    await page.goto(root + 'index.html#/status', { waitUntil: 'load' });
    await page.waitForSelector('#tutorial-restart');
    await page.click('#tutorial-restart');
    await page.waitForSelector('.tutorial');
  }]]);
}
await shellShots();

const ids = { work: crypto.randomUUID(), home: crypto.randomUUID(), trip: crypto.randomUUID() };
await mutate('context.create', { id: ids.work, title: 'Product launch', color: '#1f5199', description: 'Plans, notes and the board' });
await mutate('context.create', { id: ids.home, title: 'Home', color: '#2e7d32', description: '' });
await mutate('context.create', { id: ids.trip, title: 'Trip to Lisbon', color: '#b4531a', description: '' });
await mutate('context.switchActive', { fromContextId: null, toContextId: ids.work }).catch(() => mutate('appState.setActive', { id: ids.work }));
await mutate('canvasNote.create', { id: crypto.randomUUID(), contextId: ids.work, positionX: 0.06, positionY: 0.08, scale: 1,
  content: 'Launch checklist\n- press kit\n- pricing page\n- support rota' });
await mutate('canvasNote.create', { id: crypto.randomUUID(), contextId: ids.work, positionX: 0.06, positionY: 0.55, scale: 1,
  content: 'Call with the printer on Thursday' });
await mutate('canvasApp.create', { id: crypto.randomUUID(), contextId: ids.work, name: 'Team board', url: siteUrl,
  positionX: 0.36, positionY: 0.08, scale: 1.8 });

// The context's own folder (which the file browser opens) with a few things in it.
const { path: folder } = await invoke('get_context_folder', { contextId: ids.work });
mkdirSync(join(folder, 'Photos'));
mkdirSync(join(folder, 'Press kit'));
writeFileSync(join(folder, 'Pricing.md'), '# Pricing\n'.repeat(200));
writeFileSync(join(folder, 'Launch plan.txt'), 'The plan.\n'.repeat(3000));
writeFileSync(join(folder, 'Logo.svg'), '<svg xmlns="http://www.w3.org/2000/svg"/>');

// The browser around a page: the address bar with its suggestions, a card's
// menu, and a split screen's view with its menu. Made in a context of their
// own, so the pictures above stay as they are.
async function browserShots() {
  const ctx = ids.trip;
  const a = crypto.randomUUID();
  const b = crypto.randomUUID();
  const split = crypto.randomUUID();
  await mutate('canvasApp.create', { id: a, contextId: ctx, name: 'Team board', url: siteUrl, positionX: 0.05, positionY: 0.1, scale: 1.2 });
  await mutate('canvasApp.create', { id: b, contextId: ctx, name: 'Itinerary', url: siteUrl + '?itinerary', positionX: 0.5, positionY: 0.1, scale: 1.2 });
  await mutate('canvasSplit.create', { id: split, contextId: ctx, positionX: 0.3, positionY: 0.6, leftAppId: a, rightAppId: b });
  const radio = crypto.randomUUID();
  await mutate('canvasApp.create', { id: radio, contextId: ids.home, name: 'Radio', url: siteUrl + 'radio', positionX: 0.1, positionY: 0.1, scale: 1 });
  for (const query of [siteUrl + 'flights', 'lisbon trams', siteUrl + 'hotels']) {
    await mutate('searchHistory.record', { id: crypto.randomUUID(), contextId: ctx, query });
  }
  const streaming = (page, n) => page.waitForFunction((k) => document.querySelectorAll('.live[data-state="streaming"]').length >= k, { timeout: 60000 }, n);
  return [
    ['urlbar', '#/app/' + ctx + '/' + a, async (page) => {
      await streaming(page, 1);
      await page.click('#urlbar-edit');
      await page.type('#urlbar-input', siteUrl.slice(0, 12));
      await page.waitForSelector('.urlbar-suggestion', { timeout: 30000 });
      await new Promise((r) => setTimeout(r, 800));
    }],
    ['menus', '#/canvas/' + ctx, async (page) => {
      await streaming(page, 1);
      await page.click(`.box[data-id="${a}"] .handle`, { button: 'right' });
      await page.waitForSelector('.menu[role="menu"]');
    }],
    ['split', '#/split/' + ctx + '/' + split, async (page) => {
      await streaming(page, 2);
      await page.click('#split-menu');
      await page.waitForSelector('.menu[role="menu"]');
      await new Promise((r) => setTimeout(r, 800));
    }],
    // The confirmation a removal asks for; "Keep it" leaves the card.
    ['dialog', '#/canvas/' + ctx, async (page) => {
      await streaming(page, 1);
      await page.click(`.box[data-id="${a}"] .handle`, { button: 'right' });
      await page.click('#menu-item-remove');
      await page.waitForSelector('#remove-dialog[open]');
    }, async (page) => page.click('#remove-dialog .dialog-cancel')],
    // A tab with sound: the bar's sound button, and its page's menu, which offers to mute it.
    ['sound', '#/app/' + ids.home + '/' + radio, async (page) => {
      await streaming(page, 1);
      await page.waitForSelector('#tab-mute', { timeout: 30000 });
      const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
        const b = n.getBoundingClientRect();
        return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
      });
      await page.mouse.click(r.x, r.y, { button: 'right' });
      await page.waitForSelector('.menu [data-item="mute"]');
    }],
    // The page's own menu over a word picked by a double-click: the
    // engine's entries for the selection, "Ask AI" among them.
    ['page-menu', '#/app/' + ctx + '/' + a, async (page) => {
      await streaming(page, 1);
      const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
        const b = n.getBoundingClientRect();
        return { x: b.left, y: b.top, width: b.width };
      });
      // "Plan" in the first card of the board.
      const at = [r.x + 80, r.y + 128];
      await page.mouse.click(...at, { count: 2 });
      await page.mouse.click(...at, { button: 'right' });
      await page.waitForSelector('.menu [data-item="engine:26500"]', { timeout: 30000 });
      await new Promise((done) => setTimeout(done, 500));
    }, async (page) => page.keyboard.press('Escape')],
    ['extensions', '#/settings/extensions', async (page) => {
      await page.waitForFunction(() => !document.querySelector('main')?.textContent?.includes('Loading…'), { timeout: 30000 });
    }],
  ];
}

// Settings: the board's site permissions with one set for it, and saved
// passwords (their store needs the desktop's Secret Service).
async function settingsShots() {
  const app = (await invoke('db_subscribe_pool_changes', { input: { name: 'pool.canvasApp.byContext', contextId: ids.work } }))
    .initialChanges.find((c) => c.name === 'Team board');
  for (const [url, username, password, note] of [['https://mail.example.com/', 'ana@example.com', 'correct horse', 'Work mail'],
    ['https://shop.example.org/login', 'ana', 'battery staple', ''], ['https://bank.example.net/', 'ana.silva', 'tr0ub4dor', 'Savings']]) {
    await invoke('add_password_entry', { url, username, password, note });
  }
  return [
    ['permissions', '#/canvas/' + ids.work, async (page) => {
      // The tab must be open for its site's permissions.
      await page.waitForSelector('.live[data-state="streaming"]', { timeout: 60000 });
      await page.evaluate((id) => { window.location.hash = '#/settings/permissions/' + id; }, app.id);
      await page.waitForSelector('.permission[data-key="geolocation"]', { timeout: 30000 });
      await page.select('.permission[data-key="notifications"] select', 'allow');
      await page.waitForSelector('.permission[data-key="notifications"][data-default="false"]', { timeout: 30000 });
    }, async () => invoke('reset_site_permissions', { id: app.id })],
    ['passwords', '#/settings/passwords', async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('.password-entry').length === 3, { timeout: 30000 });
    }],
  ];
}

// The preview of a PDF in the context's folder: a one-page brief, its
// cross-reference table at the offsets its objects really have.
function previewShots(where) {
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
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  const path = join(where, 'Launch brief.pdf');
  writeFileSync(path, pdf, 'latin1');
  return [['preview', '#/preview?path=' + encodeURIComponent(path),
    async (page) => page.waitForSelector('.preview-pdf canvas[data-drawn="true"]', { timeout: 60000 })]];
}

// The update notice with the release's notes open, when the application is
// offered a newer version (BC_SHOTS_UPDATE set: the test build installed as
// a bundle against the update peer, as UpdateScenarios runs them).
async function updateShots() {
  if (!process.env.BC_SHOTS_UPDATE) return;
  await shoot([['update', '#/canvas/' + ids.work, async (page) => {
    await page.waitForSelector('#update-download', { timeout: 60000 });
    await page.click('.update-notes summary');
    await page.waitForFunction(() => document.querySelectorAll('.canvas .box').length >= 3);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
  }]]);
}

const shots = [
  ...previewShots(folder),
  ['canvas', '#/canvas/' + ids.work, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('.canvas .box').length >= 3);
    // The live card's page, once its frames come.
    await page.waitForSelector('.live[data-state="streaming"]', { timeout: 60000 });
    await new Promise((r) => setTimeout(r, 1500));
  }],
  ['search', '#/canvas/' + ids.work, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('.canvas .box').length >= 3);
    await page.keyboard.down('Control');
    await page.keyboard.press('k');
    await page.keyboard.up('Control');
    await page.keyboard.type('launch');
    await new Promise((r) => setTimeout(r, 1500));
  }],
  ['files', '#/files/' + ids.work, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('.listing .entry').length >= 5, { timeout: 60000 });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
  }],
  // Downloads are listed from the window's opening: made once the page is there.
  ['downloads', '#/downloads', async (page) => {
    const profileId = (await invoke('db_subscribe_pool_changes', { input: { name: 'pool.context', contextId: null } }))
      .initialChanges.find((c) => c.id === ids.work).cef_profile_id;
    const start = (file) => page.evaluate((a) => window.__BRINDLECOURT__.invoke('new_download', a), { url: siteUrl + file, contextId: ids.work, profileId });
    await start('Launch%20brief.pdf');
    await page.waitForSelector('.download[data-state="Finished"]', { timeout: 60000 });
    await start('Product%20video.mp4');
    await page.waitForFunction(() => Number(document.querySelector('.download[data-state="InProgress"] progress')?.getAttribute('value')) > 2,
      { timeout: 60000 });
  }, async (page) => {
    // The next picture starts again from nothing: the file goes, the trickle stops.
    const path = await page.$eval('.download[data-state="Finished"] .download-name', (n) => n.title);
    await invoke('cancel_all_downloads', {});
    rmSync(path, { force: true });
  }],
];
await shoot(shots);
await updateShots();
await shoot(await browserShots());

// The agent panel, when an LLM peer (tests/peers/llm.mjs) is named by its
// origin in BC_SHOTS_LLM and the application has a keyring: a chat with an
// answer that names a file, and a new question whose delete waits on the person.
async function agentShots() {
  const peer = process.env.BC_SHOTS_LLM;
  if (!peer) return;
  const key = crypto.randomUUID();
  const agentId = crypto.randomUUID();
  const chatId = crypto.randomUUID();
  await invoke('keychain_set_secret', { key, secret: Array.from(Buffer.from('shots-key')) });
  await mutate('llmProvider.connect', { id: crypto.randomUUID(), name: 'Team provider', endpoint: peer + '/v1', apiKeyRef: key, agentId, model: 'gpt-5.6' });
  await mutate('aiChat.create', { id: chatId, contextId: ids.work, agentId, title: 'What is left for the launch?' });
  await mutate('aiChatMessage.create', { id: crypto.randomUUID(), chatId, role: 'user', content: 'What is left for the launch?' });
  await mutate('aiChatMessage.create', { id: crypto.randomUUID(), chatId, role: 'assistant',
    content: 'Three things: the press kit, the pricing page and the support rota. The plan is in `Launch plan.txt`.' });
  const call = (name, args) => ({ calls: [{ name, arguments: JSON.stringify(args) }] });
  const turn = [call('fs_search_files', { query: 'pricing' }), call('fs_delete_file', { path: 'Pricing.md', reason: 'the pricing page replaces it' }),
    { text: 'Kept it.' }];
  await fetch(peer + '/__control', { method: 'POST', body: JSON.stringify({ reset: true, key: 'shots-key',
    models: [{ id: 'gpt-5.6', display_name: 'GPT-5.6' }, { id: 'claude-sonnet-5', display_name: 'Claude Sonnet 5' }], script: [...turn, ...turn] }) });
  // The panel is the agent's own web view, in a frame of the main page.
  const panel = async (page) => (await page.waitForSelector('iframe.agent-frame:not([hidden])')).contentFrame();
  await shoot([['agent', '#/agent/' + ids.work, async (page) => {
    const frame = await panel(page);
    await frame.waitForSelector(`.agent-chat[data-id="${chatId}"]`);
    await frame.click(`.agent-chat[data-id="${chatId}"]`);
    await frame.waitForSelector('a.agent-artifact');
    await frame.waitForSelector('#agent-model option[value="claude-sonnet-5"]');
    await frame.type('#agent-prompt', 'Is the old pricing note still needed?');
    await frame.click('#agent-send');
    await frame.waitForSelector('.agent-request .agent-deny');
    await frame.evaluate(() => document.activeElement && document.activeElement.blur());
  }, async (page) => {
    const frame = await panel(page);
    await frame.click('.agent-request .agent-deny');
    await frame.waitForFunction(() => document.querySelector('.agent-turn') === null, { timeout: 60000 });
  }],
  // The provider the agent asks, in the settings (its key in the keyring).
  ['providers', '#/settings/providers', async (page) => {
    await page.waitForSelector('.provider .provider-model');
  }]]);
}
await agentShots();
await shoot(await settingsShots());
await shootNotifications();
await shootMessengerOverlay();
await browser.close();
site.close();
rmSync(profile, { recursive: true, force: true });
clearTimeout(guard);
for (const [file, size] of written) console.log(`${file} ${Math.round(size / 1024)} KB`);
console.log(`${Math.round(written.reduce((a, [, s]) => a + s, 0) / 1024)} KB in all`);
