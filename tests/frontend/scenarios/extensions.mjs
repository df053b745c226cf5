// A profile's extensions as a person meets them, with the fixture
// extensions the test wrote into the profile's folder: a content script
// that paints the page green, and a counter whose badge its service worker
// sets, whose pop-up (magenta; a press on it counts) opens over the page
// under the bar's extensions button and closes with Escape or a press
// outside, and whose action menu counts too. Then the settings turn the
// marker off and remove the counter after their question.
//
// And "Add extension…" on the settings screen, through the desktop's file
// chooser (the tests' portal, which answers in the order the test gave): an
// unpacked folder and a .zip added and listed, the profile's browser
// restarted for the first one, the core's refusals said on the screen, and a
// cancelled chooser that changes nothing.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { crc32, deflateRawSync } from 'node:zlib';

const PAGE = '<!doctype html><html><head><title>Plain</title><style>html,body{margin:0;height:100%;background:#fff}</style></head><body></body></html>';
const MAGENTA = [255, 0, 255];
const RESTARTING = "Restarting this profile's browser to load extensions";

// A zip header: `size` bytes with [offset, width, value] fields, little-endian.
function zipHeader(size, fields) {
  const b = Buffer.alloc(size);
  for (const [at, width, value] of fields) {
    if (width === 2) b.writeUInt16LE(value, at);
    else b.writeUInt32LE(value >>> 0, at);
  }
  return b;
}

