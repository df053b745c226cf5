// The front-end half of bench_window_memory: the main page in Debian's
// Chromium as the application window runs it (app mode, windowed, on an X
// display), with N live web apps, beside a bare Chromium app window showing
// a static page of the same size on the same display: `chromium --app=URL`
// through Debian's launcher, as a person gets it, without our switches
// (see bareWindow).
//
//   node window_memory.mjs <cards> <main window url> <settings.json>
//
// settings: {puppeteerFrom, appPid, display, rounds, filesDir}, and for
// finding where memory goes: steps (of card, preview, agent; all by
// default), previews (of report.pdf and notes.txt; both by default), dump
// (Chromium's memory-infra allocators of the main page's renderer beside
// each row, with its shared memory segments counted by size), layers (the
// main page's composited layers, each with its size, why it is one and the
// element it starts at, and where each card and its surface are), snapshot (a file for the main page's heap after the rounds, for
// DevTools), verbose (the page's nodes, listeners and bridge callbacks after
// each round, and the targets beside each row), log (a file for the rows
// instead of stderr), settleMs, bareAs ("ours": the bare window with our
// switches). The window is started here through puppeteer-core (so its
// page can be driven) with exactly the switches the application gives its
// own window and none of puppeteer's; the tree is the application's
// processes plus that window's. Memory is PSS and its swapped part from
// /proc/<pid>/smaps_rollup, in MiB, with each kind of process apart (a
// utility by its service). The page is asked only through evaluations,
// never kept element handles: a handle holds its node alive. The last line is the verdict.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { appendFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { benchArguments, invoker, sleep, until } from './frontend_kit.mjs';

const { mode, base, settings, guard } = benchArguments(1500000);
const cards = Number(mode);
const invoke = invoker(base);
const WIDTH = 1280;
const HEIGHT = 800;
let verdict = { error: 'no verdict' };
// Each row and round as it is measured, to a file of the settings' or to stderr.
const note = (value) => (settings.log ? appendFileSync(settings.log, JSON.stringify(value) + '\n') : console.error(JSON.stringify(value)));

