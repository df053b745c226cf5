// The canvas as a person uses it: cut, copy and paste of picked cards,
// ungrouping, undoing a split, adding a file from the context's folder, the
// focus after "New note", leaving it for Files and coming back.
export default (kit) => {
  const { seed, openPage, openCanvas, collect, go, until } = kit;
  const pick = async (page, ids) => {
    await page.keyboard.down('Shift');
    for (const id of ids) await page.click(`.box[data-id="${id}"] .handle`);
    await page.keyboard.up('Shift');
  };
  const chord = async (page, key) => {
    await page.keyboard.down('Control');
    await page.keyboard.press(key);
    await page.keyboard.up('Control');
  };
  // Each frame the page's sockets send and each text they receive pass
  // through the page's own window.__socketOut(frame) and
  // window.__socketIn(text, deliver), as a scenario sets them: __socketIn
  // returns true when it keeps the delivery to call later.
  const hookSocket = (page) => page.evaluateOnNewDocument(() => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === 'string' && window.__socketOut) {
        try {
          window.__socketOut(JSON.parse(data));
        } catch {
          // Not a command frame.
        }
      }
      return send.call(this, data);
    };
    const own = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
    Object.defineProperty(WebSocket.prototype, 'onmessage', {
      configurable: true,
      get() { return own.get.call(this); },
      set(fn) {
        own.set.call(this, (e) => {
          const deliver = () => fn.call(this, e);
          if (!window.__socketIn?.(typeof e.data === 'string' ? e.data : '', deliver)) deliver();
        });
      },
    });
  });
  const ids = (page) => page.$$eval('.canvas .box', (n) => n.map((b) => b.dataset.id));
  const statusText = (page) => page.$eval('[data-status="clipboard"]', (n) => n.textContent);
  const errorText = (page) => page.$eval('[data-error="canvas"]', (n) => (n.hidden ? '' : n.textContent));
  // The status after an action, or the error it showed instead. An action
  // first clears the status, so an empty one is not its outcome yet.
  const outcome = async (page, was) => {
    await until('the clipboard action', async () => {
      const now = await statusText(page);
      return (now !== was && now !== '') || (await errorText(page)) !== '';
    });
    return (await errorText(page)) || statusText(page);
  };
  // The boxes not in `known`, and every overlap of one of them with any box.
  const fresh = (page, known) => page.evaluate((k) => {
    const boxes = [...document.querySelectorAll('.canvas .box')].map((b) => ({ id: b.dataset.id, kind: b.dataset.kind, r: b.getBoundingClientRect() }));
    const made = boxes.filter((b) => !k.includes(b.id));
    const overlaps = [];
    for (const f of made) {
      for (const o of boxes) {
        if (o !== f && f.r.left < o.r.right && o.r.left < f.r.right && f.r.top < o.r.bottom && o.r.top < f.r.bottom) overlaps.push(f.kind + ' over ' + o.id);
      }
    }
    return { made: made.map((b) => ({ id: b.id, kind: b.kind })), overlaps };
  }, known);
  // Whether the boxes not in `known` lie wholly inside the canvas's view.
  const shown = (page, known) => page.evaluate((k) => {
    const c = document.querySelector('.canvas').getBoundingClientRect();
    return [...document.querySelectorAll('.canvas .box')].filter((b) => !k.includes(b.dataset.id)).map((b) => {
      const r = b.getBoundingClientRect();
      return r.left >= c.left && r.top >= c.top && r.right <= c.right + 0.5 && r.bottom <= c.bottom + 0.5;
    });
  }, known);
  const waitCount = (page, n) => page.waitForFunction((c) => document.querySelectorAll('.canvas .box').length === c, {}, n)
    .catch(async (e) => { throw new Error(`${e.message}: the canvas says “${await statusText(page)}” “${await errorText(page)}”`); });

  return {
    // A picked note copied with Control+C and pasted with Control+V, then a
    // picked web app through the buttons: each a new row in free space.
    async clipCopy() {
      const page = await openCanvas();
      const known = await ids(page);
      const out = {};
      await chord(page, 'c');
      out.nothingPicked = await outcome(page, '');
      await pick(page, [seed.dragNote, seed.dragApp]);
      await chord(page, 'c');
      out.mixed = await outcome(page, '');
      await pick(page, [seed.dragApp]);
      await chord(page, 'c');
      out.noteCopied = await outcome(page, '');
      await chord(page, 'v');
      await waitCount(page, known.length + 1);
      out.notePasted = await statusText(page);
      // The view had no room at the note's size: it moves to where the note landed.
      await until('the pasted note in view', async () => (await shown(page, known)).every(Boolean)).catch(() => {});
      out.noteShown = await shown(page, known);
      await pick(page, [seed.dragApp]);
      await page.click('#clip-copy');
      out.appCopied = await outcome(page, out.notePasted);
      await page.click('#clip-paste');
      await waitCount(page, known.length + 2);
      out.appPasted = await statusText(page);
      const notesMade = (await fresh(page, known)).made.filter((m) => m.kind === 'note').map((m) => m.id);
      await until('the pasted web app in view', async () => (await shown(page, [...known, ...notesMade])).every(Boolean)).catch(() => {});
      out.appShown = await shown(page, [...known, ...notesMade]);
      Object.assign(out, await fresh(page, known));
      await collect(page);
      await page.close();
      return out;
    },

    // A cut note and a cut web app stay until they are pasted into another
    // context, then leave: the note keeps its id, the web app is made anew there.
    async clipCut() {
      const page = await openCanvas();
      const out = {};
      const marked = () => page.$$eval('.canvas .box.cut', (n) => n.map((b) => b.dataset.id));
      const pendingCut = () => page.evaluate(() => window.__BRINDLECOURT__.invoke('canvas_pending_cut_get', {}).then((v) => v.operationId));
      // A cut let go with Escape leaves nothing pending.
      await pick(page, [seed.churnNotes[0]]);
      await chord(page, 'x');
      await page.waitForFunction((id) => document.querySelector(`.box[data-id="${id}"]`).classList.contains('cut'), {}, seed.churnNotes[0]);
      out.firstPending = (await pendingCut()) !== null;
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.querySelectorAll('.box.cut').length === 0);
      out.letGo = await statusText(page);
      out.pendingAfterEscape = await pendingCut();
      await pick(page, [seed.dragNote]);
      await chord(page, 'x');
      out.cut = await outcome(page, out.letGo);
      await page.waitForFunction(() => document.querySelectorAll('.box.cut').length === 1);
      out.marked = await marked();
      out.stillThere = (await ids(page)).includes(seed.dragNote);
      await go(page, '#/canvas/' + seed.searchContext);
      await page.waitForFunction((c) => document.querySelector('.canvas')?.dataset.contextId === c, {}, seed.searchContext);
      await page.click('#clip-paste');
      await page.waitForSelector(`.canvas .box[data-id="${seed.dragNote}"]`);
      out.moved = await statusText(page);
      await go(page, '#/canvas/' + seed.canvasContext);
      await waitCount(page, seed.boxCount - 1);
      await pick(page, [seed.dragApp]);
      await page.click('#clip-cut');
      out.appCut = await outcome(page, '');
      out.appMarked = await marked();
      await go(page, '#/canvas/' + seed.searchContext);
      // The note moved here before is shown before the boxes are counted.
      await page.waitForSelector(`.canvas .box[data-id="${seed.dragNote}"]`);
      const before = await ids(page);
      await chord(page, 'v');
      await waitCount(page, before.length + 1);
      out.appMoved = await outcome(page, '');
      Object.assign(out, await fresh(page, before));
      await go(page, '#/canvas/' + seed.canvasContext);
      await waitCount(page, seed.boxCount - 2);
      out.leftBehind = await ids(page);
      await collect(page);
      await page.close();
      return out;
    },

    // Text on the clipboard from elsewhere: addresses become web apps, other
    // text one note holding it as text, nothing an answer.
    async clipText() {
      const page = await openPage('#/canvas/' + seed.searchContext);
      await page.waitForFunction((c) => document.querySelector('.canvas')?.dataset.contextId === c, {}, seed.searchContext);
      const put = (text) => page.evaluate((t) => window.__BRINDLECOURT__.invoke('clipboard_write', { payload: { text: t, customJson: null } }), text);
      const out = {};
      await put('');
      await page.click('#clip-paste');
      out.empty = await outcome(page, '');
      await put(seed.hostileText);
      await chord(page, 'v');
      await waitCount(page, 1);
      out.note = await statusText(page);
      out.noteText = await page.$eval('.box.note textarea', (n) => n.value);
      await put(seed.addresses.join('\n'));
      await page.click('#clip-paste');
      await waitCount(page, 1 + seed.addresses.length);
      out.apps = await statusText(page);
      out.urls = await page.$$eval('.box.app .url', (n) => n.map((x) => x.textContent).sort());
      Object.assign(out, await fresh(page, []));
      out.pwned = await kit.pwned(page);
      await collect(page);
      await page.close();
      return out;
    },

    // A note edited after its cut no longer matches what was cut: the paste
    // makes a copy of what was cut and the edited note stays.
    async clipCutChanged() {
      const page = await openCanvas();
      const frames = await kit.watchFrames(page);
      const known = await ids(page);
      await pick(page, [seed.dragNote]);
      await chord(page, 'x');
      const out = { cut: await outcome(page, '') };
      const text = `.box[data-id="${seed.dragNote}"] textarea`;
      await page.click(text);
      await page.keyboard.type(' later');
      await page.click('#clip-paste');
      await waitCount(page, known.length + 1);
      out.pasted = await statusText(page);
      out.outcomes = frames.sent.filter((f) => f.cmd === 'canvas_clipboard_paste').map((f) => ({
        operationId: f.args.args.operationId !== null, sameId: f.args.args.placements[0].id === seed.dragNote, reply: f.reply,
      }));
      Object.assign(out, await fresh(page, known));
      await collect(page);
      await page.close();
      return out;
    },

    // Two web apps grouped, then ungrouped from one of them; then split and
    // the split undone from the split card.
    async ungroupUnsplit() {
      const page = await openCanvas();
      const [a, b] = seed.pair;
      const ringed = (id) => page.$eval(`.box[data-id="${id}"]`, (n) => getComputedStyle(n).boxShadow.includes('rgb(78, 154, 106)'));
      await pick(page, [a, b]);
      await page.click('#make-group');
      await page.waitForFunction((x) => getComputedStyle(document.querySelector(`.box[data-id="${x}"]`)).boxShadow.includes('rgb(78, 154, 106)'), {}, a);
      const offered = (sel) => page.$$eval(sel, (n) => n.map((x) => !x.disabled));
      const out = { ungroupBefore: await offered('#ungroup') };
      await pick(page, [a]);
      out.ungroupPicked = await offered('#ungroup');
      await page.click('#ungroup');
      await page.waitForFunction((x) => !getComputedStyle(document.querySelector(`.box[data-id="${x}"]`)).boxShadow.includes('rgb(78, 154, 106)'), {}, b);
      out.ringsAfter = [await ringed(a), await ringed(b)];
      await pick(page, [a, b]);
      await page.click('#make-split');
      await page.waitForSelector('.box.split');
      out.undoBefore = await offered('#undo-split');
      // Picked from the keyboard: the split card's handle, then Space.
      await page.focus('.box.split .handle');
      await page.keyboard.press('Space');
      out.undoPicked = await offered('#undo-split');
      await page.click('#undo-split');
      await page.waitForFunction(() => document.querySelectorAll('.box.split').length === 0);
      out.appsLeft = await page.$$eval('.box.app', (n) => n.map((x) => x.dataset.id).sort());
      await collect(page);
      await page.close();
      return out;
    },

    // "New note" puts the focus in the new note, so typing goes there; an
    // empty address sends nothing and says what to do.
    async noteFocus() {
      const page = await openCanvas();
      const frames = await kit.watchFrames(page);
      await page.click('#app-address');
      await page.click('#new-note');
      await waitCount(page, seed.boxCount + 1);
      await page.waitForFunction(() => document.activeElement?.matches('.box.note textarea'));
      await page.keyboard.type('typed at once');
      const out = await page.evaluate(() => ({
        focused: document.activeElement.closest('.box')?.dataset.id ?? null, value: document.activeElement.value,
      }));
      await page.click('#add-app-submit');
      await page.waitForFunction(() => !document.querySelector('[data-error="canvasApp.create"]').hidden);
      out.empty = await page.$eval('[data-error="canvasApp.create"]', (n) => n.textContent);
      out.emptyFocus = await page.evaluate(() => document.activeElement.id);
      out.sentForEmpty = frames.sent.filter((f) => f.cmd === 'format_browser_urls' || (f.cmd === 'db_execute_mutation' && f.args.input.name === 'canvasApp.create')).length;
      await page.click('#new-note');
      await collect(page);
      // The typed text is written before the page goes.
      await until('the note written', () => frames.sent.some((f) => f.cmd === 'db_execute_mutation' && f.args.input.name === 'canvasNote.update'
        && f.args.input.args.content === 'typed at once' && f.reply));
      await page.close();
      return out;
    },

    // A file of the context's folder added from the picker, a typed path
    // inside it added too, one outside it refused.
    async addFile() {
      const page = await openCanvas();
      const known = await ids(page);
      await page.click('#add-file');
      await page.waitForSelector(`.picker-add[data-name="${seed.folderFile}"]`);
      const out = { listed: await page.$$eval('.picker-entries li', (n) => n.map((x) => x.textContent)) };
      await page.click(`.picker-add[data-name="${seed.folderFile}"]`);
      await waitCount(page, known.length + 1);
      // The card can be drawn from the live rows before the mutation's own
      // reply closes the picker.
      await page.waitForFunction(() => !document.querySelector('.file-picker')).catch(() => {});
      out.closed = await page.$$eval('.file-picker', (n) => n.length);
      await page.click('#add-file');
      await page.waitForSelector('#picker-path');
      // Once the folder is listed the form stays where it is: a click aimed
      // at it while the list comes in lands on the list.
      await page.waitForSelector('.picker-add');
      for (const typed of seed.outsidePaths) {
        await page.$eval('#picker-path', (n, v) => { n.value = v; }, typed);
        await page.click('#picker-path-add');
        await page.waitForFunction((v) => document.querySelector('.file-picker [data-error="canvasFile.create"]').textContent.includes(v), {}, typed)
          .catch(async (e) => {
            const shown = await page.$eval('.file-picker [data-error="canvasFile.create"]', (n) => n.textContent).catch(() => 'no picker');
            throw new Error(`${e.message}: after “${typed}” the picker says “${shown}”`);
          });
      }
      out.refused = await page.$eval('.file-picker [data-error="canvasFile.create"]', (n) => n.textContent);
      await page.$eval('#picker-path', (n, v) => { n.value = v; }, seed.insidePath);
      await page.click('#picker-path-add');
      await waitCount(page, known.length + 2);
      Object.assign(out, await fresh(page, known));
      out.names = await page.$$eval('.box.file .name', (n) => n.map((x) => x.textContent));
      // Escape closes the picker and the keyboard is back on its button.
      await page.click('#add-file');
      await page.waitForFunction(() => document.activeElement?.id === 'picker-path');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('.file-picker'));
      out.focusAfterEscape = await page.evaluate(() => document.activeElement.id);
      await collect(page);
      await page.close();
      return out;
    },

    // The canvas left for Files stays, hidden, until the listing is drawn
    // and goes then; going back before it went shows the same canvas again,
    // every box where it stood, and it stays.
    async canvasLeftForFiles() {
      const page = await openCanvas();
      const canvasHash = '#/canvas/' + seed.canvasContext;
      const filesHash = '#/files/' + seed.canvasContext;
      const boxes = () => page.$$eval('.canvas-page .canvas .box', (n) => n.map((b) => {
        const r = b.getBoundingClientRect();
        return [b.dataset.id, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
      }));
      const before = await boxes();
      const out = { boxes: before.length };
      // What the page holds in the task that draws the listing's first row.
      out.atListing = await page.evaluate((h) => new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (!document.querySelector('.listing .entry')) return;
          seen.disconnect();
          const left = document.querySelector('.canvas-page');
          resolve({ left: left ? left.hasAttribute('data-left') : null, height: left ? left.getBoundingClientRect().height : null,
            boxDrawn: left?.querySelector('.box')?.checkVisibility() ?? null });
        });
        seen.observe(document, { childList: true, subtree: true, characterData: true });
        window.location.hash = h;
      }), filesHash);
      await page.waitForFunction(() => !document.querySelector('.canvas-page'), { timeout: 10000 });
      out.goneAfterListing = true;
      // Back to the canvas, then Files and at once back again, before Files has drawn.
      await go(page, canvasHash);
      await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length === n, {}, seed.boxCount);
      const again = await boxes();
      out.sameAfterReturn = JSON.stringify(again) === JSON.stringify(before);
      out.quickReturn = await page.evaluate((files, canvas) => new Promise((resolve) => {
        const section = document.querySelector('.canvas-page');
        let leftSeen = false;
        const seen = new MutationObserver(() => {
          if (section.hasAttribute('data-left')) leftSeen = true;
        });
        seen.observe(section, { attributes: true, attributeFilter: ['data-left'] });
        const back = () => {
          window.removeEventListener('hashchange', back);
          setTimeout(() => {
            window.location.hash = canvas;
            requestAnimationFrame(() => requestAnimationFrame(() => {
              seen.disconnect();
              resolve({ leftSeen, sameNode: document.querySelector('.canvas-page') === section, connected: section.isConnected,
                left: section.hasAttribute('data-left'), files: document.querySelector('[data-view="files"]') !== null });
            }));
          }, 0);
        };
        window.addEventListener('hashchange', back);
        window.location.hash = files;
      }), filesHash, canvasHash);
      // Past the longest a left page is kept: the canvas shown again stays.
      await new Promise((r) => setTimeout(r, 2500));
      out.afterBound = await page.evaluate(() => ({ pages: document.querySelectorAll('.canvas-page').length,
        left: document.querySelector('.canvas-page')?.hasAttribute('data-left') ?? null }));
      out.sameAfterQuickReturn = JSON.stringify(await boxes()) === JSON.stringify(before);
      await collect(page);
      await page.close();
      return out;
    },

    // A large canvas shown again asks for the notes near the view it had
    // first: while the rest of its notes is held back, the cards of that
    // part are drawn and the canvas says its view is whole; once the rest
    // comes every card is laid out and the cards drawn stay the same nodes.
    // A view moved meanwhile (as another device would move it) is not said
    // to be whole before the rest comes.
    async canvasNearFirst() {
      const page = await openPage('#/search');
      await hookSocket(page);
      await page.evaluateOnNewDocument((context) => {
        // Each notes read of the context (its part or "whole"), and the
        // whole reads' answers held while __holdWhole is set.
        window.__notesAsked = [];
        window.__holdWhole = false;
        window.__held = [];
        const whole = new Set();
        window.__socketOut = (frame) => {
          const input = frame.args?.input;
          if (input?.contextId !== context || input.name !== 'pool.canvasNote.byContext') return;
          window.__notesAsked.push(input.near ?? 'whole');
          if (!input.near) whole.add(frame.id);
        };
        window.__socketIn = (text, deliver) => {
          const id = /^\{"id":(\d+)/.exec(text);
          if (!id || !whole.has(Number(id[1])) || !window.__holdWhole) return false;
          window.__held.push(deliver);
          return true;
        };
      }, seed.farContext);
      await page.reload({ waitUntil: 'load' });
      await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
      const far = '#/canvas/' + seed.farContext;
      const state = () => page.evaluate(() => {
        const c = document.querySelector('.canvas');
        const notes = c ? [...c.querySelectorAll('.box.note')] : [];
        return { asked: window.__notesAsked.splice(0), items: c?.dataset.items ?? null, whole: c?.dataset.viewWhole !== undefined,
          notes: notes.map((b) => b.dataset.id).sort(), same: notes.every((b) => b.__seen === true) };
      });
      const away = async () => {
        await go(page, '#/canvas/' + seed.canvasContext);
        await page.waitForSelector(`.canvas[data-context-id="${seed.canvasContext}"][data-items]`);
      };
      const allIn = () => page.waitForSelector(`.canvas[data-context-id="${seed.farContext}"][data-items="${seed.farCount}"]`);
      const release = () => page.evaluate(() => {
        window.__holdWhole = false;
        window.__held.splice(0).forEach((deliver) => deliver());
      });
      const out = {};
      // The first time no view is known: the notes come whole.
      await go(page, far);
      await allIn();
      out.first = await state();
      await away();
      await page.evaluate(() => { window.__holdWhole = true; });
      await go(page, far);
      await until('the view said whole', () => page.$(`.canvas[data-context-id="${seed.farContext}"][data-view-whole]`));
      out.held = await state();
      await page.evaluate(() => document.querySelectorAll('.canvas .box.note').forEach((n) => { n.__seen = true; }));
      await release();
      await allIn();
      out.released = await state();
      await away();
      out.movedWrite = await page.evaluate((id) => window.__BRINDLECOURT__.invoke('db_execute_mutation',
        { input: { name: 'stage.upsert', args: { id, relativeX: 3, relativeY: 3, scale: 1 } } }).then(() => null, (e) => String(e?.message ?? e)), seed.farContext);
      await page.evaluate(() => { window.__holdWhole = true; });
      await go(page, far);
      await until('the whole read asked', () => page.evaluate(() => window.__held.length > 0));
      // Past the first cards' longest wait.
      await new Promise((r) => setTimeout(r, 400));
      out.moved = await state();
      await release();
      await allIn();
      await until('the moved view said whole', () => page.$(`.canvas[data-context-id="${seed.farContext}"][data-view-whole]`));
      out.movedIn = await state();
      await collect(page);
      await page.close();
      return out;
    },

    // "New note" pressed while the notes' answer is still on its way makes a
    // note that is drawn once the answer is read, beside every seeded card,
    // and takes the focus, so what is typed next goes into it.
    async canvasNoteDuringNotesAnswer() {
      const page = await openPage('#/search');
      await hookSocket(page);
      await page.evaluateOnNewDocument((context) => {
        // The answers of the context's first notes reads (its part near the
        // view and the rest) wait until the page lets them through; each
        // change event of the notes is counted.
        window.__heldNotes = [];
        window.__noteEvents = 0;
        const notesCalls = new Set();
        let holding = true;
        window.__socketOut = (frame) => {
          const input = frame.args?.input;
          if (holding && input?.contextId === context && input.name === 'pool.canvasNote.byContext') notesCalls.add(frame.id);
        };
        window.__socketIn = (text, deliver) => {
          if (text.includes('"db-pool-changes-event"') && text.includes('pool.canvasNote.byContext')) window.__noteEvents += 1;
          const id = /^\{"id":(\d+)/.exec(text);
          if (!id || !holding || !notesCalls.has(Number(id[1]))) return false;
          window.__heldNotes.push(deliver);
          return true;
        };
        window.__releaseNotes = () => {
          holding = false;
          window.__heldNotes.splice(0).forEach((d) => d());
        };
      }, seed.canvasContext);
      await page.reload({ waitUntil: 'load' });
      await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
      await go(page, '#/canvas/' + seed.canvasContext);
      await page.waitForFunction(() => window.__heldNotes.length > 0);
      await page.waitForSelector('#new-note');
      const out = {};
      await page.click('#new-note');
      // The new row's change event is read while the notes' answer is held.
      await until('the new note committed', () => page.evaluate(() => window.__noteEvents > 0));
      out.whileHeld = await page.$$eval('.canvas .box', (n) => n.map((b) => b.dataset.kind).filter((k) => k === 'note'));
      await page.evaluate(() => window.__releaseNotes());
      await waitCount(page, seed.boxCount + 1);
      out.after = await page.$$eval('.canvas .box', (n) => n.map((b) => b.dataset.kind).sort());
      await until('the new note focused', () =>
        page.evaluate(() => document.activeElement?.closest('.box.note') !== null && document.activeElement?.tagName === 'TEXTAREA'),
      ).catch(() => {});
      out.focused = await page.evaluate((seeded) => {
        const id = document.activeElement?.closest('.box.note')?.dataset.id;
        return id ? (seeded.includes(id) ? 'a seeded note' : 'the new note') : null;
      }, [seed.dragNote, ...seed.churnNotes]);
      const events = await page.evaluate(() => window.__noteEvents);
      await page.keyboard.type('typed while the notes came');
      await page.evaluate(() => document.activeElement?.blur());
      await until('the typing written', () => page.evaluate((n) => window.__noteEvents > n, events));
      await collect(page);
      await page.close();
      return out;
    },
  };
};
