// A profile's extensions as a person meets them, with the fixture
// extensions the test wrote into the profile's folder: a content script
// that paints the page green, and a counter whose badge its service worker
// sets, whose pop-up (magenta; a press on it counts) opens over the page
// under the bar's extensions button and closes with Escape or a press
// outside, and whose action menu counts too. Then the settings turn the
// marker off and remove the counter after their question.
import { createServer } from 'node:http';

const PAGE = '<!doctype html><html><head><title>Plain</title><style>html,body{margin:0;height:100%;background:#fff}</style></head><body></body></html>';
const MAGENTA = [255, 0, 255];

async function plainServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

export default (kit) => {
  const { openPage, go, until, probe, near, GREEN, addApp, seed } = kit;
  const view = '.live.tab-frame';
  const popups = (page) => page.$$eval(view + ' .live-popup-window', (n) => n.length).catch(() => 0);
  const popupColour = (page) => page.$eval(view, (live) => {
    const c = live.querySelector('canvas.live-popup-surface');
    if (!c || c.width < 2 || c.height < 2) return null;
    const d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
    return d[3] === 0 ? null : [d[0], d[1], d[2]];
  }).catch(() => null);
  // The bar's menu, opened: its entries by name with their badges.
  const entries = async (page) => {
    if (!(await page.$('.extensions-menu'))) await page.click('#extensions-button');
    return until('the extensions listed', () => page.$$eval('.extensions-menu-list .extension-entry', (list) => list.map((n) => ({
      id: n.dataset.ext, name: n.querySelector('.extension-entry-name')?.textContent ?? null,
      badge: n.querySelector('.extension-badge')?.textContent ?? null,
    }))).then((l) => l.length > 0 && l), 30000);
  };
  const badgeOf = async (page, name, want) => until(`${name}'s badge ${want}`, async () => {
    const found = (await entries(page)).find((e) => e.name === name);
    return found && found.badge === want && found.badge;
  }, 10000).catch(async () => (await entries(page)).find((e) => e.name === name)?.badge ?? null);
  const openPopup = async (page) => {
    const counter = (await entries(page)).find((e) => e.name === 'Counter');
    await page.click(`.extension-entry[data-ext="${counter.id}"] .extension-run`);
    return until('the pop-up drawn', async () => (await popups(page)) === 1 && near(await popupColour(page), MAGENTA), 15000).catch(() => false);
  };
  const closed = (page) => until('the pop-up gone', async () => (await popups(page)) === 0, 10000).catch(() => false);

  return {
    extensionsOfAProfile: async () => {
      const server = await plainServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await go(page, '#/app/' + seed.liveContext + '/' + id);
        await until('the view streaming', async () => (await page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state)) === 'streaming', 60000);
        const out = {};
        out.marked = await until('the page marked', async () => near(await probe(page, null), GREEN), 20000).catch(() => false);
        out.names = (await entries(page)).map((e) => e.name).sort();
        out.badgeFirst = await badgeOf(page, 'Counter', '0');

        out.popupDrawn = await openPopup(page);
        out.popupOverPage = await page.evaluate(() => {
          const s = document.querySelector('.live.tab-frame canvas.live-surface')?.getBoundingClientRect();
          const p = document.querySelector('.live.tab-frame .live-popup-window')?.getBoundingClientRect();
          return !!s && !!p && p.left >= s.left - 1 && p.top >= s.top - 1 && p.right <= s.right + 1 && p.bottom <= s.bottom + 1;
        });
        await page.keyboard.press('Escape');
        out.escapeClosed = await closed(page);

        await openPopup(page);
        const surface = await page.$eval(view + ' canvas.live-surface', (n) => (({ left, top, width, height }) => ({ left, top, width, height }))(n.getBoundingClientRect()));
        await page.mouse.click(surface.left + 20, surface.top + surface.height - 20);
        out.outsideClosed = await closed(page);

        // A press on the pop-up's page counts, and leaves it open.
        await openPopup(page);
        const onPopup = await page.$eval(view + ' canvas.live-popup-surface', (n) => (({ left, top, width, height }) => ({ left, top, width, height }))(n.getBoundingClientRect()));
        await page.mouse.click(onPopup.left + onPopup.width / 2, onPopup.top + onPopup.height / 2);
        await new Promise((r) => setTimeout(r, 500));
        out.stayedOpen = (await popups(page)) === 1;
        const started = Date.now();
        out.badgeAfterPopup = await badgeOf(page, 'Counter', '1');
        out.badgeMs = Date.now() - started;
        await page.keyboard.press('Escape');
        await closed(page);

        // The action's own menu.
        const counter = (await entries(page)).find((e) => e.name === 'Counter');
        const at = await page.$eval(`.extension-entry[data-ext="${counter.id}"] .extension-run`, (n) => (({ left, top }) => ({ left, top }))(n.getBoundingClientRect()));
        await page.mouse.click(at.left + 10, at.top + 5, { button: 'right' });
        out.menuItems = await until('the action menu', () => page.$$eval('.menu .menu-item', (l) => l.map((n) => n.textContent)).then((l) => l.length > 0 && l), 10000).catch(() => []);
        await page.click('.menu [data-item="ext-item:count"]').catch(() => {});
        out.badgeAfterMenu = await badgeOf(page, 'Counter', '2');

        // The settings: both listed; the marker off; the counter removed after the question.
        await go(page, '#/settings/extensions');
        const rows = () => page.$$eval('.extensions-list .extension', (l) => l.map((n) => ({
          id: n.dataset.id, enabled: n.dataset.enabled, name: n.querySelector('.extension-name')?.firstChild?.textContent?.trim() ?? null,
          version: n.querySelector('.extension-version')?.textContent ?? null,
          description: n.querySelector('.extension-description')?.textContent ?? null,
        }))).catch(() => []);
        out.screen = (await until('the extensions listed', async () => { const l = await rows(); return l.length === 2 && l; }, 20000).catch(rows))
          .map(({ name, version, description, enabled }) => ({ name, version, description, enabled })).sort((a, b) => a.name.localeCompare(b.name));
        const marker = (await rows()).find((r) => r.name === 'Marker');
        await page.click(`.extension[data-id="${marker.id}"] .extension-toggle`);
        out.markerOff = await until('the marker off', async () => (await rows()).find((r) => r.id === marker.id)?.enabled === 'false', 15000).catch(() => false);
        const gone = (await rows()).find((r) => r.name === 'Counter');
        await page.click(`.extension[data-id="${gone.id}"] .extension-remove`);
        await page.waitForSelector('#extension-remove-dialog .dialog-confirm');
        out.question = await page.$eval('#extension-remove-dialog .dialog-text', (n) => n.textContent);
        await page.click('#extension-remove-dialog .dialog-confirm');
        out.counterRemoved = await until('the counter gone', async () => !(await rows()).some((r) => r.id === gone.id), 20000).catch(() => false);
        out.left = (await rows()).map((r) => r.name);
        return out;
      } finally {
        server.close();
      }
    },
  };
};