// A web app as a person keeps one open: some text, a list and a clock that
// ticks, so its card is sent a frame a few times a second.
const app = (n) => `<!doctype html><html><head><meta charset="utf-8"><title>Board ${n}</title>
<style>body{font:15px sans-serif;margin:16px}li{padding:4px 0}#t{font-size:28px}</style></head><body>
<h1>Board ${n}</h1><div id="t"></div><ul>${Array.from({ length: 30 }, (_, i) => `<li>Item ${i} of board ${n}</li>`).join('')}</ul>
<script>const t=document.getElementById('t');setInterval(()=>{t.textContent=new Date().toISOString()},200);</script></body></html>`;
// The bare window's page: a static page that fills the window.
const still = `<!doctype html><html><head><meta charset="utf-8"><title>Static</title>
<style>body{font:15px sans-serif;margin:16px}</style></head><body><h1>A static page</h1>
${Array.from({ length: 40 }, (_, i) => `<p>Paragraph ${i}: nothing on this page moves or loads.</p>`).join('')}</body></html>`;
const server = createServer((req, res) => {
  const page = req.url.startsWith('/still') ? still : app(new URL(req.url, 'http://x').searchParams.get('n') ?? '0');
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(page);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const pages = `http://127.0.0.1:${server.address().port}/`;

const root = process.getuid && process.getuid() === 0;
const size = `--window-size=${WIDTH},${HEIGHT}`;
// Our window gets exactly what the application gives it: the engine's
// switches (platform/cef/chromium/launch.cpp's chromium_arguments) and the
// window's own (app_window.cpp's window_switches); puppeteer adds none of
// its own. Keep the two lists in step with those files.
const engineSwitches = ['--no-first-run', '--no-default-browser-check', '--password-store=basic', '--disable-dev-shm-usage',
  ...(root ? ['--no-sandbox'] : [])];
const windowSwitches = [
  '--class=Brindlecourt', '--ozone-platform=x11', '--disable-extensions', '--disable-sync',
  '--disable-background-networking', '--disable-component-update', '--disable-default-apps',
  '--hide-crash-restore-bubble', '--disable-features=Translate,MediaRouter,SpareRendererForSitePerProcess',
  ...(root ? ['--test-type'] : []),
];
const puppeteer = createRequire(join(settings.puppeteerFrom, 'package.json'))('puppeteer-core');
const profiles = [];
const newProfile = () => {
  const profile = mkdtempSync(join(tmpdir(), 'bc-bench-window-'));
  profiles.push(profile);
  return profile;
};
const display = { ...process.env, DISPLAY: settings.display };
async function appWindow(address) {
  const args = [...engineSwitches, ...windowSwitches, '--user-data-dir=' + newProfile(), size, '--app=' + address];
  const browser = await puppeteer.launch({
    executablePath: process.env.BC_CHROMIUM || '/usr/lib/chromium/chromium', pipe: true, headless: false,
    args, defaultViewport: null, ignoreDefaultArgs: true, env: display,
  });
  const page = await until('the window page', async () => (await browser.pages()).find((p) => p.url().startsWith(address.slice(0, 20))), 30000);
  return { browser, page, pid: browser.process().pid };
}
// The bare window is what a person gets from Debian's Chromium in app mode:
// its launcher (/usr/bin/chromium, with the flags of /etc/chromium.d) and
// `--app=URL`, plus only what this machine needs: a profile of its own, the
// display's size (both windows draw the same pixels), and as root
// --no-sandbox (Chromium refuses root otherwise) with --test-type (no
// warning bar, so the page has the size of ours). None of our window's
// tuning. With settings.bareAs "ours" it gets our switches instead, for
// telling what the switches save from what the page costs.
// It is watched as ours is (the same DevTools pipe, puppeteer's sessions on
// its page, the same counts at each round and row), so the ratio does not
// charge ours for the bench's own connection; settings.bareWatched false
// starts it unwatched, for telling what the watching costs.
async function bareWindow(address) {
  const tuned = settings.bareAs === 'ours';
  const binary = tuned ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium';
  const args = tuned ? [...engineSwitches, ...windowSwitches] : (root ? ['--no-sandbox', '--test-type'] : []);
  args.push('--user-data-dir=' + newProfile(), size, '--app=' + address);
  if (settings.bareWatched !== false) {
    // The launcher execs Chromium with the pipe's descriptors, so the child's pid is the browser's.
    const browser = await puppeteer.launch({ executablePath: binary, pipe: true, headless: false, args, defaultViewport: null,
      ignoreDefaultArgs: true, env: display });
    const page = await until('the bare page', async () => (await browser.pages()).find((p) => p.url().startsWith(address)), 30000);
    return { pid: browser.process().pid, page, close: () => browser.close() };
  }
  const child = spawn(binary, args, { env: display, stdio: 'ignore' });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  process.once('exit', () => child.kill('SIGKILL'));
  await until('the bare window', () => tree(child.pid).some((p) => kind(p) === 'renderer'), 30000);
  return { pid: child.pid, page: null, close: async () => { child.kill('SIGTERM'); await ended; } };
}
// The counts asked of our page, asked of the bare one too when it is watched.
const countBare = () => (bare?.page ? pageCounts(bare.page) : null);

// The process tree under `root`, by parent links in /proc.
function tree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
    } catch { /* gone */ }
  }
  const out = [root];
  for (let i = 0; i < out.length; i += 1) for (const [pid, parent] of parents) if (parent === out[i]) out.push(pid);
  return out;
}
// PSS with what of it is in swap: on a machine short of memory the kernel
// swaps the idle window's pages out, and PSS alone would credit that to it.
// With `own`, only what is not a file's (a program's code is shared with
// every Chromium, and how much of it stays in memory is the kernel's choice).
function pss(pid, own = false) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
    return ((own ? kib('Pss_Anon') + kib('Pss_Shmem') : kib('Pss')) + kib('SwapPss')) / 1024;
  } catch { return 0; }
}
// Chromium rewrites its command line into one string. A utility process is
// named by the service it runs (network, audio, storage...).
function kind(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    const type = /--type=([a-z-]+)/.exec(line)?.[1] ?? 'browser';
    const service = type === 'utility' ? /--utility-sub-type=[a-z_]*\.mojom\.([A-Za-z]+)/.exec(line)?.[1] : null;
    return service ? `utility:${service}` : type;
  } catch { return 'gone'; }
}
const round = (v) => Math.round(v * 10) / 10;
// PSS of a Chromium's tree, and of its renderers apart; by kind of process, in all and without file pages.
// The tracing service is left out: only the memory dumps asked for here start it.
function chromiumMemory(root) {
  let total = 0;
  let own = 0;
  const renderers = [];
  const kinds = {};
  const ownKinds = {};
  for (const pid of tree(root)) {
    const v = pss(pid);
    const k = kind(pid);
    const mine = pss(pid, true);
    if (k !== 'utility:TracingService') {
      total += v;
      own += mine;
    }
    kinds[k] = round((kinds[k] ?? 0) + v);
    ownKinds[k] = round((ownKinds[k] ?? 0) + mine);
    if (k === 'renderer') renderers.push(round(v));
  }
  return { total: round(total), own: round(own), renderers: renderers.sort((a, b) => b - a), kinds, ownKinds };
}

