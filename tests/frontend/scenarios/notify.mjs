// Notifications from a messenger web app (our fixture of it, in the
// application's own tab): its two new messages come up as toasts and in the
// centre; a toast opens the chat's context; a switch to another context
// withdraws the other toast and hides its entry, which comes back with the
// context and is dismissed in the centre. The second message's text is
// markup, which must stay text.
export default (kit) => ({
  notify: async () => {
    const server = await kit.messengerServer();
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
      out.tab = await kit.openMessenger(page, server, kit.seed.messengerProfile);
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
