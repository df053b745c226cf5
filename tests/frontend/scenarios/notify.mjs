// Notifications from a messenger web app (our fixture of it, in the
// application's own tab): its two new messages come up as toasts and in the
// centre; a toast opens the chat's context; a switch to another context
// withdraws the other toast and hides its entry, which comes back with the
// context and is dismissed in the centre. The second message's text is
// markup, which must stay text.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const FIXTURE = new URL('../../../src/plugins/browser/scripts/telegram/fixture/', import.meta.url);
const HOSTILE = '<img src=x onerror="window.top.__pwned=1">';

// The web app's page, with a driver that raises the two messages once the
// page script listens for them, and a third when the scenario says so.
function page() {
  const raise = `
    const timer = setInterval(() => {
      if (!window.__fixture || __fixture.listenerCount('history_multiappend') === 0) return;
      clearInterval(timer);
      const later = setInterval(() => fetch('/third').then((r) => r.text()).then((go) => {
        if (go !== 'go') return;
        clearInterval(later);
        __fixture.raise('history_multiappend', { _: 'message', mid: 102, date: Math.floor(Date.now() / 1000) + 5, peerId: 11, fromId: 11, pFlags: { unread: true }, message: 'See you there' });
      }), 300);
      __fixture.setPeer({ _: 'user', id: 11, first_name: 'Ann' });
      const date = Math.floor(Date.now() / 1000) + 5;
      __fixture.raise('history_multiappend', { _: 'message', mid: 100, date, peerId: 11, fromId: 11, pFlags: { unread: true }, message: 'Lunch at noon?' });
      __fixture.raise('history_multiappend', { _: 'message', mid: 101, date, peerId: 11, fromId: 11, pFlags: { unread: true }, message: ${JSON.stringify(HOSTILE)} });
    }, 200);`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>Messenger</title>
<script src="generators.js"></script><script src="webapp.js"></script><script>${raise}</script></head>
<body><div id="column-left">chats</div><div id="column-center">chat</div></body></html>`;
}

async function serve() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/third') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(server.third ? 'go' : 'wait');
    } else if (path === '/' || path === '/index.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(page());
    } else if (path === '/generators.js' || path === '/webapp.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(new URL('.' + path, FIXTURE)));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

export default (kit) => ({
  notify: async () => {
    const server = await serve();
    const out = {};
    try {
      const page = await kit.openPage('#/status');
      await page.bringToFront();
      const mutate = (input) => page.evaluate((i) => window.__BRINDLECOURT__.invoke('db_execute_mutation', { input: i }), input);
      const badge = () => page.evaluate(() => document.querySelector('#open-notifications .badge')?.textContent ?? null);
      const toastIds = () => page.$$eval('.notification-popup[data-id]', (n) => n.map((t) => t.dataset.id));
      await page.evaluate(() => {
        window.__deliveries = [];
        window.__BRINDLECOURT__.listen('notification-published-event', (e) => window.__deliveries.push(e.payload.systemDelivery));
      });
      // The core takes the seeded context as the active one.
      await mutate({ name: 'appState.setActive', args: { id: kit.seed.messengerContext } });
      const url = `http://127.0.0.1:${server.address().port}/index.html?signedIn=777`;
      out.tab = await page.evaluate((u, profile) => window.__BRINDLECOURT__.invoke('create_browser_tab', {
        id: 'telegram', url: u, profileId: profile, rect: { x: 0, y: 0, width: 800, height: 600 },
        scrollPos: { x: 0, y: 0 }, scripts: ['telegramProbe'],
      }), url, kit.seed.messengerProfile);
      const first = '.notification-popup[data-id="msg:777:11:100"]';
      const second = '.notification-popup[data-id="msg:777:11:101"]';
      await page.waitForSelector(first, { timeout: 30000 });
      await page.waitForSelector(second, { timeout: 30000 });
      const toast = (sel) => page.$eval(sel, (n) => ({
        sender: n.querySelector('.notification-sender')?.textContent,
        title: n.querySelector('.notification-title')?.textContent ?? null,
        images: n.querySelectorAll('img').length,
      }));
      out.toasts = [await toast(first), await toast(second)];
      out.badge = await badge();
      // A toast opens its chat's context, and it is read then.
      await page.click(first + ' .notification-open');
      await page.waitForFunction((h) => window.location.hash === h, {}, '#/canvas/' + kit.seed.messengerContext);
      await page.waitForFunction((s) => !document.querySelector(s), {}, first);
      out.hash = await page.evaluate(() => window.location.hash);
      await page.waitForFunction(() => document.querySelector('#open-notifications .badge')?.textContent === '1');
      // Another context: the chat's toast goes, and so does its entry.
      await mutate({ name: 'context.switchActive', args: { fromContextId: kit.seed.messengerContext, toContextId: kit.seed.otherContext } });
      await page.waitForFunction((s) => !document.querySelector(s) && !document.querySelector('#open-notifications .badge'), {}, second);
      out.switched = { toasts: await toastIds(), badge: await badge() };
      // Back: the entry is listed again, without a toast.
      await mutate({ name: 'context.switchActive', args: { fromContextId: kit.seed.otherContext, toContextId: kit.seed.messengerContext } });
      await page.waitForFunction(() => document.querySelector('#open-notifications .badge')?.textContent === '1');
      out.back = { toasts: await toastIds(), badge: await badge() };
      // The centre lists the other one, whole, and dismisses it.
      await page.click('#open-notifications');
      await page.waitForFunction(() => document.getElementById('notifications-panel').open);
      out.centre = await page.$$eval('#notifications-panel .notification', (rows) => rows.map((r) => ({
        id: r.dataset.id,
        sender: r.querySelector('.notification-sender')?.textContent,
        title: r.querySelector('.notification-title')?.textContent ?? null,
        body: r.querySelector('.notification-body')?.textContent ?? null,
        when: r.querySelector('.notification-when')?.textContent,
        images: r.querySelectorAll('img').length,
      })));
      await page.click('#notifications-dismiss-all');
      await page.waitForSelector('#notifications-panel .notifications-empty');
      await page.waitForSelector('#snackbar:not([hidden]) .snackbar-text');
      out.snack = await page.$eval('#snackbar .snackbar-text', (n) => n.textContent);
      out.empty = await page.$eval('#notifications-panel .notifications-empty', (n) => n.textContent);
      out.badgeAfter = await page.$('#open-notifications .badge') !== null;
      out.listed = await page.evaluate(() => window.__BRINDLECOURT__.invoke('list_notifications', {}));
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('notifications-panel').open);
      // Out of full screen the desktop is given the next one; the window
      // raises its own toast too while it has the focus.
      await page.evaluate(() => window.__BRINDLECOURT__.invoke('set_display_mode', { mode: 'windowed' }));
      await page.evaluate(() => { window.location.hash = '#/status'; });
      server.third = true;
      await page.waitForFunction(() => window.__deliveries.length === 3);
      const third = '.notification-popup[data-id="msg:777:11:102"]';
      const focused = await page.evaluate(() => document.hasFocus());
      if (focused) await page.waitForSelector(third);
      out.windowed = { deliveries: await page.evaluate(() => window.__deliveries), toast: focused === (await page.$(third) !== null) };
      await page.click('#open-notifications');
      await page.waitForFunction(() => document.getElementById('notifications-panel').open);
      await page.click('#notifications-panel .notification[data-id="msg:777:11:102"] .notification-open');
      await page.waitForFunction((h) => window.location.hash === h, {}, '#/canvas/' + kit.seed.messengerContext);
      out.windowed.closed = await page.evaluate(() => !document.getElementById('notifications-panel').open);
      await page.waitForFunction(() => !document.querySelector('#open-notifications .badge'));
      out.pwned = await kit.pwned(page);
      await kit.collect(page);
    } finally {
      server.close();
    }
    return out;
  },
});
