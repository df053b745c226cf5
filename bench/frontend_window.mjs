// The front-end half of bench_frontend_window: the main window's page in
// Debian's Chromium (puppeteer-core over a pipe).
//
//   node frontend_window.mjs <interactive|switch|add> <main window url> <settings.json>
//
// settings: {puppeteerFrom, loads}, {puppeteerFrom, apps, switches} or
// {puppeteerFrom, apps, notes, samples}. Times
// are taken in the page, from its own clock; the last line is the verdict,
// one JSON object.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { benchArguments, invoker, launchChromium, sleep, until } from './frontend_kit.mjs';

const { mode, base, settings, guard } = benchArguments(280000);
const invoke = invoker(base);
let verdict = { error: 'no verdict' };

// A page that repaints every animation frame, so a streamed card always has
// a next frame to draw.
const animated = `<!doctype html><html><head><meta charset="utf-8"><title>Animated</title></head>
<body style="margin:0"><canvas id="c" width="400" height="300"></canvas><script>
const g = document.getElementById('c').getContext('2d');
let n = 0;
const paint = () => { n += 1; g.fillStyle = 'hsl(' + (n % 360) + ',70%,50%)'; g.fillRect(0, 0, 400, 300); requestAnimationFrame(paint); };
paint();
</script></body></html>`;
const server = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(animated);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const fixture = `http://127.0.0.1:${server.address().port}/`;

