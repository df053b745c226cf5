// The desktop-wide shortcuts, pressed on the application's display as a
// person would (xdotool through XTest): each reaches the page and acts.
import { execFileSync } from 'node:child_process';

export default (kit) => {
  const { openPage, collect, seed } = kit;
  const press = (keys) => execFileSync('xdotool', ['key', keys], {
    env: { ...kit.env, DISPLAY: seed.display }, timeout: 10000,
  });
  const searchOpen = (page) => page.evaluate(() => document.getElementById('search-overlay').open);
  const hashIs = (page, hash) => page.waitForFunction((h) => window.location.hash === h, {}, hash);
  const visit = async (page, hash) => {
    await page.evaluate((h) => { window.location.hash = h; }, hash);
    await hashIs(page, hash);
  };

  return {
    globalShortcuts: async () => {
      const canvas = '#/canvas/' + seed.canvasContext;
      const files = '#/files/' + seed.filesContext;
      const mail = '#/app/' + seed.canvasContext + '/' + seed.webApp;
      const page = await openPage(canvas);
      const out = {};

      // Control+K opens the search over the page and closes it again.
      press('ctrl+k');
      await page.waitForFunction(() => document.getElementById('search-overlay').open);
      out.searchOpened = await searchOpen(page);
      press('ctrl+k');
      await page.waitForFunction(() => !document.getElementById('search-overlay').open);
      out.searchClosed = !(await searchOpen(page));

      // Control+Tab: back to the view used before, and again to the one after.
      await visit(page, files);
      press('ctrl+Tab');
      await hashIs(page, canvas);
      out.switched = await page.evaluate(() => window.location.hash);
      // Control+Shift+Tab walks the other way.
      press('ctrl+shift+Tab');
      await hashIs(page, files);
      out.switchedBack = await page.evaluate(() => window.location.hash);

      // Control+Shift+T opens the web app view left last.
      await visit(page, mail);
      await visit(page, canvas);
      press('ctrl+shift+t');
      await hashIs(page, mail);
      out.reopened = await page.evaluate(() => window.location.hash);

      // Alt+Enter puts the window in full screen and back (this page has the
      // activation of the scenario's own calls, as the application window is
      // given the press's).
      press('alt+Return');
      await page.waitForFunction(() => document.fullscreenElement !== null);
      out.fullScreen = await page.evaluate(() => document.fullscreenElement.tagName);
      press('alt+Return');
      await page.waitForFunction(() => document.fullscreenElement === null);
      out.windowed = await page.evaluate(() => document.fullscreenElement === null);
      await collect(page);
      await page.close();
      return out;
    },
  };
};
