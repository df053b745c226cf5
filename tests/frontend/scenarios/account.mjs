// The account area: the real sign-in through the system's browser (the test
// stands in for it and finishes the provider's flow), the signed-in account,
// the sync status and sign-out.
export default (kit) => {
  const { openPage, collect, seed, syncShown } = kit;
  return {
    async signInThroughProvider() {
      const page = await openPage('#/');
      await page.waitForSelector('#sign-in');
      await page.waitForFunction(() => document.querySelector('.sync-status').dataset.state !== 'unknown');
      const before = await syncShown(page);
      // Every state the status passes through, in order.
      await page.evaluate(() => {
        const s = document.querySelector('.sync-status');
        window.__syncStates = [s.dataset.state];
        new MutationObserver(() => {
          const now = document.querySelector('.sync-status');
          if (now && window.__syncStates.at(-1) !== now.dataset.state) window.__syncStates.push(now.dataset.state);
        }).observe(document.querySelector('.account'), { subtree: true, attributes: true, childList: true });
      });
      const { waiting, account, signedIn, took } = await kit.signIn(page, seed.syncState);
      const t0 = Date.now() - took.sync;
      const states = await page.evaluate(() => window.__syncStates.slice());
      const focusable = await page.evaluate(() => {
        const b = document.querySelector('#sign-out');
        b.focus();
        return document.activeElement === b;
      });
      await page.keyboard.press('Enter');
      await page.waitForSelector('#sign-in', { timeout: 30000 });
      await page.waitForFunction(() => document.querySelector('.sync-status').dataset.state === 'off');
      const after = await syncShown(page);
      const errorShown = await page.$eval('[data-error="auth"]', (n) => (n.hidden ? null : n.textContent));
      await collect(page);
      await page.close();
      took.out = Date.now() - t0;
      return { before, waiting, account, signedIn, states, focusable, after, errorShown, took };
    },
  };
};
