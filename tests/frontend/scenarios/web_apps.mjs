// Web apps on the canvas as a person adds them: a typed address without a
// scheme, the size of a small browser window, the next one where there is
// room with the view taken there, the page's title as the card's name (in
// the split card, the split menu and the permission picker), hostile
// addresses and titles, and the person's use counted on Diagnostics.
const pages = {
  '/board': '<title>Team board</title><style>html,body{margin:0;height:100%;background:#ff0000}</style><p>board</p>',
  '/invoices': '<title>Invoices</title><style>html,body{margin:0;height:100%;background:#00ff00}</style><p>invoices</p>',
  '/huge': '<title>x</title><script>document.title = "H".repeat(1024 * 1024);</script>',
  '/lone': '<title>x</title><script>document.title = "Lone \\ud800 half \\udc00";</script>',
};

export default (kit) => {
  const { openPage, collect, until, pageServer, seed, go, madeCard } = kit;
  const appError = (page) => page.$eval('[data-error="canvasApp.create"]', (n) => (n.hidden ? null : n.textContent));
  const boxIds = (page) => page.$$eval('.canvas .box.app', (n) => n.map((x) => x.dataset.id));
  const nameOf = (page, id) => page.$eval(`.box[data-id="${id}"] .name`, (n) => n.textContent);
  const rect = (page, sel) => page.$eval(sel, (n) => {
    const r = n.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  // Types an address into "Add web app" and submits it; the new card's id,
  // or null when the page answered with an error.
  const add = async (page, text) => {
    const known = await boxIds(page);
    await page.$eval('#app-address', (n, v) => { n.value = v; }, text);
    const started = await page.evaluate(() => performance.now());
    await page.click('#add-app-submit');
    const id = await until('the card or an answer', async () => {
      const error = await appError(page);
      if (error) return { error };
      const fresh = await madeCard(page, known, text);
      return fresh ? { id: fresh } : null;
    });
    return { ...id, started };
  };

  return {
    // A saved password's site typed as in a browser's bar.
    passwordSiteTyped: async () => {
      const page = await openPage('#/settings/passwords');
      await page.waitForSelector('#password-url');
      const save = async (url) => {
        for (const [field, value] of [['url', url], ['username', 'ann'], ['password', 's1te-pass-' + url.length]]) {
          await page.click('#password-' + field, { clickCount: 3 });
          await page.keyboard.press('Backspace');
          await page.type('#password-' + field, value);
        }
        await page.click('#password-save');
      };
      const out = {};
      await save('notes.example/login');
      await page.waitForSelector('.password-entry[data-site="https://notes.example/login"]', { timeout: 30000 }).catch(() => {});
      await save('192.168.1.5:8080');
      await page.waitForSelector('.password-entry[data-site="http://192.168.1.5:8080/"]', { timeout: 30000 }).catch(() => {});
      out.listed = await page.$$eval('.password-entry', (n) => n.map((x) => x.dataset.site).sort());
      await save('javascript:alert(1)');
      out.refused = await until('the refusal', async () => {
        const e = await page.$$eval('.password-form .field-error', (n) => n.filter((x) => !x.hidden).map((x) => x.textContent));
        return e.length > 0 && e;
      });
      out.stored = (await page.evaluate(() => window.__BRINDLECOURT__.invoke('get_all_passwords', {}))).map((e) => e.url).sort();
      await collect(page);
      await page.close();
      return out;
    },

    webAppsOnTheCanvas: async () => {
      const server = await pageServer({}, (req, res, url) => {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
          .end('<!doctype html><meta charset="utf-8">' + (pages[url.pathname] ?? '<title>Other</title>'));
      });
      const out = {};
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        await page.setViewport({ width: 1280, height: 800 });
        // The context shown becomes the active one, for Diagnostics and the permission picker.
        await page.click(`li.context[data-context-id="${seed.liveContext}"] .title`);
        await page.waitForFunction((id) => document.querySelector(`li.context[data-context-id="${id}"]`)?.classList.contains('active'),
          {}, seed.liveContext);
        await page.waitForSelector('.canvas-hint');

        // Hostile addresses get one clear answer each and add nothing.
        out.refused = [];
        for (const text of ['javascript:alert(1)', 'data:text/html,<b>x</b>', 'file:///etc/passwd', 'https://a.example/\u0001x',
          'x'.repeat(2 * 1024 * 1024), 'team board']) {
          const got = await add(page, text);
          out.refused.push(got.error ?? 'added ' + got.id);
        }
        out.cardsAfterRefused = (await boxIds(page)).length;

        // Typed as in a browser's bar; named by its page.
        const host = '127.0.0.1:' + server.port;
        out.host = host;
        const first = await add(page, host + '/board');
        out.firstError = first.error ?? null;
        out.firstName = await until('the page\'s name', async () => { const n = await nameOf(page, first.id); return n !== host && n; });
        out.canvas = await rect(page, '.canvas');
        out.firstBox = await rect(page, `.box[data-id="${first.id}"]`);

        // The view has no room for a second: it goes beside, the view follows.
        const second = await add(page, host + '/invoices');
        out.secondError = second.error ?? null;
        await page.waitForFunction((id) => document.querySelector(`.box[data-id="${id}"] .live`)?.dataset.state === 'streaming',
          { timeout: 30000 }, second.id);
        out.secondName = await until('the second page\'s name', async () => { const n = await nameOf(page, second.id); return n !== host && n; });
        out.secondBox = await rect(page, `.box[data-id="${second.id}"]`);
        out.firstBoxAfter = await rect(page, `.box[data-id="${first.id}"]`);
        out.noRoomShown = (await page.$$eval('[role="alert"]', (n) => n.map((x) => x.textContent))).filter((t) => /free space/.test(t));

        // A person works in the second card: presses in its page count as its use.
        const s = await rect(page, `.box[data-id="${second.id}"] canvas.live-surface`);
        for (let i = 0; i < 5; i += 1) await page.mouse.click(s.left + s.width / 2, s.top + s.height / 2);

        // The two in one split card, which shows what it holds.
        // Picked by their handles from the keyboard: the first is out of view now.
        for (const id of [first.id, second.id]) {
          await page.focus(`.box[data-id="${id}"] .handle`);
          await page.keyboard.press('Space');
        }
        await page.waitForFunction(() => !document.getElementById('make-split').disabled);
        await page.click('#make-split');
        await page.waitForSelector('.box.split .split-card-pane');
        out.splitCard = await page.$$eval('.box.split .split-card-pane .name', (n) => n.map((x) => x.textContent));
        const splitId = await page.$eval('.box.split', (n) => n.dataset.id);
        await go(page, `#/split/${seed.liveContext}/${splitId}`);
        await page.waitForFunction(() => document.getElementById('split-menu')?.disabled === false);
        await page.click('#split-menu');
        await page.waitForSelector('[role="menuitem"]');
        out.splitMenu = await page.$$eval('[role="menuitem"]', (n) => n.map((x) => x.textContent));
        await page.keyboard.press('Escape');

        // The permission picker names the apps as the cards do.
        await go(page, '#/settings/permissions');
        await page.waitForSelector('#permissions-app option');
        out.picker = (await page.$$eval('#permissions-app option', (n) => n.map((x) => x.textContent))).sort();

        // Search finds the app by the name its page gave it (in the split that shows it).
        await go(page, '#/search/' + seed.liveContext);
        await page.waitForSelector('#search-box');
        await page.type('#search-box', 'Invoices', { delay: 10 });
        // Each keystroke searches: the hits read are those of the whole word.
        await page.waitForFunction(() => document.querySelector('.results')?.dataset.query === 'Invoices' && document.querySelectorAll('.hit').length > 0, { timeout: 30000 }).catch(() => {});
        out.searchHit = await page.$$eval('.hit', (n) => n.map((h) => [h.dataset.id, h.querySelector('.search-text').textContent]));

        // Diagnostics counts what was done: the adds, the presses, the split opened.
        await go(page, '#/status');
        await page.waitForFunction((id) => /calls: [1-9]/.test(document.querySelector(`.usage-row[data-id="${id}"] .usage`)?.textContent ?? ''),
          { timeout: 30000 }, second.id).catch(() => {});
        out.usage = await page.$$eval('.usage-row', (n) => Object.fromEntries(n.map((r) => [r.dataset.id, r.querySelector('.usage').textContent])));

        // Titles of a mebibyte and with lone surrogates become bounded, well-formed names.
        await go(page, '#/canvas/' + seed.liveContext);
        await page.waitForSelector('#app-address');
        const huge = await add(page, host + '/huge');
        const lone = await add(page, host + '/lone');
        out.hugeName = await until('the long title', async () => { const n = await nameOf(page, huge.id); return n.startsWith('HHH') && n; });
        out.loneName = await until('the broken title', async () => { const n = await nameOf(page, lone.id); return n.startsWith('Lone') && n; });
        out.ids = { first: first.id, second: second.id, huge: huge.id, lone: lone.id, split: splitId };
        await collect(page);
        await page.close();
      } finally {
        server.close();
      }
      return out;
    },
  };
};