let bare = null;
let ours = null;
// What the main page holds by its own count: the JS heap and the frames it keeps.
// Nodes are counted after a collection, so only what is still referenced
// (in the document or held by a script) counts.
async function pageCounts(page) {
  const client = await page.createCDPSession();
  try {
    await client.send('HeapProfiler.collectGarbage');
    const heap = await client.send('Runtime.getHeapUsage');
    const dom = await client.send('Memory.getDOMCounters');
    return { jsHeap: round(heap.usedSize / 1048576), jsHeapTotal: round(heap.totalSize / 1048576), nodes: dom.nodes,
      documents: dom.documents, listeners: dom.jsEventListeners };
  } finally {
    await client.detach().catch(() => {});
  }
}
// The main page's heap to a file, for DevTools (detached nodes and what holds them).
async function heapSnapshot(page, file) {
  const client = await page.createCDPSession();
  writeFileSync(file, '');
  client.on('HeapProfiler.addHeapSnapshotChunk', ({ chunk }) => appendFileSync(file, chunk));
  await client.send('HeapProfiler.collectGarbage');
  await client.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  await client.detach().catch(() => {});
}
// The document's elements by tag and first class: what grows between two
// counts shows which elements accumulate.
const elementGroups = (page) => page.evaluate(() => {
  const out = {};
  for (const e of document.querySelectorAll('*')) {
    const key = e.localName + (e.classList[0] ? '.' + e.classList[0] : '');
    out[key] = (out[key] ?? 0) + 1;
  }
  return out;
});
function grown(before, after) {
  const out = {};
  for (const [k, n] of Object.entries(after)) if (n !== (before[k] ?? 0)) out[k] = n - (before[k] ?? 0);
  for (const k of Object.keys(before)) if (!(k in after)) out[k] = -before[k];
  return out;
}
// Chromium's own account of the main page's renderer (memory-infra), its
// largest allocators in MiB: for finding where the memory goes.
async function memoryDump(browser, pid) {
  const client = await browser.target().createCDPSession();
  const chunks = [];
  client.on('Tracing.dataCollected', (e) => chunks.push(...e.value));
  const done = new Promise((resolve) => client.once('Tracing.tracingComplete', resolve));
  await client.send('Tracing.start', { traceConfig: { includedCategories: ['disabled-by-default-memory-infra'], memoryDumpConfig: { triggers: [] } } });
  await client.send('Tracing.requestMemoryDump', { levelOfDetail: 'detailed' });
  await client.send('Tracing.end');
  await done;
  await client.detach().catch(() => {});
  const out = {};
  // Shared memory segments by their size (MiB): each canvas resource the
  // compositor holds is one, so their count tells copies from growth.
  const segments = {};
  for (const e of chunks) {
    if (e.ph !== 'v' || e.pid !== pid) continue;
    for (const [name, a] of Object.entries(e.args?.dumps?.allocators ?? {})) {
      const size = a.attrs?.size?.value;
      if (!size || name.split('/').length > 3) continue;
      const mib = parseInt(size, 16) / 1048576;
      if (/^shared_memory\/[^/]+$/.test(name)) segments[round(mib)] = (segments[round(mib)] ?? 0) + 1;
      if (mib >= 0.5) out[name] = round(mib);
    }
  }
  return { ...Object.fromEntries(Object.entries(out).sort((a, b) => b[1] - a[1]).slice(0, 40)), segments };
}
// The main page's composited layers that draw content (their tiles are the
// compositor's memory), with why each is one, and where each card and its
// surface are: for finding where the tile memory goes. The page is nudged
// to send a frame, which brings the tree.
async function layers(page) {
  const client = await page.createCDPSession();
  try {
    // The tree comes with the page's next frame; an idle page may send none.
    const tree = new Promise((resolve) => {
      client.once('LayerTree.layerTreeDidChange', resolve);
      setTimeout(() => resolve({}), 5000);
    });
    await client.send('LayerTree.enable');
    await page.evaluate(() => { document.body.style.outline = document.body.style.outline ? '' : '0 solid transparent'; });
    const { layers: all = [] } = await tree;
    const out = [];
    for (const l of all) {
      if (!l.drawsContent) continue;
      const { compositingReasonIds = [] } = await client.send('LayerTree.compositingReasons', { layerId: l.layerId }).catch(() => ({}));
      let owner = '';
      if (l.backendNodeId) {
        const { node } = await client.send('DOM.describeNode', { backendNodeId: l.backendNodeId }).catch(() => ({}));
        if (node) owner = ` ${node.localName}${node.attributes ? '[' + node.attributes.join(' ').slice(0, 60) + ']' : ''}`;
      }
      out.push(`${Math.round(l.width)}x${Math.round(l.height)} at ${Math.round(l.offsetX)},${Math.round(l.offsetY)}${l.paintCount ? ' paints ' + l.paintCount : ''} ${compositingReasonIds.join(',')}${owner}`);
    }
    // Each card in document order: its box and surface (left, top, width, height) and the surface's backing width.
    const cards = await page.evaluate(() => [...document.querySelectorAll('.canvas .box.app')].map((b) => {
      const at = (n) => { const r = n?.getBoundingClientRect(); return r ? [r.left, r.top, r.width, r.height].map(Math.round).join(',') : null; };
      const surface = b.querySelector('canvas');
      return { box: at(b), surface: at(surface), backing: surface?.width ?? 0 };
    }));
    return { layers: out, cards };
  } finally {
    await client.detach().catch(() => {});
  }
}
async function measure(label, extra = {}) {
  await sleep(settings.settleMs ?? 5000);
  const app = tree(settings.appPid).reduce((a, pid) => a + pss(pid), 0);
  const window = chromiumMemory(ours.pid);
  const bareMemory = chromiumMemory(bare.pid);
  const counts = await pageCounts(ours.page);
  await countBare();
  const streaming = await ours.page.$$eval('.live[data-state="streaming"]', (n) => n.length).catch(() => 0);
  const row = { label, tree: round(app + window.total), app: round(app), window: window.total, mainRenderer: window.renderers[0] ?? 0,
    renderers: window.renderers, kinds: window.kinds, ownKinds: window.ownKinds, bare: bareMemory.total, bareKinds: bareMemory.kinds,
    bareOwnKinds: bareMemory.ownKinds,
    ...extra, windowOwn: window.own, bareOwn: bareMemory.own, ownRatio: round(window.own / bareMemory.own * 100) / 100, ratio: round(window.total / bareMemory.total * 100) / 100, streaming, ...counts };
  // What each renderer may be showing.
  if (settings.layers) row.layers = await layers(ours.page);
  if (settings.verbose) row.targets = ours.browser.targets().map((t) => t.type() + ' ' + t.url().slice(0, 80));
  if (settings.dump) {
    row.mainAfterGc = round(chromiumMemory(ours.pid).renderers[0] ?? 0);
    const main = tree(ours.pid).filter((p) => kind(p) === 'renderer').sort((a, b) => pss(b) - pss(a))[0];
    row.dump = await memoryDump(ours.browser, main);
  }
  note(row);
  return row;
}

