// A web page's own notification: the person allows the site's
// notifications, a click in the live card makes the page raise one, and it
// shows as a toast in the window and in the centre, whose entry leads back
// to the page's own view and fires the notification's click in the page.
const PAGE = `<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#ff0000}</style></head><body>
<script>
const report = (k, v) => fetch('/seen?' + k + '=' + encodeURIComponent(v)).catch(() => {});
report('permission', Notification.permission);
document.addEventListener('click', () => {
  const n = new Notification('Build finished', { body: 'All 12 checks passed' });
  n.onshow = () => { document.body.style.background = '#00ff00'; report('shown', 'yes'); };
  n.onerror = () => report('shown', 'error:' + Notification.permission);
  n.onclick = () => report('clicked', navigator.userActivation.isActive ? 'with a gesture' : 'without a gesture');
  n.onclose = () => report('closed', 'yes');
});
</script></body></html>`;

export default (kit) => {
  const { openPage, collect, go, until, probe, near, RED, GREEN, addApp, surfaceRect, pageServer, seed } = kit;
  return {
    pageNotification: async () => {
      const server = await pageServer({}, (req, res) => {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(PAGE);
      });
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        // The person works in that context: chosen in the sidebar.
        const choice = `li[data-context-id="${seed.liveContext}"] a.title`;
        await page.waitForSelector(choice, { timeout: 30000 });
        await page.click(choice);
        await page.waitForSelector(`li[data-context-id="${seed.liveContext}"].active`, { timeout: 30000 });
        const id = await addApp(page, server.url);
        await until('a red frame', async () => near(await probe(page, id), RED));
        const out = { before: server.seen.permission };
        // The person allows the site's notifications in its permissions.
        await go(page, '#/settings/permissions/' + id);
        const row = '.permission[data-key="notifications"]';
        await page.waitForSelector(row, { timeout: 30000 });
        await page.select(row + ' select', 'allow');
        await until('the grant listed', () => page.$eval(row, (n) => n.dataset.default === 'false'));
        await go(page, '#/canvas/' + seed.liveContext);
        await until('the card streaming again', async () => near(await probe(page, id), RED));
        // A click in the card: the page raises its notification.
        const r = await surfaceRect(page, id);
        await page.mouse.click(r.left + r.width / 2, r.top + r.height / 2);
        out.shown = await until('the page told its notification shows', () => server.seen.shown);
        out.green = await until('a green frame', async () => near(await probe(page, id), GREEN)).catch(() => false);
        out.toast = await until('the toast in the window', () => page.$$eval('.notification-popup:not(.notice)',
          (all) => all.map((p) => ({
            sender: p.querySelector('.notification-sender')?.textContent ?? null,
            title: p.querySelector('.notification-title')?.textContent ?? null,
          }))).then((t) => t.length > 0 && t));
        // The centre lists it; its entry leads to the page's own view.
        await page.click('#open-notifications');
        await page.waitForFunction(() => document.getElementById('notifications-panel').open);
        out.entry = await until('the centre\'s entry', () => page.$$eval('#notifications-panel .notification', (all) => all.map((e) => ({
          sender: e.querySelector('.notification-sender')?.textContent ?? null,
          title: e.querySelector('.notification-title')?.textContent ?? null,
          body: e.querySelector('.notification-body')?.textContent ?? null,
        }))).then((l) => l.length > 0 && l));
        await page.click('#notifications-panel .notification .notification-open');
        out.hash = await until('the page\'s view', () => page.evaluate(() => window.location.hash)
          .then((h) => h.startsWith('#/app/') && h));
        out.expectedHash = '#/app/' + seed.liveContext + '/' + id;
        // The page heard the click on its notification, and nothing closed it.
        out.clicked = await until('the page told of the click', () => server.seen.clicked).catch(() => null);
        out.closed = server.seen.closed ?? null;
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