// A .zip of a folder's files (one level, deflated), as a zipper writes it.
function zipFolder(folder, to) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  const DOS_DATE = (1 << 5) | 1;  // 1980-01-01
  const names = readdirSync(folder).sort();
  for (const name of names) {
    const data = readFileSync(join(folder, name));
    const packed = deflateRawSync(data);
    const path = Buffer.from(name, 'utf8');
    const sizes = [crc32(data), packed.length, data.length];
    const local = zipHeader(30, [[0, 4, 0x04034b50], [4, 2, 20], [8, 2, 8], [12, 2, DOS_DATE],
      [14, 4, sizes[0]], [18, 4, sizes[1]], [22, 4, sizes[2]], [26, 2, path.length]]);
    // Made on Unix (3), with its mode in the external attributes.
    const central = zipHeader(46, [[0, 4, 0x02014b50], [4, 2, 0x031e], [6, 2, 20], [10, 2, 8], [14, 2, DOS_DATE],
      [16, 4, sizes[0]], [20, 4, sizes[1]], [24, 4, sizes[2]], [28, 2, path.length], [38, 4, 0o100644 << 16], [42, 4, offset]]);
    locals.push(local, path, packed);
    centrals.push(central, path);
    offset += local.length + path.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = zipHeader(22, [[0, 4, 0x06054b50], [8, 2, names.length], [10, 2, names.length],
    [12, 4, directory.length], [16, 4, offset]]);
  writeFileSync(to, Buffer.concat([...locals, directory, end]));
}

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
  // The settings screen's extensions, as listed.
  const screenRows = (page) => page.$$eval('.extensions-list .extension', (l) => l.map((n) => ({
    id: n.dataset.id, enabled: n.dataset.enabled, name: n.querySelector('.extension-name')?.firstChild?.textContent?.trim() ?? null,
    version: n.querySelector('.extension-version')?.textContent ?? null,
    description: n.querySelector('.extension-description')?.textContent ?? null,
  }))).catch(() => []);
  // One "Add extension…": the start, the kind, the chooser's answer; then
  // what the screen says, once it waits no more.
  const addFrom = async (page, kind) => {
    await page.click('.extension-add-start');
    await page.click(kind === 'folder' ? '.extension-add-folder' : '.extension-add-package');
    await until('the add done', () => page.$eval('.extension-add-start', (b) => !b.disabled).catch(() => false), 60000);
    return page.$eval('.extension-add', (n) => {
      const refusal = n.querySelector('[data-error="extension-add"]');
      return { said: n.querySelector('[role="status"]')?.textContent ?? null, refusal: refusal && !refusal.hidden ? refusal.textContent : null };
    });
  };
  const names = async (page) => (await screenRows(page)).map((r) => r.name).sort();
  const closed = (page) => until('the pop-up gone', async () => (await popups(page)) === 0, 10000).catch(() => false);

  return {
    extensionsAddedThroughTheChooser: async () => {
      zipFolder(seed.zipFrom, seed.zipTo);
      const server = await plainServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await go(page, '#/app/' + seed.liveContext + '/' + id);
        const state = () => page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state ?? null);
        const streaming = async () => (await state()) === 'streaming';
        await until('the view streaming', streaming, 60000);
        const out = {};
        out.pageFirst = await until('the page drawn', async () => (await probe(page, null)) ?? false, 20000).catch(() => null);
        // Every line the snackbar shows from here on.
        await page.evaluate(() => {
          window.__snacks = [];
          setInterval(() => {
            const bar = document.getElementById('snackbar');
            const text = bar && !bar.hidden ? bar.querySelector('.snackbar-text')?.textContent ?? '' : '';
            if (text && window.__snacks[window.__snacks.length - 1] !== text) window.__snacks.push(text);
          }, 20);
        });

        await go(page, '#/settings/extensions');
        await page.waitForSelector('.extension-add-start');
        out.store = await page.$eval('.extension-store', (n) => n.textContent);
        out.emptyAtFirst = await until('the empty list', () => page.$('.extensions-empty').then(Boolean), 20000).catch(() => false);

        out.folder = await addFrom(page, 'folder');
        out.restartShown = await until('the restart said', () => page.evaluate((t) => window.__snacks.includes(t), RESTARTING), 20000)
          .catch(() => false);
        out.afterFolder = await until('the folder listed', async () => { const l = await names(page); return l.length === 1 && l; }, 30000)
          .catch(() => names(page));
        out.zip = await addFrom(page, 'package');
        out.afterZip = await until('the zip listed', async () => { const l = await names(page); return l.length === 2 && l; }, 30000)
          .catch(() => names(page));
        out.screen = (await screenRows(page)).map(({ name, version, enabled }) => ({ name, version, enabled }))
          .sort((a, b) => a.name.localeCompare(b.name));

        out.refusals = [];
        for (let i = 0; i < 3; i++) out.refusals.push(await addFrom(page, 'folder'));
        out.cancelled = await addFrom(page, 'folder');
        await new Promise((r) => setTimeout(r, 500));
        out.afterAll = await names(page);

        // The web app's page was hidden when its browser restarted: it waits
        // as after any suspension, comes back on a click in the full
        // Chromium, where the zip's content script marks it, and its bar
        // lists both.
        await go(page, '#/app/' + seed.liveContext + '/' + id);
        out.waiting = await until('the view settled', async () => { const now = await state(); return now !== 'opening' && now; }, 30000)
          .catch(state);
        const back = await page.$eval(view + ' canvas.live-surface', (n) => (({ left, top, width, height }) => ({ left, top, width, height }))(n.getBoundingClientRect()));
        await page.mouse.click(back.left + back.width / 2, back.top + back.height / 2);
        out.pageBack = await until('the view streaming again', streaming, 60000).catch(() => false);
        out.pageBackMarked = await until('the page marked', async () => near(await probe(page, null), GREEN), 30000).catch(() => false);
        out.menu = (await entries(page).catch(() => [])).map((e) => e.name).sort();
        out.snacks = await page.evaluate(() => window.__snacks.filter((t) => /^Restarting/.test(t)));
        return out;
      } finally {
        server.close();
      }
    },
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
        // Sized by its page (300 x 200 in the page's pixels, drawn at the
        // view's scale), its frames as large, and just under the button.
        const placed = () => page.evaluate(() => {
          const tab = document.querySelector('.live.tab-frame canvas.live-surface');
          const box = document.querySelector('.live.tab-frame .live-popup-window');
          const drawn = box?.querySelector('canvas.live-popup-surface');
          const button = document.getElementById('extensions-button');
          if (!tab || !box || !drawn || !button || tab.width < 2) return null;
          const t = tab.getBoundingClientRect(), p = box.getBoundingClientRect(), b = button.getBoundingClientRect();
          const ratio = window.devicePixelRatio || 1;
          const scale = t.width / (tab.width / ratio);
          const whole = (v) => Math.round(v);
          return { width: whole(p.width / scale), height: whole(p.height / scale), frameWidth: whole(drawn.width / ratio),
            frameHeight: whole(drawn.height / ratio), below: p.top >= b.bottom - 1, under: p.left <= b.right && p.right >= b.left,
            near: p.top - Math.max(b.bottom, t.top) <= 40 };
        });
        const sized = (g) => g && Math.abs(g.width - 300) <= 2 && Math.abs(g.height - 200) <= 2 &&
          Math.abs(g.frameWidth - 300) <= 2 && Math.abs(g.frameHeight - 200) <= 2;
        out.popupPlaced = await until('the pop-up at its size', async () => { const g = await placed(); return sized(g) && g; }, 15000).catch(placed);
        // All of it is its page, drawn once: magenta from edge to edge.
        out.popupFilled = await page.$eval(view + ' canvas.live-popup-surface', (c) => {
          const g = c.getContext('2d');
          const off = [];
          for (let i = 0; i < 5; i++) {
            for (let j = 0; j < 5; j++) {
              const x = Math.floor(((i + 0.5) / 5) * c.width), y = Math.floor(((j + 0.5) / 5) * c.height);
              const d = g.getImageData(x, y, 1, 1).data;
              if (Math.abs(d[0] - 255) > 40 || d[1] > 40 || Math.abs(d[2] - 255) > 40) off.push([x, y, d[0], d[1], d[2]]);
            }
          }
          return off.length === 0 || off;
        }).catch((e) => String(e));
        await page.keyboard.press('Escape');
        out.escapeClosed = await closed(page);

        await openPopup(page);
        const surface = await page.$eval(view + ' canvas.live-surface', (n) => (({ left, top, width, height }) => ({ left, top, width, height }))(n.getBoundingClientRect()));
        await page.mouse.click(surface.left + 20, surface.top + surface.height - 20);
        out.outsideClosed = await closed(page);

        // A press on the pop-up's page counts, and leaves it open. It is
        // pressed once the pop-up has its page's size, as a person presses
        // what has settled: the middle of a window still at its first size
        // can miss the page's 300 x 200 body on a busy machine.
        await openPopup(page);
        await until('the pop-up at its size again', async () => sized(await placed()), 15000).catch(() => false);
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
        out.menuClick = await page.click('.menu [data-item="ext-item:count"]').then(() => 'clicked', (e) => String(e).slice(0, 200));
        out.badgeAfterMenu = await badgeOf(page, 'Counter', '2');
        out.menuError = await page.$eval('[data-error="extension-action"]', (n) => n.textContent).catch(() => null);

        // The settings: both listed; the marker off; the counter removed after the question.
        await go(page, '#/settings/extensions');
        const rows = () => screenRows(page);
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
