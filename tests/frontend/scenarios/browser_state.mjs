// What one run of the driving browser leaves for the next on the same
// application's page: each run reads what a run before it would have left (a
// script's cookie, a stored key, a granted permission), then leaves them.
export default (kit) => {
  const { openPage, collect, browser, base } = kit;
  return {
    browserState: async () => {
      const page = await openPage('#/');
      // The permission is one the headless shell grants (it denies every
      // notification whatever the setting).
      const read = () => page.evaluate(async () => ({
        cookie: document.cookie.split('; ').filter((c) => c.startsWith('bc_left=')),
        stored: localStorage.getItem('bc-left'),
        permission: (await navigator.permissions.query({ name: 'geolocation' })).state,
      }));
      const found = await read();
      await page.evaluate(() => {
        document.cookie = 'bc_left=1; max-age=3600; path=/';
        localStorage.setItem('bc-left', '1');
      });
      await browser.overridePermissions(new URL(base).origin, ['geolocation']);
      const left = await read();
      await collect(page);
      await page.close();
      return { found, left };
    },
  };
};
