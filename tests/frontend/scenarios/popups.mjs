// Pop-up windows of a live page as a person meets them: drawn over the card
// (and over the web app's own view) where the page asked, bounded by it, with
// a title and a close button; the page's navigation held while one is open,
// with a word saying so, and going on once it is closed; a sign-in pop-up
// that posts a code to its opener and closes itself.
import { createServer } from 'node:http';
import { typeAddress } from './browserui.mjs';

// The opener: its left half opens a sign-in pop-up, its right half a
// hostile one (a huge size at a negative place) or, with ?flood, forty.
const OPENER = `<!doctype html><html><head><style>html,body{margin:0;height:100%}
body{display:grid;grid-template-columns:1fr 1fr}div{font-size:20px}</style></head><body>
<div id="pop" style="background:#0f0">pop-up</div><div id="odd" style="background:#00f">odd</div>
<script>
const report = (k, v) => fetch('/seen?' + k + '=' + encodeURIComponent(v)).catch(() => {});
window.addEventListener('message', (e) => { if (e.data && e.data.code) { report('code', e.data.code); document.body.style.outline = '8px solid red'; } });
document.getElementById('pop').onclick = () => {
  const w = window.open('/signin', 'sign-in', 'width=400,height=300,left=40,top=30');
  report('pop', 1);
  if (location.search === '?autoclose') setTimeout(() => w.close(), 1500);
};
document.getElementById('odd').onclick = () => {
  if (location.search === '?flood') { for (let i = 0; i < 40; i++) window.open('/signin?n=' + i, 'p' + i, 'width=200,height=150'); report('flood', 1); }
  else { window.open('/signin', 'huge', 'width=100000,height=100000,left=-500,top=-70000'); report('odd', 1); }
};
report('ready', 1);
</script></body></html>`;
// A sign-in page: one big button; a click posts the code to the opener and closes the window.
const SIGNIN = `<!doctype html><html><head><title>Sign in to Example</title><style>html,body{margin:0;height:100%}
#go{width:100%;height:100%;background:#f0f;font-size:24px}</style></head><body>
<div id="go" role="button">Sign in</div>
<script>document.getElementById('go').onclick = () => { window.opener.postMessage({ code: 'code-4711' }, '*'); window.close(); };</script>
</body></html>`;
const OTHER = '<!doctype html><html><head><title>Typed</title></head><body style="background:#ff0">typed</body></html>';

async function popupServer() {
  const seen = { opener: 0, typed: 0, code: [] };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/seen') {
      for (const [k, v] of url.searchParams) {
        if (k === 'code') seen.code.push(v);
        else seen[k] = (seen[k] ?? 0) + 1;
      }
      res.writeHead(204).end();
      return;
    }
    let body = OPENER;
    if (url.pathname === '/signin') body = SIGNIN;
    else if (url.pathname === '/typed') {
      seen.typed += 1;
      body = OTHER;
    } else if (url.pathname === '/') seen.opener += 1;
    else {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => server.close() };
}

