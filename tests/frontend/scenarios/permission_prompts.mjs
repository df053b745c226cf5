// A page's permission request asked of the person: a prompt over the card
// naming the site, Allow and Block each reaching the waiting page and
// stored where the permission view shows them, and in the web app's own
// view a prompt left unanswered until the timeout, which gives the engine's
// own answer and stores nothing.
import { createServer } from 'node:http';

// Two buttons, left and right: where the page is, and notifications.
const PAGE = `<!doctype html><html><head><style>html,body{margin:0;height:100%}
body{display:grid;grid-template-columns:1fr 1fr;grid-template-rows:1fr}button{display:block;margin:0;border:0;font-size:20px}</style></head><body>
<button id="geo" style="background:#f00">where</button><button id="note" style="background:#0f0">notify</button>
<script>
const report = (k, v) => fetch('/seen?' + k + '=' + v).catch(() => {});
document.getElementById('geo').onclick = () => navigator.geolocation.getCurrentPosition(() => report('geo', 'allowed'),
  (e) => report('geo', e.code === 1 ? 'denied' : 'allowed'), { timeout: 1000 });
document.getElementById('note').onclick = () => Notification.requestPermission().then((s) => report('note', s));
</script></body></html>`;

async function promptServer() {
  const seen = { geo: [], note: [] };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/seen') {
      for (const [k, v] of url.searchParams) seen[k]?.push(v);
      res.writeHead(204).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => server.close() };
}

export default (kit) => {
  const { openPage, collect, go, until, probe, near, RED, GREEN, addApp, surfaceRect, seed } = kit;
  const invoke = (page, cmd, args) => page.evaluate((c, a) => window.__BRINDLECOURT__.invoke(c, a), cmd, args);
  // The prompt over a surface (`within` is its .live element's selector).
  const promptOf = (page, within) => page.evaluate((sel) => {
    const n = document.querySelector(sel + ' .live-permission');
    if (!n) return null;
    const s = n.getBoundingClientRect();
    const l = document.querySelector(sel).getBoundingClientRect();
    return { site: n.querySelector('.live-permission-site')?.textContent ?? null, text: n.querySelector('.live-permission-text')?.textContent ?? null,
      inside: s.left >= l.left && s.top >= l.top && s.right <= l.right + 1 && s.bottom <= l.bottom + 1,
      buttons: Array.from(n.querySelectorAll('button'), (b) => b.textContent) };
  }, within);
  const press = (page, within, label) => page.evaluate((sel, t) => {
    const b = Array.from(document.querySelectorAll(sel + ' .live-permission button')).find((x) => x.textContent === t);
    if (!b) return false;
    b.click();
    return true;
  }, within, label);
  const listed = async (page, id) => {
    await go(page, '#/settings/permissions/' + id);
    const read = (key) => page.$eval(`.permission[data-key="${key}"]`, (n) => `${n.querySelector('select').value} ${n.dataset.default === 'true' ? 'default' : 'set'}`);
    await page.waitForSelector('.permission[data-key="geolocation"]', { timeout: 30000 });
    return { geolocation: await read('geolocation'), notifications: await read('notifications') };
  };

  return {
    permissionPrompts: async () => {
      const server = await promptServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        const card = `.box[data-id="${id}"] .live`;
        const out = { base: server.url };
        out.presented = (await invoke(page, 'format_browser_urls', { urls: [server.url] }))?.[0]?.origin ?? null;
        await until('a first frame', async () => (await probe(page, id)) !== null);
        await until('the card streaming', async () => (await page.$eval(card, (n) => n.dataset.state)) === 'streaming');
        await until('the page with its buttons', async () => near(await probe(page, id, [0.05, 0.1]), RED) && near(await probe(page, id, [0.95, 0.1]), GREEN))
          .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify([await probe(page, id, [0.05, 0.1]), await probe(page, id, [0.95, 0.1])])); });
        const r = await surfaceRect(page, id);
        const click = (fx) => page.mouse.click(r.left + r.width * fx, r.top + r.height / 2);

        await click(0.25);
        out.geoPrompt = await until('the location prompt', () => promptOf(page, card));
        if (kit.env.BC_SCREENSHOT_DIR) await page.screenshot({ path: kit.env.BC_SCREENSHOT_DIR + '/permission-prompt.png' });
        out.geoWaited = server.seen.geo.slice();
        out.allowPressed = await press(page, card, 'Allow');
        out.geoAnswer = await until('the page told', () => server.seen.geo.length > 0 && server.seen.geo.slice());
        out.geoGone = await until('the prompt gone', async () => (await promptOf(page, card)) === null).catch(() => false);

        await click(0.75);
        out.notePrompt = await until('the notifications prompt', () => promptOf(page, card));
        out.blockPressed = await press(page, card, 'Block');
        out.noteAnswer = await until('the page told', () => server.seen.note.length > 0 && server.seen.note.slice());
        out.stored = await listed(page, id);

        // In the web app's own view, from the start again: a prompt nobody answers.
        await invoke(page, 'reset_site_permissions', { id });
        await go(page, '#/app/' + seed.liveContext + '/' + id);
        const view = '.live.tab-frame';
        await until('the view streaming', async () => (await page.evaluate((s) => document.querySelector(s)?.dataset.state, view)) === 'streaming');
        await until('the view with its buttons', async () => near(await probe(page, null, [0.05, 0.1]), RED));
        const v = await page.$eval(view + ' canvas.live-surface', (n) => { const b = n.getBoundingClientRect(); return { left: b.left, top: b.top, width: b.width, height: b.height }; });
        server.seen.geo.length = 0;
        await page.mouse.click(v.left + v.width * 0.25, v.top + v.height / 2);
        out.viewPrompt = await until('the prompt over the view', () => promptOf(page, view));
        const shownAt = Date.now();
        out.viewGone = await until('the prompt timed out', async () => (await promptOf(page, view)) === null, 60000).then(() => true, () => false);
        out.timedOutAfterMs = Date.now() - shownAt;
        out.timeoutAnswer = await until('the page told', () => server.seen.geo.length > 0 && server.seen.geo.slice());
        out.storedAfterTimeout = await listed(page, id);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
