// Settings: saved passwords added, changed and removed through the form (an
// empty site refused with what was typed kept), a CSV import whose conflicts
// are answered on its screen, and a web app's site permission granted and
// reset, as the page itself sees it.
export default (kit) => {
  const { openPage, until, collect, watchFrames, seed, go, addApp, permissionServer } = kit;
  const rows = (page) => page.$$eval('.password-entry', (n) => n.map((x) => ({
    site: x.querySelector('.password-site').textContent,
    username: x.querySelector('.password-username').textContent,
    secret: x.querySelector('.secret-text').textContent,
  })));
  const fill = async (page, values) => {
    for (const [field, value] of Object.entries(values)) {
      await page.$eval('#password-' + field, (n) => { n.value = ''; });
      if (value) await page.type('#password-' + field, value);
    }
  };
  const fieldErrors = (page) => page.$$eval('.password-form .field-error', (n) => n.filter((x) => !x.hidden).map((x) => x.textContent));
  const stored = (page) => page.evaluate(() => window.__BRINDLECOURT__.invoke('get_all_passwords', {}));
  const row = (page, site) => `.password-entry[data-site="${site}"]`;

  return {
    passwords: async () => {
      const page = await openPage('#/settings/passwords');
      const frames = await watchFrames(page);
      const out = {};
      out.empty = await until('the empty list', () => page.$eval('.passwords-empty', (n) => n.textContent).catch(() => null));

      // An empty site is refused before anything is sent; nothing typed is lost.
      await fill(page, { url: '', username: 'me', password: 's3cret', note: 'work' });
      await page.click('#password-save');
      out.refused = await until('the refusal', async () => { const e = await fieldErrors(page); return e.length > 0 && e; });
      out.kept = await page.$$eval('.password-form input', (n) => n.map((x) => x.value));
      out.addsSent = frames.sent.filter((f) => f.cmd === 'add_password_entry').length;

      await fill(page, { url: 'https://mail.example/login' });
      await page.click('#password-save');
      await until('the first password listed', () => page.$(row(page, 'https://mail.example/login')));
      await fill(page, { url: 'https://docs.example/', username: 'ann', password: 'd0cs-pass', note: '' });
      await page.click('#password-save');
      await until('the second password listed', () => page.$(row(page, 'https://docs.example/')));
      out.listed = await rows(page);
      out.formCleared = await page.$$eval('.password-form input', (n) => n.map((x) => x.value));

      // Shown only when asked for.
      await page.click(row(page, 'https://mail.example/login') + ' .secret-toggle');
      out.revealed = await page.$eval(row(page, 'https://mail.example/login') + ' .secret-text', (n) => n.textContent);

      await page.click(row(page, 'https://mail.example/login') + ' .password-edit');
      out.editReadOnly = await page.$$eval('.password-form input', (n) => n.map((x) => x.readOnly));
      await fill(page, { password: 'n3w-pass' });
      await page.click('#password-save');
      await frames.until((sent) => sent.some((f) => f.cmd === 'update_password_entry' && f.reply));
      out.update = frames.sent.find((f) => f.cmd === 'update_password_entry').reply;

      await page.click(row(page, 'https://docs.example/') + ' .password-remove');
      await page.click(row(page, 'https://docs.example/') + ' .password-remove-confirm');
      await until('the removal', async () => !(await page.$(row(page, 'https://docs.example/'))));
      out.after = await rows(page);
      out.stored = await stored(page);
      // A reload reads the store again.
      await page.reload();
      out.afterReload = await until('the list read again', async () => { const r = await rows(page); return r.length > 0 && r; });
      await collect(page);
      await page.close();
      return out;
    },

    passwordsImport: async () => {
      const page = await openPage('#/settings/passwords');
      await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
      for (const [url, username, password] of [['https://mail.example/', 'me', 'saved-mail'], ['https://chat.example/', 'bob', 'saved-chat']]) {
        await page.evaluate((a) => window.__BRINDLECOURT__.invoke('add_password_entry', a), { url, username, password, note: '' });
      }
      await page.reload();
      await until('the saved passwords', async () => (await rows(page)).length === 2);
      const out = {};
      await page.click('#passwords-import');
      // Both conflicts on the screen, in the file's order; only the first ticked.
      await page.waitForSelector('#password-conflicts[open] .password-conflict', { timeout: 30000 });
      out.conflicts = await page.$$eval('.password-conflict', (n) => n.map((x) => [x.dataset.site, x.dataset.username,
        x.querySelector('.secret-text').textContent]));
      out.status = await page.$eval('#passwords-import-status', (n) => n.textContent);
      await page.click('.password-conflict:first-child input[type=checkbox]');
      await page.click('#conflicts-replace');
      out.summary = await until('the import summary', () => page.$eval('.passwords-import-summary', (n) => n.textContent).catch(() => null));
      out.failures = await page.$$eval('.passwords-import-failures li', (n) => n.map((x) => x.textContent));
      out.dialogOpen = await page.$eval('#password-conflicts', (n) => n.open);
      out.stored = await stored(page);
      out.listed = await until('the list read again', async () => { const r = await rows(page); return r.length === 3 && r; });
      await collect(page);
      await page.close();
      return out;
    },

    sitePermissions: async () => {
      const server = await permissionServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await until('the page\'s first report', () => server.seen.geo.length > 0, 30000);
        const out = { before: server.seen.geo.slice() };
        await go(page, '#/settings/permissions/' + id);
        const geo = '.permission[data-key="geolocation"]';
        const state = () => page.$eval(geo, (n) => ({
          value: n.querySelector('select').value, note: n.querySelector('.permission-note').textContent, isDefault: n.dataset.default,
        }));
        await page.waitForSelector(geo, { timeout: 30000 });
        out.chosen = await page.$eval('#permissions-app', (n) => n.value === n.options[n.selectedIndex].value && n.options[n.selectedIndex].textContent);
        out.count = await page.$$eval('.permission', (n) => n.length);
        out.listed = await state();
        out.resetDisabled = await page.$eval('#permissions-reset', (n) => n.disabled);
        out.choices = await page.$eval(geo + ' select', (n) => Array.from(n.options, (o) => o.textContent));

        await page.select(geo + ' select', 'allow');
        out.granted = await until('the grant listed', async () => { const s = await state(); return s.isDefault === 'false' && s; });
        out.pageGranted = await until('the page granted', () => server.seen.geo.includes('granted'));
        await page.click('#permissions-reset');
        out.reset = await until('the reset listed', async () => { const s = await state(); return s.isDefault === 'true' && s; });
        out.pageAfterReset = await until('the page asked again', () => server.seen.geo.at(-1) === 'prompt' && server.seen.geo.slice());
        out.error = await page.$eval('[data-error="permissions"]', (n) => (n.hidden ? null : n.textContent));
        // A value the choices never offer is the core's to refuse.
        out.hostile = await page.evaluate((tab) => window.__BRINDLECOURT__.invoke('set_site_permission', { id: tab, key: 'geolocation', value: 'always' })
          .then(() => 'accepted', (e) => String(e && e.message ? e.message : e)), id);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
