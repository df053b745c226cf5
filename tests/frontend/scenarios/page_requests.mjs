// What a live card's page asks for beyond its own tab: a link to a new tab
// becomes a card beside it, a pop-up window is named in a bar over the card
// while it is open, a mail link handed to the desktop gives a short notice,
// and a page opening thirty tabs adds no more than ten cards.
import { createServer } from 'node:http';

// Six buttons in two rows of three: a new-tab link, a pop-up, closing the
// pop-up; a mail link, thirty new tabs at once, nothing. The pop-up is drawn
// at the foot of the middle (over the flood button) while it is open.
const OPENER = `<!doctype html><html><head><style>html,body{margin:0;height:100%}
body{display:grid;grid-template-columns:repeat(3,1fr);grid-template-rows:repeat(2,1fr)}
a,button{display:block;margin:0;border:0;font-size:20px}</style></head><body>
<a id="blank" href="/tab?one" target="_blank" style="background:#f00">new tab</a>
<button id="pop" style="background:#0f0">pop-up</button>
<button id="close" style="background:#00f">close</button>
<a id="mail" href="mailto:someone@example.com?subject=secret" style="background:#ff0">mail</a>
<button id="flood" style="background:#0ff">flood</button>
<span></span>
<script>
let popup = null;
const report = (k) => fetch('/seen?' + k + '=1').catch(() => {});
document.getElementById('pop').onclick = () => { popup = window.open('/popup', 'sign-in', 'width=100,height=100,top=100000'); report('pop'); };
document.getElementById('close').onclick = () => { if (popup) popup.close(); report('close'); };
document.getElementById('flood').onclick = () => { report('flood'); for (let i = 0; i < 30; i++) window.open('/tab?n=' + i, '_blank'); };
</script></body></html>`;
const POPUP = '<!doctype html><html><head><title>Sign-in window ✓</title></head><body>signing in</body></html>';
const TAB = '<!doctype html><html><head><title>A new tab</title></head><body>new</body></html>';

// With `lateMs`, the opener's page is answered that much later.
async function requestsServer(lateMs = 0) {
  const seen = {};
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/seen') {
      for (const [k] of url.searchParams) seen[k] = (seen[k] ?? 0) + 1;
      res.writeHead(204).end();
      return;
    }
    const body = url.pathname === '/popup' ? POPUP : url.pathname === '/tab' ? TAB : OPENER;
    const answer = () => res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(body);
    if (body === OPENER && lateMs > 0) setTimeout(answer, lateMs);
    else answer();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => server.close() };
}