const createContext = async (title) => {
  const id = randomUUID();
  await invoke('db_execute_mutation', { input: { name: 'context.create', args: { id, title, color: '#336699', description: '' } } });
  return id;
};
// Whether `selector` matches, asked without an element handle: a handle
// holds its node (and what the node's listeners close over) until it is
// disposed, which would count as the page's own growth.
const present = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
// Clicks the element once `selector` matches.
async function clickWhen(page, selector) {
  await until(selector, () => present(page, selector), 10000);
  await page.click(selector);
}
const go = async (page, hash) => {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
  await sleep(50);
};
// Adds a web app through the canvas's own form; its card's id.
async function addApp(page, n) {
  await until('the canvas form', () => present(page, '#app-address'));
  const known = await page.$$eval('.canvas .box.app', (l) => l.map((x) => x.dataset.id));
  await page.$eval('#app-address', (node, v) => { node.value = v; }, pages + '?n=' + n);
  await page.click('#add-app-submit');
  return until('a new card', () => page.$$eval('.canvas .box.app', (l, k) => l.map((x) => x.dataset.id).find((id) => !k.includes(id)), known));
}
const streamingCards = (page) => page.$$eval('.canvas .box.app .live[data-state="streaming"]', (n) => n.length);

// A PDF of one page, made by hand.
function pdf(text) {
  const content = `BT /F1 24 Tf 30 700 Td (${text}) Tj ET`;
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => String(o).padStart(10, '0') + ' 00000 n \n').join('');
  return out + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

