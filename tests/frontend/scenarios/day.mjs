// One person's day in one window, from a fresh start: signed in, two
// contexts, web apps, notes and files on a canvas, a search, the agent asked
// about a file and a page, a messenger's message as a toast opened, a
// download, a site permission, a password saved and read back, a folder
// copied, a switch of contexts, and the notes on the backend and a change
// from it on the canvas; then the update offered all day taken, and the
// day found again in the new build.
//
// The harness answers what only it can do (finish the provider's flow, seed
// a messenger chat, reach the peers) through `ask`: a line {"ask": what, ...}
// and, when done, the file <seed.answers>/<what>.json.
import { readFileSync } from 'node:fs';

import { openOverlay } from './overlay.mjs';
import { noticeText, takeUpdate, versionShown } from './update.mjs';

// A web app's article, for the agent to read.
const ARTICLE = `<!doctype html><html><head><meta charset="utf-8"><title>Harbour news</title></head><body><article><h1>Harbour news</h1>
${'<p>The harbour opens its new moorings at four, the tide is kind this week, and the master asks every crew to bring its ropes and paint to the quay before noon.</p>'.repeat(5)}
</article></body></html>`;

export default (kit) => {
  const { openPage, seed, until, go, addApp, collect, probe, near, RED, surfaceRect } = kit;

  const ask = async (what, args = {}) => {
    kit.say({ ask: what, ...args });
    const text = await until('the harness\'s answer to ' + what, () => {
      try {
        return readFileSync(`${seed.answers}/${what}.json`, 'utf8');
      } catch {
        return null;
      }
    }, 60000);
    const answer = JSON.parse(text);
    if (answer.error) throw new Error(what + ': ' + answer.error);
    return answer;
  };
  const li = (id) => `li[data-context-id="${id}"]`;
  const contextIds = (page) => page.$$eval('li[data-context-id]', (n) => n.map((x) => x.dataset.contextId));
  // A click on a row being drawn again is lost: click until it is the active one.
  const switchTo = async (page, id) => {
    for (let attempt = 0; !await page.$(li(id) + '.active'); ++attempt) {
      if (attempt === 10) throw new Error('context ' + id + ' never became active');
      await page.click(li(id) + ' .title');
      await page.waitForSelector(li(id) + '.active', { timeout: 3000 }).catch(() => {});
    }
  };
  const makeContext = async (page, title) => {
    const known = await contextIds(page);
    await page.type('#new-context-title', title);
    await page.keyboard.press('Enter');
    await page.waitForFunction((k) => [...document.querySelectorAll('li[data-context-id]')].some((n) => !k.includes(n.dataset.contextId)), {}, known);
    const id = (await contextIds(page)).find((i) => !known.includes(i));
    await page.waitForFunction((i) => window.location.hash.toLowerCase() === '#/canvas/' + i.toLowerCase(), {}, id);
    return id;
  };
  const canvas = async (page, id) => {
    await go(page, '#/canvas/' + id);
    await page.waitForSelector('#new-note');
  };
  const newNote = async (page, text) => {
    const known = await page.$$eval('.box.note', (n) => n.map((x) => x.dataset.id));
    await page.click('#new-note');
    await page.waitForFunction((n) => document.querySelectorAll('.box.note').length === n + 1, {}, known.length);
    const id = await page.$$eval('.box.note', (n, k) => n.map((x) => x.dataset.id).find((i) => !k.includes(i)), known);
    await page.type(`.box[data-id="${id}"] textarea`, text);
    // Leaving the note writes it.
    await page.click('main h2');
    return id;
  };
  const streaming = (page, id) => until('the page drawn on its card', async () => near(await probe(page, id), RED)
    && (await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state)) === 'streaming');
  const badge = (page) => page.evaluate(() => document.querySelector('#open-notifications .badge')?.textContent ?? null);
  const toasts = (page) => page.$$eval('.notification-popup[data-id]', (n) => n.map((t) => t.dataset.id));

  return {
    day: async () => {
      const permissions = await kit.permissionServer();
      const attachments = await kit.attachmentServer();
      const messenger = await kit.messengerServer();
      const article = await kit.pageServer({}, (req, res) => res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(ARTICLE));
      const out = { took: {} };
      const t0 = Date.now();
      const lap = (name) => {
        out.took[name] = Date.now() - t0;
        kit.say({ step: name, ms: out.took[name] });
      };
      try {
        const page = await openPage('#/');
        await page.bringToFront();

        // Signed in, synced.
        await page.waitForSelector('#sign-in');
        await page.waitForFunction(() => document.querySelector('.sync-status').dataset.state !== 'unknown');
        const signedIn = await kit.signIn(page, 'idle');
        out.account = signedIn.account;
        out.sync = signedIn.signedIn.text;
        lap('signIn');

        // Two contexts; the second made is the one the day starts in.
        const home = await makeContext(page, 'Home');
        const work = await makeContext(page, 'Day work');
        out.contexts = await page.$$eval('li[data-context-id] .title', (n) => n.map((x) => x.textContent));
        out.active = await page.$eval('li.context.active', (n) => n.dataset.contextId) === work;
        lap('contexts');

        // Its folder, with a plan and a folder of plans, from the harness.
        const { folder } = await ask('files', { context: work });
        await canvas(page, work);
        const permissionApp = await addApp(page, permissions.url);
        const attachmentApp = await addApp(page, attachments.url);
        const articleApp = await addApp(page, article.url);
        out.apps = [permissionApp, attachmentApp, articleApp];
        const notes = [await newNote(page, 'harbour plan for the day'), await newNote(page, 'call the harbour master')];
        await page.click('#add-file');
        await page.waitForSelector('.picker-add[data-name="plan.md"]');
        await page.click('.picker-add[data-name="plan.md"]');
        await page.waitForFunction(() => [...document.querySelectorAll('.box.file .name')].some((n) => n.textContent === 'plan.md'));
        await page.waitForFunction(() => !document.querySelector('.file-picker')).catch(() => {});
        out.boxes = await page.$$eval('.canvas .box', (n) => n.map((x) => x.classList.contains('app') ? 'app' : x.classList.contains('note') ? 'note'
          : x.classList.contains('file') ? 'file' : 'other').sort());
        lap('canvas');

        // Search finds the notes.
        await go(page, '#/search/' + work);
        await page.waitForSelector('#search-box');
        await page.type('#search-box', 'harbour');
        await page.waitForFunction((n) => document.querySelectorAll('.hit[data-kind="canvasNote"]').length === n, {}, notes.length);
        out.found = (await page.$$eval('.hit[data-kind="canvasNote"]', (n) => n.map((x) => x.dataset.id))).sort();
        out.notes = notes.slice().sort();
        lap('search');

        // The agent, asked about the plan and the pages: each tool step is
        // seen while it runs and when it is done.
        await ask('agent', { folder });
        await canvas(page, work);
        await page.click('#open-agent');
        // The agent runs in its own web view, shown in a frame of the main page.
        const panel = await (await page.waitForSelector('iframe.agent-frame:not([hidden])')).contentFrame();
        await panel.waitForSelector('#agent-prompt');
        await panel.evaluate(() => {
          window.__daySteps = [];
          const seen = () => {
            for (const s of document.querySelectorAll('.agent-step')) {
              const step = [s.querySelector('.agent-step-name')?.textContent ?? '', s.dataset.running];
              if (!window.__daySteps.some((x) => x[0] === step[0] && x[1] === step[1])) window.__daySteps.push(step);
            }
          };
          new MutationObserver(seen).observe(document.querySelector('.agent'), { subtree: true, childList: true, attributes: true });
        });
        await panel.type('#agent-prompt', 'What does plan.md say, and what do my pages show?');
        await panel.click('#agent-send');
        await panel.waitForFunction(() => document.querySelectorAll('.agent-log > .agent-message').length === 2, { timeout: 60000 });
        out.agent = await panel.evaluate(() => ({
          answer: document.querySelector('.agent-log > .agent-message[data-role="assistant"] .agent-text')?.textContent ?? null,
          steps: window.__daySteps.slice(),
          error: document.querySelector('[data-error="agent"]')?.textContent || null,
        }));
        lap('agent');

        // The messenger's new messages come up as toasts; one opens its chat's context.
        await go(page, '#/status');
        const { profile } = await ask('messenger', { context: work });
        out.messengerTab = await kit.openMessenger(page, messenger, profile);
        const first = '.notification-popup[data-id="msg:777:11:100"]';
        await page.waitForSelector(first, { timeout: 30000 });
        out.toast = await page.$eval(first, (n) => [n.querySelector('.notification-sender')?.textContent, n.querySelector('.notification-title')?.textContent]);
        await page.click(first + ' .notification-open');
        await page.waitForFunction((h) => window.location.hash === h, {}, '#/canvas/' + work);
        // Left in the centre: the other message, the agent's reply of before
        // and the update offered since the start.
        await page.waitForFunction(() => document.querySelector('#open-notifications .badge')?.textContent === '3');
        out.centre = (await page.evaluate(() => window.__BRINDLECOURT__.invoke('list_notifications', {}))).map((e) => e.kind + ' ' + e.content.title).sort();
        out.opened = await page.evaluate(() => window.location.hash) === '#/canvas/' + work;
        lap('messenger');

        // A link of a web app to an attachment: the file is in Downloads.
        // The card may lie outside the view, where it keeps no pixels: its
        // tab streams, and its page is looked at once it is in view below.
        await page.waitForSelector(`.box[data-id="${attachmentApp}"] .live[data-state="streaming"] canvas.live-surface`);
        // The toasts still up may cover the card: closed, as a person would.
        for (const close of await page.$$('.notification-popup .notification-dismiss')) await close.click();
        await page.waitForFunction(() => !document.querySelector('.notification-popup'));
        // New cards take a window's size and the view follows the last one
        // added: the link is pressed where the card's left half is in view.
        // A person out of its sight zooms out until it is.
        const inView = async () => {
          const r = await surfaceRect(page, attachmentApp);
          const view = await page.$eval('.canvas', (n) => (({ left, top, right, bottom }) => ({ left, top, right, bottom }))(n.getBoundingClientRect()));
          const part = {
            left: Math.max(r.left, view.left), right: Math.min(r.left + r.width / 2, view.right),
            top: Math.max(r.top, view.top), bottom: Math.min(r.top + r.height, view.bottom),
          };
          return part.right - part.left >= 8 && part.bottom - part.top >= 8 ? part : null;
        };
        let seenPart = await inView();
        for (let step = 0; !seenPart && step < 4; ++step) {
          await page.click('#zoom-out');
          seenPart = await until('the attachment card drawn after the zoom', inView, 5000).catch(() => null);
        }
        if (!seenPart) throw new Error('the attachment card is out of view');
        await streaming(page, attachmentApp);
        await page.mouse.click((seenPart.left + seenPart.right) / 2, (seenPart.top + seenPart.bottom) / 2);
        await until('the file asked for', () => attachments.seen.fileRequests === 1);
        await go(page, '#/downloads');
        const download = await until('the download finished', () => page.$eval('.download[data-state="Finished"]', (n) => ({
          name: n.querySelector('.download-name').textContent, path: n.querySelector('.download-name').title,
          progress: n.querySelector('.download-progress').textContent,
        })).catch(() => null), 60000);
        out.download = { name: download.name, progress: download.progress, whole: readFileSync(download.path).equals(attachments.file) };
        const downloaded = download.path;
        lap('download');

        // The permission page's geolocation granted from its settings.
        await until('the permission page asked', () => permissions.seen.geo.length > 0);
        await go(page, '#/settings/permissions/' + permissionApp);
        const geo = '.permission[data-key="geolocation"]';
        await page.waitForSelector(geo, { timeout: 30000 });
        await page.select(geo + ' select', 'allow');
        await until('the grant listed', () => page.$eval(geo, (n) => n.dataset.default === 'false'));
        out.granted = await until('the page granted', () => permissions.seen.geo.includes('granted'));
        lap('permission');

        // A password saved, then read back to sign in with.
        await go(page, '#/settings/passwords');
        await page.waitForSelector('#password-url');
        for (const [field, value] of [['url', 'https://harbour.example/login'], ['username', 'day'], ['password', 'Tide-2027!']]) {
          await page.type('#password-' + field, value);
        }
        await page.click('#password-save');
        const saved = '.password-entry[data-site="https://harbour.example/login"]';
        await page.waitForSelector(saved);
        await page.click(saved + ' .secret-toggle');
        out.password = await page.$eval(saved, (n) => [n.querySelector('.password-username').textContent, n.querySelector('.secret-text').textContent]);
        lap('password');

        // The folder of plans copied beside itself.
        await go(page, '#/files/' + work);
        await page.waitForFunction((f) => document.querySelector('.where')?.dataset.folder === f, {}, folder);
        await page.waitForSelector('.listing .entry-pick[aria-label="Copy or move Plans"]');
        out.copyShown = await kit.copyOrMove(page, 'copy', { name: 'Plans' });
        await page.waitForFunction(() => ['completed', 'cancelled', 'failed'].includes(document.querySelector('.copy-job')?.dataset.status), { timeout: 60000 });
        out.copy = await page.$eval('.copy-job', (n) => [n.dataset.kind, n.dataset.status]);
        out.copyName = await page.$eval('.copy-job .job-name', (n) => n.textContent);
        lap('copy');

        // A new message, then the other context: the chat's toast and entries
        // go, the update's entry stays, and the entries come back with it.
        messenger.third = true;
        await page.waitForSelector('.notification-popup[data-id="msg:777:11:102"]');
        out.beforeSwitch = { toasts: await toasts(page), badge: await badge(page) };
        await switchTo(page, home);
        await page.waitForFunction(() => !document.querySelector('.notification-popup[data-id]') && document.querySelector('#open-notifications .badge')?.textContent === '1');
        out.switched = { toasts: await toasts(page), badge: await badge(page) };
        await switchTo(page, work);
        await page.waitForFunction(() => document.querySelector('#open-notifications .badge')?.textContent === '4');
        out.back = { badge: await badge(page) };
        lap('switch');

        // The notes reach the backend, and its change of one comes back.
        await canvas(page, work);
        const changed = await ask('sync', { notes });
        await page.waitForFunction((id, text) => document.querySelector(`.box[data-id="${id}"] textarea`)?.value === text,
          { timeout: 60000 }, changed.id, changed.content);
        out.fromPeer = await page.$eval(`.box[data-id="${changed.id}"] textarea`, (n) => n.value);
        out.syncAfter = (await kit.syncShownIn(page, 'idle')).text;
        lap('sync');

        out.pwned = await kit.pwned(page);
        // The old build's page goes with it: its findings are taken first.
        await collect(page);

        // The update, taken while the pages of the day are still served;
        // the harness notes the first run's memory before it ends.
        await ask('memory');
        const update = await takeUpdate(kit, page, seed.outLog);
        out.update = { ready: update.ready, last: update.words.at(-1) };
        lap('update');
        const after = {};
        after.version = await versionShown(page);
        const synced = await kit.syncShownIn(page, 'idle', 60000);
        after.account = await page.$eval('.account-name', (n) => n.textContent);
        after.sync = synced.text;
        after.contexts = await page.$$eval('li[data-context-id] .title', (n) => n.map((x) => x.textContent));
        await canvas(page, work);
        await page.waitForFunction((n) => document.querySelectorAll('.box.note textarea').length === n, {}, notes.length);
        after.notes = await page.evaluate((ids) => ids.map((id) => document.querySelector(`.box[data-id="${id}"] textarea`)?.value ?? null), notes);
        // A card beyond the view may come a frame or two after those in it.
        await page.waitForFunction((n) => document.querySelectorAll('.canvas .box').length >= n, { timeout: 10000 }, out.boxes.length).catch(() => {});
        after.boxes = await page.$$eval('.canvas .box', (n) => n.length);
        after.notice = await noticeText(page);
        const overlay = await openOverlay(kit, page, work);
        await overlay.waitForFunction(() => document.querySelector('.messenger-added-chat'));
        after.chats = await overlay.$$eval('.messenger-added-chat .messenger-chat-title', (n) => n.map((x) => x.textContent));
        after.downloaded = readFileSync(downloaded).equals(attachments.file);
        out.after = after;
        lap('after');
        await collect(page);
        return out;
      } finally {
        permissions.close();
        attachments.close();
        messenger.close();
        article.close();
      }
    },
  };
};