export default (kit) => {
  const { openPage, collect, go, until, probe, near, RED, GREEN, BLUE, addApp, surfaceRect, seed, lowContrast } = kit;
  const cards = (page) => page.$$eval('.canvas .box.app', (n) => n.map((x) => ({
    id: x.dataset.id, url: x.querySelector('.url')?.textContent ?? null,
    box: (({ left, top, width, height }) => ({ left, top, width, height }))(x.getBoundingClientRect()),
  })));
  const bar = (page, id) => page.$eval(`.box[data-id="${id}"] .live`, (n) => n.querySelector('.live-popup')?.textContent ?? null);
  const notices = (page) => page.$$eval('.notification-popup.notice .notice-text', (n) => n.map((x) => x.textContent));
  // A user clicks the page once it shows: until the opener's page has come
  // (a loaded machine's server may answer seconds late), the surface shows
  // the tab's empty first document, where a click hits no button. `id` is
  // the card's, or null for the web app view.
  const buttons = [[0, 0, RED], [1, 0, GREEN], [2, 0, BLUE], [0, 1, [255, 255, 0]], [1, 1, [0, 255, 255]]];
  const openerShown = (page, id) => until('the page with its buttons', async () => {
    for (const [col, row, rgb] of buttons) if (!near(await probe(page, id, [(col + 0.8) / 3, (row + 0.8) / 2]), rgb)) return false;
    return true;
  });
  const overlap = (a, b) => a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

  // The card's page asks for a new tab, a pop-up and a mail link; with
  // `flood`, then for thirty new tabs at once. The flood's opener comes two
  // seconds late, as a loaded machine's server answered it: the card shows
  // the empty first document meanwhile, and the clicks wait for the page.
  const pageRequests = async (flood) => {
      const server = await requestsServer(flood ? 2000 : 0);
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        const out = { base: server.url };
        await until('a first frame', async () => (await probe(page, id)) !== null);
        await until('the card streaming', async () => (await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state)) === 'streaming');
        await openerShown(page, id);
        let r = await surfaceRect(page, id);
        const click = (col, row) => page.mouse.click(r.left + r.width * (col + 0.5) / 3, r.top + r.height * (row + 0.5) / 2);

        await click(0, 0);
        const added = await until('a new card', async () => { const c = await cards(page); return c.length === 2 && c; });
        const opener = added.find((c) => c.id === id);
        const fresh = added.find((c) => c.id !== id);
        out.newCardUrl = fresh.url;
        out.newCardOverlaps = overlap(fresh.box, opener.box);
        out.newCardInView = await page.$eval('.canvas', (n, b) => {
          const c = n.getBoundingClientRect();
          return b.left >= c.left && b.top >= c.top && b.left + b.width <= c.right + 1 && b.top + b.height <= c.bottom + 1;
        }, fresh.box);
        // The view went to the new card, in front; back to the opener.
        await page.click('#zoom-reset');
        await until('the opener in view again', async () => {
          const now = await surfaceRect(page, id);
          const c = await page.$eval('.canvas', (n) => n.getBoundingClientRect().toJSON());
          r = now;
          return now.left >= c.left && now.top >= c.top && now.left + now.width <= c.right + 1;
        });

        await click(1, 0);
        out.popupBar = await until('the pop-up bar with its title', async () => {
          const text = await bar(page, id);
          return text === 'Pop-up: Sign-in window ✓' && text;
        }).catch(() => bar(page, id));
        out.popupContrast = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('live-popup'));
        await click(2, 0);
        out.popupGone = await until('the pop-up bar gone', async () => (await bar(page, id)) === null).catch(() => false);

        await click(0, 1);
        out.mailNotice = await until('the notice of the mail link', async () => {
          const shown = await notices(page);
          return shown.length > 0 && shown;
        }).catch(() => notices(page));

        if (!flood) {
          await collect(page);
          await page.close();
          return out;
        }
        await click(1, 1);
        out.flooded = await until('the page to open its tabs', async () => server.seen.flood === 1 || (await cards(page)).length > 2)
          .then(() => true, () => JSON.stringify(server.seen));
        // The cards come one by one: counted once the refusal of the rest
        // was shown and they have stopped coming (a loaded machine may pause
        // longer than the quiet time between two), with every notice shown
        // meanwhile.
        let count = 0;
        let since = Date.now();
        const shown = new Set();
        const refusedShown = () => [...shown].some((t) => t.includes('more new tabs than 10 a minute'));
        await until('the new cards to stop coming', async () => {
          for (const text of await notices(page)) shown.add(text);
          const now = (await cards(page)).length;
          if (now !== count) {
            count = now;
            since = Date.now();
          }
          return refusedShown() && Date.now() - since > 3000;
        }, 60000).catch(() => {});
        out.cardsAfterFlood = count;
        // Cards placed at once still keep clear of each other.
        const all = await cards(page);
        out.overlapsAfterFlood = all.flatMap((a, i) => all.slice(i + 1).filter((b) => overlap(a.box, b.box)).map((b) => [a.url, b.url]));
        out.noticesAfterFlood = [...shown];
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
  };

  return {
    pageRequests: () => pageRequests(false),
    pageRequestsFlood: () => pageRequests(true),

    // A mail link with no mail application on the desktop: said in words.
    pageRequestsNoMailApp: async () => {
      const server = await requestsServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await until('the card streaming', async () => (await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state)) === 'streaming');
        await openerShown(page, id);
        const r = await surfaceRect(page, id);
        await page.mouse.click(r.left + r.width * 0.5 / 3, r.top + r.height * 1.5 / 2);
        const out = {};
        out.notices = await until('the notice of the mail link', async () => {
          const shown = await notices(page);
          return shown.length > 0 && shown;
        }).catch(() => notices(page));
        out.raw = await page.evaluate(() => /xdg-open|exited with status/.test(document.body.innerText));
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },

    // In a web app's own view: the pop-up bar over the view, and a link to a
    // new tab, which the page wants in front, opens the new card's own view.
    pageRequestsView: async () => {
      const server = await requestsServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await until('a first frame', async () => (await probe(page, id)) !== null);
        await go(page, '#/app/' + seed.liveContext + '/' + id);
        // The view is drawn after the route changes: until then there is no frame.
        await until('the view streaming', async () => (await page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state)) === 'streaming');
        await openerShown(page, null);
        const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
          const b = n.getBoundingClientRect();
          return { left: b.left, top: b.top, width: b.width, height: b.height };
        });
        const click = (col, row) => page.mouse.click(r.left + r.width * (col + 0.5) / 3, r.top + r.height * (row + 0.5) / 2);
        const viewBar = () => page.$eval('.live.tab-frame', (n) => n.querySelector('.live-popup')?.textContent ?? null);
        const out = { base: server.url, opener: id };
        await click(1, 0);
        out.popupBar = await until('the pop-up bar with its title', async () => {
          const text = await viewBar();
          return text === 'Pop-up: Sign-in window ✓' && text;
        }).catch(viewBar);
        await click(2, 0);
        out.popupGone = await until('the pop-up bar gone', async () => (await viewBar()) === null).catch(() => false);
        const before = await page.evaluate(() => location.hash);
        await click(0, 0);
        out.hash = await until('another view', async () => {
          const hash = await page.evaluate(() => location.hash);
          return hash !== before && hash;
        }).catch(() => page.evaluate(() => location.hash));
        await page.waitForSelector('.live.tab-frame').catch(() => {});
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