// Runs before the page's own scripts: the moment the first context row of
// the sidebar is in the document, and the frames each live surface draws.
function watchPage() {
  window.__bcInteractive = null;
  const seen = () => {
    if (window.__bcInteractive === null && document.querySelector('li.context[data-context-id]')) {
      window.__bcInteractive = performance.now();
    }
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
  const cards = new Map();
  window.__bcCards = cards;
  // A frame is put as pixels (or drawn as a bitmap where it cannot be).
  const proto = CanvasRenderingContext2D.prototype;
  const counted = (draw) => function (...args) {
    const out = draw.apply(this, args);
    const c = this.canvas;
    if (!c.classList || !c.classList.contains('live-surface')) return out;
    const id = c.closest('.box')?.dataset.id ?? '';
    cards.set(id, (cards.get(id) ?? 0) + 1);
    return out;
  };
  proto.drawImage = counted(proto.drawImage);
  proto.putImageData = counted(proto.putImageData);
}

const createContext = async (title) => {
  const id = randomUUID();
  await invoke('db_execute_mutation', { input: { name: 'context.create', args: { id, title, color: '#336699', description: '' } } });
  return id;
};

let chromium = null;
try {
  chromium = await launchChromium(settings);
  const { browser } = chromium;
  if (mode === 'interactive') {
    await createContext('Bench');
    const loads = [];
    // What the first screen fetched of scripts: app.js and the chunks it imports.
    let firstScripts = 0;
    // The first load is the fresh profile's: nothing of the bundle is cached.
    for (let i = 0; i < settings.loads; i += 1) {
      const tab = await browser.newPage();
      await tab.evaluateOnNewDocument(watchPage);
      const scripts = [];
      if (i === 0) tab.on('response', (r) => { if (r.request().resourceType() === 'script') scripts.push(r.buffer().then((b) => b.length, () => 0)); });
      await tab.goto(base + 'index.html', { waitUntil: 'load' });
      loads.push(await until('the first pool shown', () => tab.evaluate(() => window.__bcInteractive)));
      if (i === 0) firstScripts = (await Promise.all(scripts)).reduce((a, n) => a + n, 0);
      await tab.close();
    }
    const size = async (name) => (await (await fetch(base + name)).arrayBuffer()).byteLength;
    verdict = { loads, appJsBytes: await size('app.js'), firstScreenScriptBytes: firstScripts, appCssBytes: await size('app.css') };
  } else if (mode === 'add') {
    // A full canvas (web apps under the live limit and notes all over the
    // view and around it) against an empty one: from "Add web app" to the
    // new card's first frame. Each sample's card is removed again, so every
    // add meets the same canvas.
    const full = await createContext('Full');
    const empty = await createContext('Empty');
    const mutate = (name, args) => invoke('db_execute_mutation', { input: { name, args } });
    const spread = (i, n) => ({ positionX: (i % n) * 0.3 - 0.9, positionY: Math.floor(i / n) * 0.3 - 0.9 });
    for (let i = 0; i < settings.apps; i += 1) {
      await mutate('canvasApp.create', { id: randomUUID(), contextId: full, name: 'App ' + i, url: fixture + '?n=' + i, ...spread(i * 7, 10), scale: 1 });
    }
    for (let i = 0; i < settings.notes; i += 1) {
      await mutate('canvasNote.create', { id: randomUUID(), contextId: full, content: 'Note ' + i, ...spread(i, 10), scale: 1 });
    }
    const tab = await browser.newPage();
    await tab.setViewport({ width: 1280, height: 800 });
    await tab.evaluateOnNewDocument(watchPage);
    const addOnce = async (context, n) => {
      await tab.evaluate((h) => { window.location.hash = h; }, '#/canvas/' + context);
      await until('the canvas', () => tab.$(`.canvas[data-context-id="${context}"]`));
      await until('its cards', async () => (await tab.$$eval('.canvas .box', (b) => b.length)) >= (context === full ? settings.apps + settings.notes : 0));
      await sleep(300);
      const measured = await tab.evaluate((url) => new Promise((resolve) => {
        const known = new Set([...document.querySelectorAll('.canvas .box.app')].map((b) => b.dataset.id));
        document.getElementById('app-address').value = url;
        const start = performance.now();
        document.getElementById('add-app-submit').click();
        const look = () => {
          const now = performance.now();
          const id = [...document.querySelectorAll('.canvas .box.app')].map((b) => b.dataset.id).find((i) => !known.has(i));
          if (id && (window.__bcCards.get(id) ?? 0) > 0) return resolve({ id, ms: now - start });
          if (now - start > 20000) return resolve({ id, ms: null });
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      }), fixture + '?new=' + n);
      if (measured.id) await mutate('canvasApp.remove', { id: measured.id });
      await mutate('stage.upsert', { id: context, relativeX: 0, relativeY: 0, scale: 1 });
      return measured.ms;
    };
    await tab.goto(base + 'index.html#/canvas/' + empty, { waitUntil: 'load' });
    await until('the bridge', () => tab.evaluate(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected()));
    const times = { empty: [], full: [] };
    // Warm: the first add of each starts the profile's Chromium.
    await addOnce(empty, -1);
    await addOnce(full, -2);
    for (let i = 0; i < settings.samples; i += 1) {
      for (const [name, context] of [['empty', empty], ['full', full]]) {
        const ms = await addOnce(context, i);
        if (ms !== null) times[name].push(ms);
      }
    }
    verdict = times;
  } else {
    const contexts = [await createContext('First'), await createContext('Second')];
    const tab = await browser.newPage();
    await tab.evaluateOnNewDocument(watchPage);
    const apps = {};
    for (const context of contexts) {
      await tab.goto(base + 'index.html#/canvas/' + context, { waitUntil: 'load' });
      await until('the bridge', () => tab.evaluate(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected()));
      await until('the canvas', () => tab.$('#app-address'));
      apps[context] = [];
      for (let i = 0; i < settings.apps; i += 1) {
        const known = await tab.$$eval('.canvas .box.app', (n) => n.map((x) => x.dataset.id));
        await tab.$eval('#app-address', (n, v) => { n.value = v; }, fixture + '?n=' + i);
        await tab.click('#add-app-submit');
        apps[context].push(await until('a new card', () => tab.$$eval('.canvas .box.app', (n, k) => n.map((x) => x.dataset.id).find((id) => !k.includes(id)), known)));
      }
    }
    const streamingNow = () => tab.$$eval('.canvas .box.app .live[data-state="streaming"]', (n) => n.length);
    await until('the streams of the second context', async () => (await streamingNow()) > 0, 30000).catch(() => {});
    await sleep(1000);
    const redraw = [];
    const frames = [];
    let streaming = 0;
    for (let i = 0; i < settings.switches; i += 1) {
      const target = contexts[i % 2];
      const measured = await tab.evaluate((to, ids) => new Promise((resolve) => {
        const before = new Map(ids.map((id) => [id, window.__bcCards.get(id) ?? 0]));
        const start = performance.now();
        document.querySelector(`li.context[data-context-id="${to}"] a.title`).click();
        let shownAt = null;
        let redrawn = null;
        const look = () => {
          const now = performance.now();
          if (redrawn === null) {
            const shown = [...document.querySelectorAll('.canvas .box.app')].map((n) => n.dataset.id);
            // Drawn by the frame after the one that first holds all of them.
            if (shownAt !== null) redrawn = now - start;
            else if (shown.length === ids.length && ids.every((id) => shown.includes(id))) shownAt = now;
          }
          const live = document.querySelectorAll('.canvas .box.app .live[data-state="streaming"]').length;
          const drew = ids.filter((id) => (window.__bcCards.get(id) ?? 0) > before.get(id)).length;
          if (redrawn !== null && live > 0 && drew >= live) return resolve({ redrawn, frames: now - start, live });
          if (now - start > 10000) return resolve({ redrawn, frames: null, live });
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      }), target, apps[target]);
      if (measured.redrawn !== null) redraw.push(measured.redrawn);
      if (measured.frames !== null) frames.push(measured.frames);
      streaming = Math.max(streaming, measured.live);
      await sleep(500);
    }
    verdict = { redraw, frames, streaming };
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