try {
  const files = settings.filesDir;
  writeFileSync(join(files, 'report.pdf'), pdf('Quarterly report'));
  writeFileSync(join(files, 'notes.txt'), Array.from({ length: 4000 }, (_, i) => `line ${i} of the notes`).join('\n'));

  bare = await bareWindow(pages + 'still');
  const [main, other] = [await createContext('Work'), await createContext('Other')];
  ours = await appWindow(base + 'index.html#/canvas/' + main);
  const { page } = ours;
  await until('the bridge', () => page.evaluate(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected()));
  const rows = [await measure('no card')];
  const mine = [];
  for (let i = 0; i < cards; i += 1) mine.push(await addApp(page, i));
  if (cards > 0) await until('the streams', async () => (await streamingCards(page)) >= Math.min(cards, 6), 60000);
  rows.push(await measure('fresh'));
  const started = Date.now();
  // The document's nodes after each round, on the main canvas, and which
  // elements the rounds left behind.
  const nodesPerRound = [];
  const groupsBefore = await elementGroups(page);
  // The hour compressed: each round is what a person does in about a minute
  // and a half (a context left and come back to, a preview, a card opened
  // and closed, now and then the agent), the cards streaming throughout.
  const previews = settings.previews ?? ['report.pdf', 'notes.txt'];
  const steps = new Set(settings.steps ?? ['card', 'preview', 'agent']);
  for (let r = 0; r < (settings.rounds ?? 40); r += 1) {
    await go(page, '#/canvas/' + other);
    if (steps.has('card')) {
    const extra = await addApp(page, 100 + r);
    await until('its stream', async () => (await streamingCards(page)) >= 1, 30000).catch(() => {});
    await sleep(300);
    // Removed as a person removes it: the card's menu, then the confirmation.
    await page.click(`.box[data-id="${extra}"] .handle`, { button: 'right' });
    await clickWhen(page, '.menu [data-item="remove"]');
    await clickWhen(page, '#remove-dialog[open] .dialog-confirm');
    await until('the card gone', async () => !(await present(page, `.box.app[data-id="${extra}"]`)), 10000).catch(() => {});
    }
    if (steps.has('preview')) {
    await go(page, '#/preview?path=' + encodeURIComponent(join(files, previews[r % previews.length])));
    await until('the preview', () => present(page, previews[r % previews.length].endsWith('.pdf') ? '.preview-pdf canvas[data-drawn="true"]' : '.preview-text'), 20000).catch(() => {});
    }
    await go(page, '#/canvas/' + main);
    if (cards > 0) await until('the streams again', async () => (await streamingCards(page)) >= Math.min(cards, 6), 30000).catch(() => {});
    await sleep(400);
    if (steps.has('agent') && r % 4 === 0) {
      await page.click('#open-agent');
      await until('the agent', () => present(page, 'iframe.agent-frame:not([hidden])'), 20000).catch(() => {});
      await sleep(500);
      await go(page, '#/canvas/' + main);
    }
    const { nodes, listeners } = await pageCounts(page);
    await countBare();
    nodesPerRound.push(nodes);
    if (settings.verbose) {
      const callbacks = await page.evaluate(() => window.__BRINDLECOURT__.listenerCount()).catch(() => null);
      note({ round: r, nodes, listeners, callbacks });
    }
  }
  const elementsGrown = grown(groupsBefore, await elementGroups(page));
  if (settings.snapshot) await heapSnapshot(page, settings.snapshot);
  if (settings.verbose) note({ elementsGrown });
  // Closed and idle, the agent panel's frame goes after a while, as it would
  // in the hour: measured once it has.
  let agentGone = !steps.has('agent');
  for (let waited = 0; !agentGone && waited < 60000; waited += 500) {
    agentGone = !(await present(page, 'iframe.agent-frame'));
    if (!agentGone) await sleep(500);
  }
  const after = await measure('after use', { agentFrameGone: agentGone });
  after.useSeconds = Math.round((Date.now() - started) / 1000);
  after.nodesPerRound = nodesPerRound;
  after.elementsGrown = elementsGrown;
  // Growth a round from the second round on (the first round loads what every later one reuses).
  after.nodesGrowthPerRound = nodesPerRound.length > 2
    ? round((nodesPerRound[nodesPerRound.length - 1] - nodesPerRound[1]) / (nodesPerRound.length - 2)) : 0;
  rows.push(after);
  verdict = { cards, rows };
} catch (e) {
  verdict = { error: String(e && e.stack ? e.stack : e) };
} finally {
  clearTimeout(guard);
  await ours?.browser.close().catch(() => {});
  await bare?.close().catch(() => {});
  // Chromium may still be writing its profile as it exits: tried again a few times.
  for (const p of profiles) rmSync(p, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  server.close();
}
console.log(JSON.stringify(verdict));
process.exit(verdict.error ? 1 : 0);
