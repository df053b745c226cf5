// The page's own context menu in a live card, on the real engine: a
// right-click asks the tab what lies under the pointer; the card draws the
// engine's entries as its other menus; a word picked by a double-click is
// asked about through "Ask AI", which opens the active context's agent with
// the word in its next question.

// Red all over; a link at the top left, a part at the top right that keeps
// its own menu, and a large word below.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#ff0000;overflow:hidden}
#next{position:absolute;left:0;top:0;width:40%;height:30%;display:block;background:#ff0000}
#keep{position:absolute;right:0;top:0;width:40%;height:30%}
#word{position:absolute;left:0;top:50%;margin:0;font:bold 20vh/1 sans-serif;color:#000}
</style></head><body><a id="next" href="/next"></a><div id="keep"></div><p id="word">picked</p>
<script>document.getElementById('keep').addEventListener('contextmenu', (e) => e.preventDefault());</script>
</body></html>`;

export default (kit) => {
  const { openPage, collect, until, probe, near, RED, addApp, surfaceRect, pageServer, seed } = kit;
  const items = (page) => page.$$eval('.menu [role="menuitem"]', (n) => n.map((x) => x.textContent));
  const menuOpen = (page) => page.evaluate(() => document.querySelector('.menu[role="menu"]') !== null);

  return {
    pageMenu: async () => {
      const server = await pageServer({}, (req, res) => {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(PAGE);
      });
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await until('a red frame', async () => near(await probe(page, id), RED));
        const r = await surfaceRect(page, id);
        const at = (fx, fy) => [r.left + r.width * fx, r.top + r.height * fy];
        const out = {};

        // The part that keeps its menu: none is drawn.
        await page.mouse.click(...at(0.8, 0.15), { button: 'right' });
        await new Promise((done) => setTimeout(done, 1500));
        out.kept = await menuOpen(page);

        // The link: its entries, then the card's own.
        await page.mouse.click(...at(0.2, 0.15), { button: 'right' });
        await page.waitForSelector('.menu[role="menu"]');
        out.linkMenu = await items(page);
        await page.click('.menu [data-item="engine:50104"]');
        out.copied = await until('the link on the clipboard', async () => {
          const c = await page.evaluate(() => window.__BRINDLECOURT__.invoke('clipboard_read', {}));
          return c && c.text === server.url + 'next' && c.text;
        }).catch(() => null);

        // A word picked by a double-click, then asked about.
        const word = at(Math.min(0.3, (r.height * 0.2) / r.width), 0.6);
        await page.mouse.click(...word, { count: 2 });
        await page.mouse.click(...word, { button: 'right' });
        await page.waitForSelector('.menu[role="menu"]');
        out.wordMenu = await items(page);
        if (!out.wordMenu.includes('Ask AI')) return out;
        await page.click('.menu [data-item="engine:26500"]');
        await page.waitForFunction((c) => window.location.hash === '#/agent/' + c, { timeout: 30000 }, seed.canvasContext);
        out.hash = await page.evaluate(() => window.location.hash);
        const frame = await (await page.waitForSelector('iframe.agent-frame:not([hidden])')).contentFrame();
        await frame.waitForFunction(() => /picked$/.test(document.getElementById('agent-prompt')?.value ?? ''), { timeout: 30000 });
        out.prompt = await frame.$eval('#agent-prompt', (t) => t.value);
        out.notice = await page.evaluate(() => document.getElementById('ask-ai-notice') !== null);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
