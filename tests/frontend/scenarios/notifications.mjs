// Notifications: the header's button and list, and a notification's launch
// link handed to the running application, which leads the page to the
// route's context.
export default (kit) => ({
  notificationLink: async () => {
    const page = await kit.openPage('#/canvas/' + kit.seed.canvasContext);
    await page.waitForSelector('#open-notifications');
    const badgeBefore = await page.$('#open-notifications .badge');
    await page.click('#open-notifications');
    await page.waitForFunction(() => document.getElementById('notifications-panel').open);
    const empty = await page.$eval('.notifications-empty', (n) => n.textContent);
    const dismissAllDisabled = await page.$eval('#notifications-dismiss-all', (n) => n.disabled);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('notifications-panel').open);
    kit.say({ ready: true });
    const want = '#/canvas/' + kit.seed.linkContext;
    await page.waitForFunction((h) => window.location.hash === h, { timeout: 30000 }, want);
    await page.waitForFunction((t) => document.querySelector('main h2, main h1')?.textContent.includes(t), {}, kit.seed.linkContextTitle);
    const hash = await page.evaluate(() => window.location.hash);
    await kit.collect(page);
    return { badgeBefore: badgeBefore !== null, empty, dismissAllDisabled, hash };
  },
});
