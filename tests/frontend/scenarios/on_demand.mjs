// Screens fetched on first use: the passwords screen shows once its file has
// come (its code is not in app.js), and a screen whose file cannot be fetched
// says so in the view, then shows on the next visit.
export default ({ openPage, go, until }) => ({
  onDemand: async () => {
    const out = {};
    const page = await openPage('#/');
    const scripts = () => page.evaluate(() => [...new Set(performance.getEntriesByType('resource')
      .map((e) => new URL(e.name).pathname.split('/').pop()).filter((n) => n.endsWith('.js')))].sort());
    const first = [...new Set(['app.js', ...await scripts()])];
    await go(page, '#/settings/passwords');
    out.heading = await until('the passwords heading', () => page.$eval('#view .passwords h3', (n) => n.textContent).catch(() => null));
    const later = (await scripts()).filter((n) => !first.includes(n));
    // A text only the passwords screen has, looked for in every script served.
    const holders = (names) => page.evaluate(async (list) => {
      const found = [];
      for (const name of list) {
        const r = await fetch(name);
        if ((await r.text()).includes('No passwords are saved.')) found.push(r.headers.get('content-type'));
      }
      return found;
    }, names);
    out.inFirst = await holders(first);
    out.inLater = await holders(later);
    out.firstCount = first.length;
    const other = await openPage('#/');
    await other.setRequestInterception(true);
    const refuse = (r) => {
      if (!/\/status-[A-Z0-9]+\.js$/.test(r.url())) {
        r.continue();
        return;
      }
      other.$eval('#view', (n) => n.textContent).then((t) => {
        out.whileLoading = t;
        r.abort('failed');
      });
    };
    other.on('request', refuse);
    await go(other, '#/status');
    out.failure = await until('the failure', () => other.$eval('#view [data-error=screen]', (n) => n.textContent).catch(() => null));
    // The refused fetch is reported on the console, as it should be.
    out.refusedOnConsole = other.__seen.consoleErrors.splice(0).filter((t) => t !== 'Failed to load resource: net::ERR_FAILED');
    other.off('request', refuse);
    await other.setRequestInterception(false);
    await go(other, '#/downloads');
    await until('the downloads', () => other.$('#view [data-view=downloads]').then((n) => n !== null));
    await go(other, '#/status');
    // The screen once it has come, or the failure again.
    out.again = await until('the diagnostics', () => other.$eval('#view [data-error=screen], #view [data-view=status]',
      (n) => (n.matches('[data-view=status]') ? n.previousElementSibling.textContent : n.textContent)).catch(() => null));
    return out;
  },
});
