// The front-end half of bench_tab_stream: the main window's page in Debian's
// Chromium (puppeteer-core over a pipe), with web-app cards that stream a
// stamping page served here on 127.0.0.1.
//
//   node tab_stream_frontend.mjs <latency|cpu> <main window url> <settings.json>
//
// settings: {puppeteerFrom, stampScript, samples, clicks,
// streams, seconds}. The page reads each card's stamp from its canvas right
// after the card draws a frame. Both pages read the wall clock of this
// machine (performance.timeOrigin + performance.now(), which keeps to
// Date.now() within a millisecond), so the stamp's age is measured on one clock. "record-start" and
// "record-end" lines frame the stamps recorded (the caller reads the raw
// screencast beside them), "measure-start" and "measure-end" the window the
// caller samples CPU over; the last line is the verdict, one JSON object.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { benchArguments, invoker, launchChromium, sleep, until } from './frontend_kit.mjs';

const { mode, base, settings, guard } = benchArguments(240000);
const invoke = invoker(base);
let verdict = { error: 'no verdict' };

// The stamping page, as /stamp and /animate (its script tells them apart).
const hits = [];
const page = (script) => `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.bcHit = (name, value) => fetch('/hit?name=' + encodeURIComponent(name) + '&value=' + encodeURIComponent(value)).catch(() => {});
${script}</script></body></html>`;
const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/hit') {
    hits.push({ name: url.searchParams.get('name'), value: url.searchParams.get('value') });
    res.writeHead(204).end();
    return;
  }
  if (url.pathname !== '/stamp' && url.pathname !== '/animate') {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(page(settings.stampScript));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const fixture = `http://127.0.0.1:${server.address().port}/`;

// Counts the frames each live surface draws and, when asked, reads the stamp
// (16 bars across the frame, on row 50) right after each frame drawn: each
// card's ages and frames by its id.
function watchSurfaces() {
  const cards = new Map();
  window.__bcCards = cards;
  window.__bcRead = false;
  window.__bcRecord = false;
  addEventListener('pointerdown', () => { window.__bcDown = Date.now(); }, true);
  // A frame is put as pixels (or drawn as a bitmap where it cannot be).
  const proto = CanvasRenderingContext2D.prototype;
  const counted = (draw) => function (...args) {
    const out = draw.apply(this, args);
    const c = this.canvas;
    if (!c.classList || !c.classList.contains('live-surface')) return out;
    const id = c.closest('.box')?.dataset.id ?? '';
    let card = cards.get(id);
    if (!card) cards.set(id, (card = { last: -1, ages: [], frames: 0 }));
    card.frames += 1;
    // Only the latency run reads pixels: the CPU run measures the page without it.
    if (!window.__bcRead || c.width < 160 || c.height <= 50) return out;
    // The stamp's clock: tenths of a millisecond of the wall clock.
    const now = Math.floor((performance.timeOrigin + performance.now()) * 10);
    const row = this.getImageData(0, 50, c.width, 1).data;
    let t = 0;
    for (let i = 0; i < 16; i += 1) {
      const p = Math.floor(((i + 0.5) * c.width) / 16) * 4;
      t = (t << 1) | (row[p] + row[p + 1] + row[p + 2] > 384 ? 1 : 0);
    }
    if (t !== card.last) {
      card.last = t;
      if (window.__bcRecord) card.ages.push((((now & 0xffff) - t) & 0xffff) / 10);
    }
    return out;
  };
  proto.drawImage = counted(proto.drawImage);
  proto.putImageData = counted(proto.putImageData);
}

let chromium = null;
let browser = null;
try {
  const context = randomUUID();
  await invoke('db_execute_mutation', { input: { name: 'context.create', args: { id: context, title: 'Bench', color: '#336699', description: '' } } });
  chromium = await launchChromium(settings);
  browser = chromium.browser;
  const tab = await browser.newPage();
  await tab.evaluateOnNewDocument(watchSurfaces);
  await tab.goto(base + 'index.html#/canvas/' + context, { waitUntil: 'load' });
  await until('the bridge', () => tab.evaluate(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected()));

  // Adds a web app through the canvas's own form: its card's id, once it draws.
  const addApp = async (address) => {
    const known = await tab.$$eval('.canvas .box.app', (n) => n.map((x) => x.dataset.id));
    await tab.$eval('#app-address', (n, v) => { n.value = v; }, address);
    await tab.click('#add-app-submit');
    const id = await until('the card of ' + address, () => tab.$$eval('.canvas .box.app', (n, k) => n.map((x) => x.dataset.id).find((i) => !k.includes(i)), known));
    return id;
  };
  const cardStates = (ids) => tab.evaluate((all) => all.map((i) => ({
    state: document.querySelector(`.box[data-id="${i}"] .live`)?.dataset.state ?? 'none', frames: window.__bcCards.get(i)?.frames ?? 0,
  })), ids);
  const streaming = (ids, ms) => until('every card streaming', async () => (await cardStates(ids)).every((c) => c.state === 'streaming' && c.frames > 0), ms)
    .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await cardStates(ids))); });

  if (mode === 'latency') {
    await tab.evaluate(() => { window.__bcRead = true; });
    const id = await addApp(fixture + 'stamp');
    await streaming([id]);
    await sleep(1000);
    console.log('record-start');
    await tab.evaluate(() => { window.__bcRecord = true; });
    // Waited for in the page: asking it every few milliseconds from here
    // would load the page's main thread (and ours) while it draws frames.
    await tab.evaluate((i, n) => new Promise((resolve, reject) => {
      const end = Date.now() + 60000;
      const look = () => {
        if (window.__bcCards.get(i).ages.length >= n) resolve();
        else if (Date.now() > end) reject(new Error('timed out waiting for the stamps'));
        else setTimeout(look, 250);
      };
      look();
    }), id, settings.samples);
    console.log('record-end');
    const ages = await tab.evaluate((i) => window.__bcCards.get(i).ages, id);
    // Clicks in the card, from the page's own pointerdown to the tab page's handler.
    const r = await tab.$eval(`.box[data-id="${id}"] canvas.live-surface`, (n) => {
      const b = n.getBoundingClientRect();
      return { x: b.left + b.width * 0.75, y: b.top + b.height * 0.75 };
    });
    await tab.mouse.move(r.x, r.y);
    const input = [];
    for (let i = 0; i < settings.clicks; i += 1) {
      const before = hits.length;
      await tab.mouse.down();
      const hit = await until('the page\'s mousedown', () => hits.slice(before).find((h) => h.name === 'down'), 5000).catch(() => null);
      await tab.mouse.up();
      if (hit) input.push(Number(hit.value) - (await tab.evaluate(() => window.__bcDown)));
      await sleep(50);
    }
    verdict = { ages, input };
  } else {
    const ids = [];
    for (let i = 0; i < settings.streams; i += 1) ids.push(await addApp(fixture + 'animate?n=' + i));
    // A card that never draws is measured as it is (and counted), not waited for.
    await streaming(ids, 30000).catch(() => {});
    await sleep(3000);
    const counted = async () => (await cardStates(ids)).map((c) => c.frames);
    const first = await counted();
    const started = Date.now();
    console.log('measure-start ' + (browser.process()?.pid ?? 0));
    await sleep(settings.seconds * 1000);
    console.log('measure-end');
    const last = await counted();
    const seconds = (Date.now() - started) / 1000;
    verdict = { framesPerSecond: last.map((n, i) => (n - first[i]) / seconds), seconds, cards: await cardStates(ids) };
  }
} catch (e) {
  verdict = { error: String(e && e.stack ? e.stack : e) };
} finally {
  clearTimeout(guard);
  await chromium?.close();
  server.close();
}
console.log(JSON.stringify(verdict));
process.exit(verdict.error ? 1 : 0);
