// The messenger overlay over the application's own messenger tab (our
// fixture of the messenger web app): the web app's line with its unread count
// and its connection in words, its chats, one added to the context; a chat
// title in markup stays text, and a sign-out in the web app is told in words
// while the context keeps its chat.
import { readFileSync } from 'node:fs';

const FIXTURE = new URL('../../../src/plugins/browser/scripts/telegram/fixture/', import.meta.url);
const HOSTILE = '<img src=x onerror="window.top.__pwned=1">';

// The web app's data, set before it boots (or, for `many`, the fixture's
// generated chats, connected); "/next" tells it what to do next.
function page(many) {
  const now = 'Math.floor(Date.now() / 1000)';
  const online = `__fixture.setConnection({ 'NET-2': { name: 'NET-2', status: 0, isFileNetworker: false } }, 2);`;
  const setup = many ? online : `
    __fixture.setPeers([
      { _: 'user', id: 777, first_name: 'Me', pFlags: { self: true } },
      { _: 'user', id: 11, first_name: 'Ann', status: { _: 'userStatusOnline' } },
      { _: 'chat', id: -200, title: ${JSON.stringify(HOSTILE)} },
    ]);
    __fixture.setMessages(11, [{ _: 'message', mid: 5, date: ${now}, peerId: 11, fromId: 11, message: 'Lunch at noon?' }]);
    __fixture.setMessages(-200, [{ _: 'message', mid: 7, date: ${now} - 60, peerId: -200, fromId: 777, pFlags: { out: true }, message: 'Agenda attached' }]);
    __fixture.setDialogs([
      { peerId: 11, folder_id: 0, top_message: 5, read_inbox_max_id: 3, unread_count: 2, unread_mentions_count: 0, unread_reactions_count: 0 },
      { peerId: -200, folder_id: 0, top_message: 7, read_inbox_max_id: 7, unread_count: 0, unread_mentions_count: 0, unread_reactions_count: 0 },
    ]);
    let done = 'wait';
    const steps = {
      online() {
        const status = { name: 'NET-2', status: 0, isFileNetworker: false };
        __fixture.setConnection({ 'NET-2': status }, 2);
        __fixture.raise('connection_status_change', status);
      },
      signOut() { __fixture.signOut(); },
    };
    // The web app shows the chat it is asked for, and says so.
    let shown = 0;
    setInterval(() => {
      const asked = __fixture.state.record.setPeer;
      if (asked.length === shown) return;
      shown = asked.length;
      __fixture.raiseChatView('peer_changed', asked[shown - 1]);
    }, 100);
    setInterval(() => fetch('/next').then((r) => r.text()).then((step) => {
      if (step === done || !steps[step]) return;
      done = step;
      steps[step]();
    }).catch(() => {}), 200);`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>Messenger</title>
<script src="generators.js"></script><script src="webapp.js"></script><script>${setup}</script></head>
<body><div id="column-left">chats</div><div id="column-center">chat</div></body></html>`;
}

// The fixture's files and the page above; `state.step` is what "/next" says.
function serve(kit, state) {
  const reply = (res, type, body) => res.writeHead(200, { 'content-type': type }).end(body);
  return kit.pageServer({}, (req, res, url) => {
    if (url.pathname === '/next') reply(res, 'text/plain', state.step);
    else if (url.pathname === '/index.html') reply(res, 'text/html; charset=utf-8', page(url.searchParams.has('dialogs')));
    else if (url.pathname === '/generators.js' || url.pathname === '/webapp.js') {
      reply(res, 'text/javascript', readFileSync(new URL('.' + url.pathname, FIXTURE)));
    } else res.writeHead(404).end();
  });
}

// What the overlay shows: the web app's line and the chats.
function shown() {
  const q = (n, sel) => n.querySelector(sel)?.textContent ?? null;
  return {
    app: Array.from(document.querySelectorAll('.messenger-app')).map((n) => ({
      name: q(n, '.messenger-app-name'), unread: q(n, '.messenger-unread'), status: q(n, '.messenger-status'),
    })),
    chats: Array.from(document.querySelectorAll('.messenger-chat')).map((n) => ({
      id: n.dataset.chat, title: q(n, '.messenger-chat-title'), unread: q(n, '.messenger-chat-unread'),
      preview: q(n, '.messenger-chat-preview'), added: n.querySelector('.messenger-chat-added') !== null,
      images: n.querySelectorAll('img').length,
    })),
    added: Array.from(document.querySelectorAll('.messenger-added-chat .messenger-chat-title')).map((n) => n.textContent),
  };
}

// The main page shows the overlay's own web view in a frame; waits in the
// frame are polled by time, as the kit's are.
export async function openOverlay(kit, main, contextId) {
  await kit.go(main, '#/messenger-overlay/' + contextId);
  const frame = await (await main.waitForSelector('#messenger-panel', { timeout: 30000 })).contentFrame();
  const wait = frame.waitForFunction.bind(frame);
  frame.waitForFunction = (fn, options = {}, ...rest) => wait(fn, { polling: 50, timeout: 30000, ...options }, ...rest);
  await frame.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected() && document.querySelector('.messenger-overlay'));
  return frame;
}

export default (kit) => ({
  messengerOverlay: async () => {
    const state = { step: 'wait' };
    const server = await serve(kit, state);
    const out = {};
    try {
      const main = await kit.openPage('#/status');
      const overlay = await openOverlay(kit, main, kit.seed.messengerContext);
      await overlay.waitForFunction(() => document.querySelector('.messenger-status')?.textContent === 'Not open');
      // The messenger tab, on the web app's own address, as the front end makes it.
      const url = server.url + 'index.html?signedIn=777';
      out.tab = await main.evaluate((u, profile, ctx) => window.__BRINDLECOURT__.invoke('create_browser_tab', {
        id: 'telegram', url: u, profileId: profile, contextId: ctx, rect: { x: 0, y: 0, width: 800, height: 600 },
        scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'],
      }), url, kit.seed.messengerProfile, kit.seed.messengerContext);
      // The web app has no connection yet: its chats are there, the line says so.
      await overlay.waitForFunction(() => document.querySelectorAll('.messenger-chat').length === 2
        && document.querySelector('.messenger-status')?.textContent === 'Connecting…');
      out.offline = await overlay.evaluate(shown);
      state.step = 'online';
      await overlay.waitForFunction(() => document.querySelector('.messenger-status')?.textContent === 'Connected');
      out.listed = await overlay.evaluate(shown);
      // Ann joins the context; the overlay shows her as added.
      await overlay.click('.messenger-chat[data-chat="11"] .messenger-chat-add');
      await overlay.waitForFunction(() => document.querySelector('.messenger-chat[data-chat="11"] .messenger-chat-added'));
      await overlay.waitForFunction(() => document.querySelectorAll('.messenger-added-chat').length === 1);
      out.added = await overlay.evaluate(shown);
      out.notice = await overlay.$eval('[data-error="messenger"]', (n) => n.textContent);
      // Open shows the messenger's tab on that chat.
      await overlay.click('.messenger-chat[data-chat="11"] .messenger-chat-open');
      await overlay.waitForFunction(() => document.querySelector('.messenger-chat[aria-current="true"]')?.dataset.chat === '11'
        && document.querySelector('.messenger-tab')?.dataset.state === 'streaming');
      out.shown = await overlay.$eval('#messenger-show', (n) => [n.textContent, n.getAttribute('aria-expanded')]);
      // Signed out in the web app: the overlay says so and the context keeps Ann.
      state.step = 'signOut';
      await overlay.waitForFunction(() => document.querySelector('.messenger-status')?.textContent === 'Signed out');
      await overlay.waitForFunction(() => document.querySelectorAll('.messenger-chat').length === 0);
      out.signedOut = await overlay.evaluate(shown);
      out.signedOutNote = await overlay.$eval('.messenger-chats-note', (n) => n.textContent);
      out.pwned = await kit.pwned(overlay);
      main.__seen.csp.push(...await overlay.evaluate(() => window.__cspViolations__ || []));
      await kit.collect(main);
    } finally {
      server.close();
    }
    return out;
  },

  // Two thousand chats: the overlay draws a page of them and says so; the
  // filter finds one, and keeps no more than its bound of what is typed.
  messengerOverlayMany: async () => {
    const server = await serve(kit, { step: 'wait' });
    const out = {};
    try {
      const main = await kit.openPage('#/status');
      const overlay = await openOverlay(kit, main, kit.seed.messengerContext);
      out.tab = await main.evaluate((u, profile, ctx) => window.__BRINDLECOURT__.invoke('create_browser_tab', {
        id: 'telegram', url: u, profileId: profile, contextId: ctx, rect: { x: 0, y: 0, width: 800, height: 600 },
        scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'],
      }), server.url + 'index.html?signedIn=777&dialogs=2000', kit.seed.messengerProfile, kit.seed.messengerContext);
      await overlay.waitForFunction(() => document.querySelectorAll('.messenger-chat').length > 0
        && document.querySelector('.messenger-status')?.textContent === 'Connected');
      const notes = () => overlay.$$eval('.messenger-chats-note', (n) => n.map((e) => e.textContent));
      out.rows = await overlay.$$eval('.messenger-chat', (n) => n.length);
      out.unread = await overlay.$eval('.messenger-unread', (n) => n.textContent);
      out.notes = await notes();
      await overlay.type('#messenger-filter', 'group 1999');
      await overlay.waitForFunction(() => document.querySelectorAll('.messenger-chat').length === 1);
      out.found = await overlay.$$eval('.messenger-chat', (n) => n.map((e) => [e.dataset.chat, e.querySelector('.messenger-chat-title').textContent]));
      await overlay.$eval('#messenger-filter', (n) => { n.value = ''; n.dispatchEvent(new Event('input', { bubbles: true })); });
      await overlay.type('#messenger-filter', 'x'.repeat(250));
      await overlay.waitForFunction(() => document.querySelectorAll('.messenger-chat').length === 0);
      out.typed = await overlay.$eval('#messenger-filter', (n) => n.value.length);
      out.none = (await notes()).filter((t) => t.startsWith('No chat'));
      main.__seen.csp.push(...await overlay.evaluate(() => window.__cspViolations__ || []));
      await kit.collect(main);
    } finally {
      server.close();
    }
    return out;
  },
});
