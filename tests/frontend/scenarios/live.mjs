// Live web-app cards: the page's cursor and a hovered link's address, the
// stream limit with its waiting cards, and streams that come back after the
// bridge's connection was lost.
export default (kit) => {
  const { openPage, collect, until, probe, near, RED, GREEN, addApp, surfaceRect, withFixture, seed, lowContrast } = kit;
  // Null while the card is not drawn (a canvas drawing its cards again after a reconnect).
  const state = (page, id) => page.evaluate((i) => document.querySelector(`.box[data-id="${i}"] .live`)?.dataset.state ?? null, id);
  const cardPointer = (page, id) => page.$eval(`.box[data-id="${id}"]`, (box) => ({
    cursor: getComputedStyle(box.querySelector('canvas.live-surface')).cursor,
    link: box.querySelector('.live-link')?.textContent ?? null,
  }));

  return {
    // Over the page's link the card shows the hand and the link's address at
    // its lower left; over the page's field the text cursor; elsewhere neither.
    liveHover: () => withFixture(async (fixture) => {
      const page = await openPage('#/canvas/' + seed.liveContext);
      const id = await addApp(page, fixture.url);
      await until('a red frame', async () => near(await probe(page, id), RED));
      const r = await surfaceRect(page, id);
      const out = {};
      const at = async (name, fx, fy, done) => {
        await page.mouse.move(r.left + r.width * fx, r.top + r.height * fy, { steps: 3 });
        out[name] = await until(name, async () => { const seen = await cardPointer(page, id); return done(seen) && seen; })
          .catch(() => cardPointer(page, id));
      };
      await at('overLink', 0.8, 0.15, (s) => s.link !== null);
      const bubble = await page.$eval(`.box[data-id="${id}"] .live-link`, (n) => {
        const b = n.getBoundingClientRect();
        const c = n.closest('.live').getBoundingClientRect();
        return { left: Math.round(b.left - c.left), bottom: Math.round(c.bottom - b.bottom) };
      });
      out.bubble = bubble;
      out.contrast = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('live-link'));
      await at('overField', 0.1, 0.02, (s) => s.cursor === 'text');
      await at('overPage', 0.5, 0.75, (s) => s.cursor === 'default' && s.link === null);
      await at('backOnLink', 0.8, 0.15, (s) => s.link !== null);
      // Off the card, the address goes.
      await page.mouse.move(r.left + r.width + 40, r.top + r.height + 40);
      out.left = await until('the address gone', async () => { const s = await cardPointer(page, id); return s.link === null && s; })
        .catch(() => cardPointer(page, id));
      out.expectedLink = fixture.url + '?next';
      await collect(page);
      await page.close();
      return out;
    }),

    // Ten cards: six stream, the others wait with a still picture of their
    // page; a card taken off the canvas closes its tab and frees a stream for
    // a waiting one.
    liveLimits: () => withFixture(async (fixture) => {
      const page = await openPage('#/canvas/' + seed.liveContext);
      // Room for ten cards in free space: a large window, zoomed out as far as it goes.
      await page.setViewport({ width: 1600, height: 1200 });
      for (let i = 0; i < 7; i += 1) await page.click('#zoom-out');
      const ids = [];
      for (let i = 0; i < 10; i += 1) ids.push(await addApp(page, fixture.url + '?n=' + i));
      const states = async () => Promise.all(ids.map((id) => state(page, id)));
      const count = (all, s) => all.filter((x) => x === s).length;
      const out = {};
      out.states = await until('six streaming and four waiting', async () => {
        const all = await states();
        return count(all, 'streaming') === 6 && count(all, 'waiting') === 4 && all;
      }).catch(states);
      const waiting = ids.filter((id, i) => out.states[i] === 'waiting');
      out.stills = await until('a still picture on every waiting card', async () => {
        const pictures = await Promise.all(waiting.map((id) => probe(page, id)));
        return pictures.every((p) => near(p, RED)) && pictures;
      }).catch(() => Promise.all(waiting.map((id) => probe(page, id))));
      out.notes = await Promise.all(waiting.map((id) => page.$eval(`.box[data-id="${id}"] .live-note`, (n) => n.textContent).catch(() => null)));
      // Taken off the canvas (as from another window): its stream goes to a waiting card.
      const gone = ids.find((id, i) => out.states[i] === 'streaming');
      await page.evaluate((id) => window.__BRINDLECOURT__.invoke('db_execute_mutation', { input: { name: 'canvasApp.remove', args: { id } } }), gone);
      await page.waitForFunction((id) => !document.querySelector(`.box[data-id="${id}"]`), {}, gone);
      // Its tab goes from the engine's memory too, not only from the canvas.
      const inMemory = () => page.evaluate(() => window.__BRINDLECOURT__.invoke('get_tabs_in_memory', {}));
      out.removedTabInMemory = await until('the removed tab closed', async () => !(await inMemory()).includes(gone) && 'closed')
        .catch(async () => ((await inMemory()).includes(gone) ? 'in memory' : 'closed'));
      const left = ids.filter((id) => id !== gone);
      const after = async () => Promise.all(left.map((id) => state(page, id)));
      out.after = await until('a waiting card streaming', async () => {
        const all = await after();
        return count(all, 'streaming') === 6 && count(all, 'waiting') === 3 && all;
      }).catch(after);
      out.promotedWasWaiting = waiting.some((id) => out.after[left.indexOf(id)] === 'streaming');
      // The promoted card takes input: a click turns its page green.
      const promoted = waiting.find((id) => out.after[left.indexOf(id)] === 'streaming');
      if (promoted) {
        const r = await surfaceRect(page, promoted);
        await page.mouse.click(r.left + r.width / 2, r.top + r.height * 0.75);
        out.promotedClicked = await until('a green frame on the promoted card', async () => near(await probe(page, promoted), GREEN))
          .catch(() => false);
      }
      await collect(page);
      await page.close();
      return out;
    }),

    // A card panned out of the canvas's view but still on the page lets its
    // pixels go while its tab goes on streaming, and panned back it shows
    // its page again from the last frame (the page drew nothing since).
    liveOutOfView: () => withFixture(async (fixture) => {
      const page = await openPage('#/canvas/' + seed.liveContext);
      for (let i = 0; i < 4; i += 1) await page.click('#zoom-out');
      await new Promise((r) => setTimeout(r, 500));
      const id = await addApp(page, fixture.url);
      await until('a red frame', async () => near(await probe(page, id), RED));
      const width = () => page.$eval(`.box[data-id="${id}"] canvas.live-surface`, (c) => c.width).catch(() => null);
      const out = { widthSeen: await width() };
      // The view, the card and a free point of the canvas near the side a drag starts from.
      const rects = (side) => page.evaluate((i, fromRight) => {
        const box = (n) => { const r = n.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
        const canvas = document.querySelector('.canvas');
        const card = document.querySelector(`.box[data-id="${i}"]`);
        const v = box(canvas);
        let free = null;
        for (let y = v.top + 10; !free && y < v.bottom - 10; y += 20) {
          for (let d = 10; !free && d < 240; d += 20) {
            const x = fromRight ? v.right - d : v.left + d;
            if (document.elementFromPoint(x, y) === canvas) free = { x, y };
          }
        }
        return { view: v, card: card ? box(card) : null, free };
      }, id, side === 'right');
      const drag = async (from, dx) => {
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(from.x + dx, from.y, { steps: 8 });
        await page.mouse.up();
        await new Promise((r) => setTimeout(r, 300));
      };
      // To the right until the card is just past the view's right edge (within the drawn margin).
      for (let i = 0; i < 6; i += 1) {
        const r = await rects('left');
        if (!r.card || !r.free || r.card.left > r.view.right + 20) break;
        await drag(r.free, Math.min(r.view.right + 30 - r.card.left, r.view.right - r.free.x - 10));
      }
      const away = await rects('right');
      out.outOfView = away.card ? away.card.left > away.view.right : 'not on the page';
      out.widthAway = await until('its pixels let go', async () => (await width()) === 0).then(() => 0, width);
      out.stateAway = await state(page, id);
      // And back until the whole card is in view again.
      for (let i = 0; i < 6; i += 1) {
        const r = await rects('right');
        if (!r.card || !r.free || r.card.right < r.view.right - 20) break;
        await drag(r.free, -Math.min(r.card.right - r.view.right + 40, r.free.x - r.view.left - 10));
      }
      const back = await rects('right');
      out.inViewAgain = back.card ? back.card.right <= back.view.right && back.card.left >= back.view.left : 'not on the page';
      out.pictureBack = await until('its last frame drawn again', async () => { const c = await probe(page, id); return near(c, RED) && c; })
        .catch(async () => ({ notRed: await probe(page, id) }));
      out.widthBack = await width();
      out.stateBack = await state(page, id);
      await collect(page);
      await page.close();
      return out;
    }),

    // The cards keep their order in the page across a visit to another
    // context, though their rows changed since they were added (a changed
    // row comes back from the database in another order). Another order
    // would lay the compositor's layers out anew and keep more tiles.
    liveOrderKept: () => withFixture(async (fixture) => {
      const page = await openPage('#/canvas/' + seed.liveContext);
      for (let i = 0; i < 4; i += 1) await page.click('#zoom-out');
      const ids = [];
      for (let i = 0; i < 3; i += 1) ids.push(await addApp(page, fixture.url + '?n=' + i));
      const order = () => page.$$eval('.canvas .box.app', (n) => n.map((x) => x.dataset.id));
      const shown = (context, count) => until('the canvas of ' + context, () => page.evaluate((c, n) =>
        document.querySelector(`.canvas[data-context-id="${c}"][data-items]`) !== null
        && document.querySelectorAll('.canvas .box.app').length === n, context, count), 15000);
      // The first card renamed and the last moved, each as its own change.
      const mutate = (input) => page.evaluate((i) => window.__BRINDLECOURT__.invoke('db_execute_mutation', { input: i }), input);
      await mutate({ name: 'canvasApp.update', args: { id: ids[0], name: 'Renamed first' } });
      await mutate({ name: 'canvasApp.updateRect', args: { id: ids[2], positionX: 40, positionY: 40 } });
      await until('the rename shown', () => page.evaluate((i) => document.querySelector(`.box[data-id="${i}"]`)?.textContent.includes('Renamed first'), ids[0]));
      const out = { added: ids, before: await order() };
      await page.evaluate((c) => { window.location.hash = '#/canvas/' + c; }, seed.canvasContext);
      await until('the other canvas', () => page.evaluate((c) => document.querySelector(`.canvas[data-context-id="${c}"][data-items]`) !== null, seed.canvasContext), 15000);
      await page.evaluate((c) => { window.location.hash = '#/canvas/' + c; }, seed.liveContext);
      out.back = await shown(seed.liveContext, ids.length).then(order, order);
      // And once more, after a reload of the whole page.
      await page.reload();
      out.reloaded = await shown(seed.liveContext, ids.length).then(order, order);
      await collect(page);
      await page.close();
      return out;
    }),

    // The bridge's connection lost: "Reconnecting…" shows, and once it is
    // back the card streams again and takes input.
    liveReconnect: () => withFixture(async (fixture) => {
      const page = await openPage('#/canvas/' + seed.liveContext);
      const id = await addApp(page, fixture.url);
      await until('a red frame', async () => near(await probe(page, id), RED));
      const out = {};
      out.closed = await page.evaluate(async () => {
        const banner = document.getElementById('offline');
        window.__sawBanner = new Promise((resolve) => {
          new MutationObserver(() => { if (!banner.hidden) resolve(banner.textContent.trim()); }).observe(banner, { attributes: true });
        });
        // The bridge's socket, caught as it sends its next call.
        const send = WebSocket.prototype.send;
        let socket = null;
        WebSocket.prototype.send = function (data) { socket = this; return send.call(this, data); };
        await window.__BRINDLECOURT__.invoke('get_tabs_in_memory', {});
        WebSocket.prototype.send = send;
        if (!socket) return false;
        socket.close();
        return true;
      });
      out.banner = await page.evaluate(() => Promise.race([window.__sawBanner, new Promise((r) => setTimeout(() => r(null), 5000))]));
      await page.waitForFunction(() => window.__BRINDLECOURT__.connected() && document.getElementById('offline').hidden);
      out.stateAfter = await until('streaming again', async () => (await state(page, id)) === 'streaming' && 'streaming').catch(() => state(page, id));
      const r = await surfaceRect(page, id);
      out.clickedAfter = await until('a green frame after the reconnect', async () => {
        await page.mouse.click(r.left + r.width / 2, r.top + r.height * 0.75);
        return near(await probe(page, id), GREEN);
      }, 15000).catch(() => false);
      await collect(page);
      await page.close();
      return out;
    }),

    // The same canvas in a second window: its card says the web app is shown
    // in the other one and offers to show it here; taking it over leaves the
    // first window with the same words and button.
    liveSecondWindow: () => withFixture(async (fixture) => {
      const first = await openPage('#/canvas/' + seed.liveContext);
      const id = await addApp(first, fixture.url);
      await until('a red frame in the first window', async () => near(await probe(first, id), RED));
      // Another browser window beside the first, which stays visible (a tab
      // would hide it, and a hidden page streams nothing).
      // (In the first page's browser context, which a shared browser gives each run.)
      const context = first.browserContext();
      await (await first.browser().target().createCDPSession()).send('Target.createTarget', { url: first.url(), newWindow: true, browserContextId: context.id });
      const second = await (await context.waitForTarget((t) => t.type() === 'page' && t !== first.target() && t.url() === first.url())).page();
      await second.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected(), { polling: 50, timeout: 30000 });
      await second.waitForSelector(`.box[data-id="${id}"] .live`);
      const seen = (page) => page.$eval(`.box[data-id="${id}"] .live`, (n) => ({
        state: n.dataset.state,
        note: n.querySelector('.live-elsewhere span')?.textContent ?? null,
        button: n.querySelector('.live-elsewhere button')?.textContent ?? null,
        error: n.closest('.box').querySelector('[data-error]:not([hidden])')?.textContent ?? null,
      }));
      const out = { visible: await first.evaluate(() => document.visibilityState) };
      out.secondBefore = await until('the second window told', async () => { const v = await seen(second); return v.state === 'elsewhere' && v; })
        .catch(() => seen(second));
      out.firstBefore = await seen(first);
      // Without the words there is nothing to click: what was seen is the answer.
      if (out.secondBefore.state !== 'elsewhere') return out;
      // The button is what a click there reaches.
      out.onTop = await second.$eval(`.box[data-id="${id}"] .live-show-here`, (b) => {
        const r = b.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return top === b ? 'button' : (top?.className ?? null);
      });
      await second.click(`.box[data-id="${id}"] .live-show-here`);
      out.secondAfter = await until('the second window streaming', async () => { const v = await seen(second); return v.state === 'streaming' && v; })
        .catch(() => seen(second));
      out.secondFrame = await until('a red frame in the second window', async () => near(await probe(second, id), RED)).catch(() => false);
      out.firstAfter = await until('the first window told', async () => { const v = await seen(first); return v.state === 'elsewhere' && v; })
        .catch(() => seen(first));
      if (out.firstAfter.state !== 'elsewhere') return out;
      // And back: the first window takes it again.
      await first.click(`.box[data-id="${id}"] .live-show-here`);
      out.firstBack = await until('the first window streaming again', async () => (await seen(first)).state === 'streaming')
        .then(() => true, () => false);
      out.secondBack = await until('the second window told again', async () => (await seen(second)).state === 'elsewhere')
        .then(() => true, () => false);
      out.raw = await Promise.all([first, second].map((p) => p.evaluate(() => /streamed to another connection|tab '/.test(document.body.innerText))));
      await second.close();
      await collect(first);
      await first.close();
      return out;
    }),

    // Quit while the card changes size and place: from the exit's request on
    // the page sends no rect (the exit closes the tabs), and the process ends.
    liveQuit: () => withFixture(async (fixture) => {
      const page = await openPage('#/canvas/' + seed.liveContext);
      const id = await addApp(page, fixture.url);
      await until('a red frame', async () => near(await probe(page, id), RED));
      // What the page sent and heard, in order, as the browser saw it.
      const seen = [];
      const cdp = await page.createCDPSession();
      await cdp.send('Network.enable');
      const parse = (text) => { try { return JSON.parse(text); } catch { return null; } };
      cdp.on('Network.webSocketFrameSent', (e) => {
        const f = parse(e.response.payloadData);
        if (f?.cmd === 'set_browser_rect') seen.push('rect');
      });
      cdp.on('Network.webSocketFrameReceived', (e) => {
        const f = parse(e.response.payloadData);
        if (f?.event === 'app-exit-prepare-requested') seen.push('exit:' + f.payload?.stage);
      });
      // The card grows and moves as the exit asks, the way a notice shown
      // above the canvas moves it; once more a little later.
      await page.evaluate((i) => {
        const box = document.querySelector(`.box[data-id="${i}"]`);
        const shift = (by) => {
          box.style.width = (box.getBoundingClientRect().width + by) + 'px';
          box.style.marginLeft = by + 'px';
          window.dispatchEvent(new Event('resize'));
        };
        window.__BRINDLECOURT__.listen('app-exit-prepare-requested', () => {
          shift(40);
          setTimeout(() => shift(20), 30);
        });
        shift(10);
      }, id);
      await until('the first rect', async () => seen.includes('rect'));
      page.__seen.ended = true;
      await page.click('#quit');
      await page.waitForFunction(() => document.getElementById('exit-dialog').open);
      await page.click('#exit-confirm');
      await page.waitForFunction(() => !document.getElementById('offline').hidden, { timeout: 30000 });
      await collect(page);
      const asked = seen.indexOf('exit:close');
      return { asked: asked >= 0, rectsBefore: seen.slice(0, Math.max(asked, 0)).filter((x) => x === 'rect').length > 0, after: asked >= 0 ? seen.slice(asked + 1) : seen };
    }),
  };
};
