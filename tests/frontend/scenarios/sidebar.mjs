// The sidebar as a person meets it: a context made there opens at once, the
// previews of apps without an icon of their own, and the statistics question
// with room for its answers at the smallest window.
export default (kit) => {
  const { openPage, collect, until, watchFrames, seed, lowContrast } = kit;
  const li = (id) => `li[data-context-id="${id}"]`;
  const switches = (frames, from = 0) => frames.sent.slice(from)
    .filter((f) => f.cmd === 'db_execute_mutation' && f.args.input.name.startsWith('context.switch'))
    .map((f) => f.args.input.args);
  // Where the page is and which contexts the sidebar marks.
  const markedIn = (page) => page.evaluate(() => ({
    hash: window.location.hash,
    active: [...document.querySelectorAll('li.context.active')].map((n) => n.dataset.contextId),
    current: [...document.querySelectorAll('li.context a[aria-current]')].map((n) => n.closest('li').dataset.contextId),
  }));
  const titled = (page, title) => page.evaluate((t) => [...document.querySelectorAll('li[data-context-id]')]
    .find((n) => n.querySelector('.title').textContent === t)?.dataset.contextId ?? null, title);

  return {
    // Made from the sidebar, a context becomes the active one and its canvas
    // opens; a second one made from that canvas opens the same way; a title
    // the database refuses leaves the page where it was, with the reason.
    makeOpens: async () => {
      const page = await openPage('#/');
      const frames = await watchFrames(page);
      await page.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length === n, {}, seed.contextCount);
      const make = async (title) => {
        await page.type('#new-context-title', title);
        await page.keyboard.press('Enter');
        const id = await until('the context ' + title, () => titled(page, title));
        await page.waitForFunction((i) => window.location.hash === '#/canvas/' + i, {}, id);
        await page.waitForFunction((s) => document.querySelector(s)?.classList.contains('active'), {}, li(id));
        await page.waitForSelector('.canvas-hint');
        return {
          id,
          hash: await page.evaluate(() => window.location.hash),
          heading: await page.$eval('main h2', (n) => n.textContent),
          active: await page.$$eval('li.context.active', (n) => n.map((x) => x.dataset.contextId)),
          field: await page.$eval('#new-context-title', (n) => n.value),
        };
      };
      const out = { wasActive: await page.$eval('li.context.active', (n) => n.dataset.contextId) };
      out.first = await make('Travel');
      out.second = await make('Reading list');
      out.switches = switches(frames);
      // Only spaces: the database's check refuses it.
      const before = frames.sent.length;
      await page.type('#new-context-title', '   ');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('[data-error="context.create"]').hidden);
      out.refused = {
        text: await page.$eval('[data-error="context.create"]', (n) => n.textContent),
        hash: await page.evaluate(() => window.location.hash),
        switches: switches(frames, before),
        count: await page.$$eval('li[data-context-id]', (n) => n.length),
      };
      await collect(page);
      await page.close();
      return out;
    },

    // An app with a letter for its icon shows the letter; one without an
    // icon shows the globe, never a bare dot.
    // The browser's Back moves the page to the canvas before; the sidebar
    // marks that context, not the one clicked last.
    sidebarBack: async () => {
      const page = await openPage('#/');
      await page.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length === n, {}, seed.contextCount);
      const ids = await page.$$eval('li[data-context-id]', (n) => n.map((x) => x.dataset.contextId));
      const marked = () => markedIn(page);
      const open = async (id) => {
        await page.click(`${li(id)} a.title`);
        await page.waitForFunction((i) => window.location.hash === '#/canvas/' + i, {}, id);
      };
      // After the page moved to `id`'s canvas: what the sidebar marks (its
      // mark follows the switch's answer, a moment after the address).
      const markedOnce = async (id) => {
        await page.waitForFunction((i) => window.location.hash === '#/canvas/' + i, {}, id);
        return until('the sidebar marking the shown context', async () => {
          const m = await marked();
          return m.active.length === 1 && m.active[0] === id && m;
        }).catch(marked);
      };
      await open(ids[0]);
      await open(ids[1]);
      const out = { ids: ids.slice(0, 2), clicked: await markedOnce(ids[1]) };
      await page.goBack();
      out.back = await markedOnce(ids[0]);
      await page.goForward();
      out.forward = await markedOnce(ids[1]);
      await collect(page);
      await page.close();
      return out;
    },

    // A page of a context that is not the active one (its split, its web
    // app, its files), reached by address and by Back and Forward: the
    // sidebar marks the context the page shows.
    sidebarRoutes: async () => {
      const page = await openPage('#/');
      await page.waitForFunction((n) => document.querySelectorAll('li[data-context-id]').length === n, {}, seed.contextCount);
      const shown = seed.canvasContext;
      const other = (await page.$$eval('li[data-context-id]', (n) => n.map((x) => x.dataset.contextId))).find((id) => id !== shown);
      await page.click(`${li(other)} a.title`);
      await page.waitForFunction((i) => window.location.hash === '#/canvas/' + i, {}, other);
      const marked = () => markedIn(page);
      // Once the page is at `hash`: what the sidebar marks, when it marks `id`
      // (else what it marks after a while).
      const markedAt = async (hash, id) => {
        await page.waitForFunction((h) => window.location.hash === h, {}, hash);
        return until('the sidebar marking ' + hash, async () => {
          const m = await marked();
          return m.active.length === 1 && m.active[0] === id && m.current.length === 1 && m.current[0] === id && m;
        }).catch(marked);
      };
      const routes = ['#/split/' + shown + '/' + seed.splitId, '#/app/' + shown + '/' + seed.webApp, '#/files/' + shown];
      const out = { other, visited: [], back: [], forward: [] };
      for (const r of routes) {
        await page.evaluate((h) => { window.location.hash = h; }, r);
        out.visited.push(await markedAt(r, shown));
      }
      await page.goBack();
      out.back.push(await markedAt(routes[1], shown));
      await page.goBack();
      out.back.push(await markedAt(routes[0], shown));
      await page.goBack();
      out.back.push(await markedAt('#/canvas/' + other, other));
      await page.goForward();
      out.forward.push(await markedAt(routes[0], shown));
      await collect(page);
      await page.close();
      return out;
    },

    // A year's contexts: only the rows near the view are drawn, yet the
    // list stands as tall as all of them; Up, Down, Home and End walk every
    // title, bringing each into view; a row being edited stays drawn with
    // what was typed in it while the list scrolls far away and back.
    longList: async () => {
      const page = await openPage('#/');
      await page.waitForFunction((n) => document.querySelector('ol.contexts')?.dataset.total === String(n)
        && document.querySelector('ol.contexts').dataset.ready === 'true', {}, seed.contextCount);
      const drawn = () => page.$$eval('li.context[data-context-id]', (n) => n.length);
      const out = { drawn: await drawn() };
      out.rowHeight = await page.evaluate((n) => Math.round(document.querySelector('ol.contexts').getBoundingClientRect().height / n), seed.contextCount);
      const focused = () => page.evaluate(() => {
        const a = document.activeElement;
        if (!a || !a.matches('a.title')) return null;
        const r = a.getBoundingClientRect();
        const v = document.querySelector('.layout > aside').getBoundingClientRect();
        return { title: a.textContent, inView: r.top >= v.top && r.bottom <= v.bottom };
      });
      await page.focus('li.context a.title');
      out.keys = [];
      for (const key of ['End', 'ArrowUp', 'Home', 'ArrowDown']) {
        const before = JSON.stringify(await focused());
        await page.keyboard.press(key);
        out.keys.push(await until('the focus to move on ' + key, async () => {
          const f = await focused();
          return f && JSON.stringify(f) !== before && f.inView && f;
        }).catch(focused));
      }
      // The second row's editor, typed in, then the list scrolled to its end.
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.context-edit .rename-title');
      await page.focus('.context-edit .rename-title');
      await page.keyboard.press('End');
      await page.keyboard.type(' draft');
      const scrollTo = (to) => page.evaluate((y) => new Promise((resolve) => {
        const aside = document.querySelector('.layout > aside');
        aside.scrollTop = y === 'end' ? aside.scrollHeight : 0;
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 50)));
      }), to);
      await scrollTo('end');
      out.farAway = {
        drawn: await drawn(),
        last: await page.evaluate(() => [...document.querySelectorAll('li.context .title')].pop()?.textContent ?? null),
        editing: await page.$eval('.context-edit .rename-title', (n) => n.value).catch(() => null),
      };
      await scrollTo('top');
      out.back = { editing: await page.$eval('.context-edit .rename-title', (n) => n.value).catch(() => null) };
      // The drawn rows made far shorter without a redraw of the list (as
      // another font would): the list draws more of them until they fill the
      // view, with no blank stretch of left-out rows in it.
      const blank = () => page.evaluate(() => {
        const v = document.querySelector('.layout > aside').getBoundingClientRect();
        const seen = [...document.querySelectorAll('li.context-gap')].some((g) => {
          const r = g.getBoundingClientRect();
          return r.height > 0 && r.bottom > v.top + 1 && r.top < v.bottom - 1;
        });
        return { blankInView: seen, drawn: document.querySelectorAll('li.context[data-context-id]').length };
      });
      out.shrunk = { before: await blank() };
      await page.addStyleTag({ content: 'li.context .description, li.context .previews, li.context .context-edit { display: none } '
        + 'li.context { font-size: 5px; padding: 0; }' });
      out.shrunk.after = await until('the shorter rows to fill the view', async () => {
        const b = await blank();
        return !b.blankInView && b;
      }, 5000).catch(blank);
      await collect(page);
      await page.close();
      return out;
    },

    previewIcons: async () => {
      const page = await openPage('#/');
      const sel = li(seed.canvasContext) + ' .preview';
      await page.waitForFunction((s, n) => document.querySelectorAll(s).length === n, {}, sel, 3);
      const out = await page.$$eval(sel, (n) => n.map((p) => ({
        app: p.dataset.appId, text: p.textContent, globe: !!p.querySelector('svg.globe'), title: p.title,
      })));
      const dots = await page.$$eval('.sidebar .preview', (n) => n.filter((p) => p.textContent.includes('•')).length);
      await collect(page);
      await page.close();
      return { previews: out, dots };
    },

    // At 1024x640, in both schemes: the question on a line of its own, its
    // two answers side by side below it and sharing the box's width, all
    // inside the sidebar and in view, and readable.
    consentRoom: async () => {
      const page = await openPage('#/');
      await page.setViewport({ width: 1024, height: 640 });
      await until('the consent question', () => page.$('.consent-question'));
      const out = {};
      for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        out[scheme] = await page.evaluate(() => {
          const box = document.querySelector('.consent-question').getBoundingClientRect();
          const ask = document.querySelector('.consent-ask').getBoundingClientRect();
          const [allow, decline] = ['.consent-allow', '.consent-decline'].map((s) => document.querySelector('.consent-question ' + s).getBoundingClientRect());
          const side = document.querySelector('.sidebar').getBoundingClientRect();
          return {
            belowQuestion: allow.top >= ask.bottom && decline.top >= ask.bottom,
            sideBySide: Math.round(allow.top) === Math.round(decline.top),
            shareWidth: Math.round((allow.width + decline.width) / box.width * 10) / 10 >= 0.8,
            insideSidebar: box.left >= side.left && box.right <= side.right,
            inView: box.top >= 0 && box.bottom <= window.innerHeight,
          };
        });
        out[scheme].low = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('consent'));
      }
      await collect(page);
      await page.close();
      return out;
    },
  };
};