export default (kit) => {
  const { openPage, collect, go, until, probe, near, GREEN, BLUE, addApp, seed } = kit;
  const box = (r) => (r ? { left: r.left, top: r.top, width: r.width, height: r.height } : null);
  // The live surface and its pop-ups: `sel` is the .live element's selector.
  const seen = (page, sel) => page.$eval(sel, (live) => {
    const rect = (n) => (n ? (({ left, top, width, height }) => ({ left, top, width, height }))(n.getBoundingClientRect()) : null);
    return {
      surface: rect(live.querySelector('canvas.live-surface')),
      popups: [...live.querySelectorAll('.live-popup-window')].map((w) => ({
        title: w.querySelector('.live-popup')?.textContent ?? null,
        rect: rect(w.querySelector('canvas.live-popup-surface')),
        close: !!w.querySelector('button.live-popup-close'),
      })),
      hold: live.querySelector('.live-hold')?.textContent ?? null,
    };
  }).catch(() => null);
  // The colour of the first pop-up's surface at its middle, or null.
  const popupColour = (page, sel) => page.$eval(sel, (live) => {
    const c = live.querySelector('canvas.live-popup-surface');
    if (!c || c.width < 2 || c.height < 2) return null;
    const d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
    return d[3] === 0 ? null : [d[0], d[1], d[2]];
  }).catch(() => null);
  const inside = (inner, outer) => !!inner && !!outer && inner.left >= outer.left - 1 && inner.top >= outer.top - 1 &&
    inner.left + inner.width <= outer.left + outer.width + 1 && inner.top + inner.height <= outer.top + outer.height + 1;
  const openerShown = (page, id) => until('the opener with its buttons', async () =>
    near(await probe(page, id, [0.25, 0.5]), GREEN) && near(await probe(page, id, [0.75, 0.5]), BLUE))
    .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify([await probe(page, id, [0.25, 0.5]), await probe(page, id, [0.75, 0.5])])); });

  // A new card of the live context holding the opener page at `url`, streaming and drawn.
  const openerOnCard = async (url) => {
    const page = await openPage('#/canvas/' + seed.liveContext);
    const id = await addApp(page, url);
    const sel = `.box[data-id="${id}"] .live`;
    await until('the card streaming', async () => (await page.$eval(sel, (n) => n.dataset.state)) === 'streaming');
    await openerShown(page, id);
    return { page, id, sel };
  };

  // A card (id) or the view (null): opens the pop-up from the page's left half.
  const clickHalf = async (page, sel, half) => {
    const r = await page.$eval(sel + ' canvas.live-surface', (n) => (({ left, top, width, height }) => ({ left, top, width, height }))(n.getBoundingClientRect()));
    await page.mouse.click(r.left + r.width * (half === 0 ? 0.25 : 0.75), r.top + r.height * 0.5);
  };
  const popupsOpen = (page, sel, n) => until(n + ' pop-up(s) drawn', async () => {
    const s = await seen(page, sel);
    return s && s.popups.length === n && s;
  }, 15000);
  const refusal = (page) => page.$eval('.urlbar-wrap', (n) => n.querySelector('[data-error="urlbar"]')?.textContent ?? '').catch(() => '');

  return {
    // In the web app's own view: a pop-up holds reload and a typed address
    // (the view says so), Back closes it and the page reloads again; a
    // second one closed by its close button lets a typed address through.
    popupHoldsNavigationUntilClosed: async () => {
      const server = await popupServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await until('a first frame', async () => (await probe(page, id)) !== null);
        // The pop-up is opened on the card; the person then opens the view.
        await openerShown(page, id);
        await clickHalf(page, `.box[data-id="${id}"] .live`, 0);
        await until('the pop-up on the card', async () => page.$eval(`.box[data-id="${id}"] .live`, (n) => n.querySelector('.live-popup')?.textContent ?? null));
        await go(page, '#/app/' + seed.liveContext + '/' + id);
        const sel = '.live.tab-frame';
        await until('the view streaming', async () => (await page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state)) === 'streaming');
        const out = { base: server.url };
        const loads = server.seen.opener;
        let open = await popupsOpen(page, sel, 1).catch(() => seen(page, sel));
        open = await until('the title', async () => { const s = await seen(page, sel); return s?.popups?.[0]?.title?.includes('Sign in') && s; }, 10000).catch(() => open);
        out.opened = open?.popups?.length ?? 0;
        out.backEnabled = await page.$eval('#tab-back', (n) => !n.disabled).catch(() => null);
        out.title = open?.popups?.[0]?.title ?? null;
        out.drawnInView = inside(open?.popups?.[0]?.rect, open?.surface);
        out.popupDrawsItsPage = await until('the pop-up page drawn', async () => near(await popupColour(page, sel), [255, 0, 255]), 15000).catch(() => false);

        await page.click('#tab-reload');
        out.reloadHold = await until('the hold notice', async () => {
          const s = await seen(page, sel);
          const text = s?.hold ?? (await refusal(page));
          return text && text.includes('Close the pop-up to go on') && text;
        }, 10000).catch(() => refusal(page));
        await new Promise((r) => setTimeout(r, 500));
        out.reloadWhileOpenLoaded = server.seen.opener !== loads;

        await page.click('#tab-back');
        out.backClosed = await until('the pop-up gone', async () => (await seen(page, sel))?.popups.length === 0).catch(() => false);
        await until('reload enabled', async () => !!(await page.$('#tab-reload'))).catch(() => {});
        const ready = server.seen.ready ?? 0;
        await page.click('#tab-reload').catch(() => {});
        out.reloadedAfterBack = await until('the opener loaded again', async () => server.seen.opener > loads).catch(() => false);
        await openerShown(page, null).catch(() => {});

        // A press before the reloaded page has its handlers is not the
        // page's, and the view drew the same opener before the reload: the
        // second pop-up is asked for once the new page says it is ready and
        // the view shows it live.
        await until('the reloaded opener ready', async () => (server.seen.ready ?? 0) > ready);
        await until('the view streaming again', async () => (await page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state)) === 'streaming');
        await openerShown(page, null);
        await clickHalf(page, sel, 0);
        await popupsOpen(page, sel, 1).catch(() => {});
        await typeAddress(page, server.url + 'typed');
        out.typedHold = await until('the hold notice for the address', async () => {
          const text = (await seen(page, sel))?.hold ?? (await refusal(page));
          return text && text.includes('Close the pop-up to go on') && text;
        }, 10000).catch(() => refusal(page));
        await new Promise((r) => setTimeout(r, 500));
        out.typedWhileOpenLoaded = server.seen.typed > 0;
        await page.click(sel + ' button.live-popup-close');
        out.closeButtonClosed = await until('the pop-up gone', async () => (await seen(page, sel))?.popups.length === 0).catch(() => false);
        await typeAddress(page, server.url + 'typed');
        out.typedAfterClose = await until('the typed address loaded', async () => server.seen.typed > 0).catch(() => false);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },

    // In the view: a pop-up its opener closes leaves the page free to reload
    // and to go to a typed address.
    popupClosedByPageFreesNavigation: async () => {
      const server = await popupServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url + '?autoclose');
        await until('a first frame', async () => (await probe(page, id)) !== null);
        await go(page, '#/app/' + seed.liveContext + '/' + id);
        const sel = '.live.tab-frame';
        await until('the view streaming', async () => (await page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state)) === 'streaming');
        await openerShown(page, null);
        const out = { base: server.url };
        const bar = () => page.$eval(sel, (n) => n.querySelector('.live-popup-window .live-popup')?.textContent ?? null);
        await clickHalf(page, sel, 0);
        out.opened = await until('the pop-up', async () => (await bar()) !== null, 15000).then(() => true, () => false);
        out.closed = await until('the pop-up gone', async () => (await bar()) === null, 15000).then(() => true, () => false);
        const loads = server.seen.opener;
        await page.click('#tab-reload').catch(() => {});
        out.reloaded = await until('the opener loaded again', async () => server.seen.opener > loads, 15000).then(() => true, () => false);
        await typeAddress(page, server.url + 'typed');
        out.typed = await until('the typed address loaded', async () => server.seen.typed > 0, 15000).then(() => true, () => false);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },

    // On a card: the sign-in pop-up is drawn over the card where the page
    // asked (within the card), a click in it signs in: the opener gets the
    // code it posted and the pop-up disappears; a hostile size and place is
    // kept within the card.
    popupSignInOnCard: async () => {
      const server = await popupServer();
      try {
        const { page, id, sel } = await openerOnCard(server.url);
        const out = { base: server.url };
        await clickHalf(page, sel, 0);
        let open = await popupsOpen(page, sel, 1).catch(() => seen(page, sel));
        // The title comes once the pop-up's page has one.
        open = await until('the title', async () => { const s = await seen(page, sel); return s?.popups?.[0]?.title?.includes('Sign in') && s; }, 10000).catch(() => open);
        out.title = open?.popups?.[0]?.title ?? null;
        out.hasClose = open?.popups?.[0]?.close ?? false;
        out.withinCard = inside(open?.popups?.[0]?.rect, open?.surface);
        out.popupDrawsItsPage = await until('the pop-up page drawn', async () => near(await popupColour(page, sel), [255, 0, 255]), 15000)
          .catch(async () => JSON.stringify([await popupColour(page, sel), await page.$eval(sel + ' canvas.live-popup-surface', (c) => [c.width, c.height]).catch(() => null)]));
        if (kit.env.BC_SCREENSHOT_DIR) await page.screenshot({ path: kit.env.BC_SCREENSHOT_DIR + '/popup-over-card.png' });
        const r = (await seen(page, sel))?.popups?.[0]?.rect;
        if (r) await page.mouse.click(r.left + r.width / 2, r.top + r.height / 2);
        out.code = await until('the code at the opener', async () => server.seen.code.length > 0 && server.seen.code).catch(() => server.seen.code);
        out.goneAfterSignIn = await until('the pop-up gone', async () => (await seen(page, sel))?.popups.length === 0).catch(() => false);

        await clickHalf(page, sel, 1);
        const odd = await popupsOpen(page, sel, 1).catch(() => seen(page, sel));
        out.hostileWithinCard = inside(odd?.popups?.[0]?.rect, odd?.surface);
        out.hostileSize = odd?.popups?.[0]?.rect && odd.surface
          ? [Math.round(odd.popups[0].rect.width) <= Math.round(odd.surface.width), Math.round(odd.popups[0].rect.height) <= Math.round(odd.surface.height)] : null;
        await page.click(sel + ' button.live-popup-close').catch(() => {});
        out.hostileClosed = await until('the pop-up gone', async () => (await seen(page, sel))?.popups.length === 0).catch(() => false);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },

    // On a card the person makes smaller: the sign-in pop-up stays inside it,
    // drawn at its new size (its stream's pixels match the box, not scaled),
    // goes back to the size the page asked once the card grows again, and a
    // click in it still signs in.
    popupFollowsItsCardsSize: async () => {
      const server = await popupServer();
      try {
        const { page, id, sel } = await openerOnCard(server.url);
        await clickHalf(page, sel, 0);
        await popupsOpen(page, sel, 1).catch(() => {});
        const out = {};
        out.drawn = await until('the pop-up page drawn', async () => near(await popupColour(page, sel), [255, 0, 255]), 15000).catch(() => false);
        // The pop-up's canvas: its own pixels against what its box shows, at the
        // density of the tab's own frames (the board may be zoomed).
        const drawn = () => page.$eval(sel, (live) => {
          const c = live.querySelector('canvas.live-popup-surface');
          const t = live.querySelector('canvas.live-surface');
          if (!c || !t) return null;
          const r = c.getBoundingClientRect(), s = t.getBoundingClientRect();
          const scale = t.width / Math.max(1, s.width);
          return { pixels: [c.width, c.height], shown: [r.width * scale, r.height * scale], tab: [t.width, t.height],
            inside: r.left >= s.left - 1 && r.top >= s.top - 1 && r.right <= s.right + 1 && r.bottom <= s.bottom + 1 };
        }).catch(() => null);
        const sharp = (d) => !!d && Math.abs(d.pixels[0] - d.shown[0]) <= 3 && Math.abs(d.pixels[1] - d.shown[1]) <= 3;
        // The card resized so that its page is `w` x `h` of its own pixels.
        const size = (w, h) => page.evaluate((i, w, h) => {
          const box = document.querySelector(`.box[data-id="${i}"]`);
          const t = box.querySelector('canvas.live-surface');
          const ratio = t.width / Math.max(1, t.clientWidth);
          box.style.width = (box.offsetWidth + w / ratio - t.clientWidth) + 'px';
          box.style.height = (box.offsetHeight + h / ratio - t.clientHeight) + 'px';
          window.dispatchEvent(new Event('resize'));
        }, id, w, h);
        const sized = (what, want) => until(what, async () => {
          const d = await drawn();
          return d && want(d) && sharp(d) && d.inside && near(await popupColour(page, sel), [255, 0, 255]) && d;
        }, 15000).catch(drawn);
        await size(560, 420);
        const asked = await sized('the pop-up at its asked size', (d) => d.pixels[0] === 400 && d.pixels[1] === 300);
        out.askedSize = asked?.pixels ?? null;
        await size(300, 200);
        const small = await sized('the pop-up drawn smaller', (d) => d.pixels[0] <= 300 && d.pixels[1] <= 200);
        out.smallInside = !!small?.inside && small.pixels[0] <= small.tab[0] && small.pixels[1] <= small.tab[1];
        out.smallSharp = sharp(small) ? small.pixels : small;
        await size(560, 420);
        const big = await sized('the pop-up back at its asked size', (d) => d.pixels[0] === 400 && d.pixels[1] === 300);
        out.grownBack = big?.pixels ?? null;
        await size(320, 240);
        await sized('smaller again', (d) => d.pixels[0] <= 320 && d.pixels[1] <= 240);
        const r = (await seen(page, sel))?.popups?.[0]?.rect;
        if (r) await page.mouse.click(r.left + r.width * 0.9, r.top + r.height * 0.9);
        out.code = await until('the code at the opener', async () => server.seen.code.length > 0 && server.seen.code).catch(() => server.seen.code);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },

    // A page opening forty pop-ups at once: sixteen are drawn, the card and
    // the application go on answering, and Back closes them all.
    popupFloodOnCard: async () => {
      const server = await popupServer();
      try {
        const { page, id, sel } = await openerOnCard(server.url + '?flood');
        const out = {};
        await clickHalf(page, sel, 1);
        out.flooded = await until('the flood', async () => server.seen.flood === 1).catch(() => false);
        const drawn = await popupsOpen(page, sel, 16).catch(() => seen(page, sel));
        out.drawn = drawn?.popups?.length ?? 0;
        await new Promise((r) => setTimeout(r, 1000));
        out.drawnLater = (await seen(page, sel))?.popups.length ?? 0;
        // The application answers meanwhile.
        const started = Date.now();
        await page.evaluate(() => window.__BRINDLECOURT__.invoke('get_tabs_in_memory', {})).catch(() => null);
        out.answerMs = Date.now() - started;
        out.allInside = (drawn?.popups ?? []).every((p) => inside(p.rect, drawn.surface));
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
