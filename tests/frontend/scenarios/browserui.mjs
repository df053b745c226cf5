// The browser around a web app's page: an address typed into its bar loads
// with its connection's state and comes back as a suggestion, a script typed
// as an address and a huge paste are refused; a page's sound is muted from the page's menu and
// let through again from the tab; a card is renamed from its menu.

const PAGE = '<!doctype html><html><head><title>Typed</title></head><body style="background:#00ff00">typed</body></html>';
// A looping tone; the page reports whether its audio is muted.
const SOUND = `<!doctype html><html><head><title>Sound</title></head><body style="background:#0000ff">
<audio id="a" src="/tone.wav" loop></audio>
<script>
const a = document.getElementById('a');
a.play().catch(() => {});
let last = null;
setInterval(() => {
  if (a.muted === last) return;
  last = a.muted;
  fetch('/seen?muted=' + a.muted).catch(() => {});
}, 50);
</script></body></html>`;

// Half a second of a 440 Hz tone, 8-bit mono WAV.
export function tone() {
  const rate = 8000;
  const samples = rate / 2;
  const b = Buffer.alloc(44 + samples);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples, 40);
  for (let i = 0; i < samples; i += 1) b[44 + i] = 128 + Math.round(60 * Math.sin((2 * Math.PI * 440 * i) / rate));
  return b;
}

// Types `text` into the address bar (opened for editing) and presses Enter.
export async function typeAddress(page, text) {
  // Into the focused field, as a person clicks into it first: an open editor
  // that lost the focus (a click on a pop-up's close button) closes a moment
  // later, and keys typed then reach nothing.
  await page.waitForFunction(() => {
    const field = document.querySelector('#urlbar-input');
    if (!field) {
      document.querySelector('#urlbar-edit')?.click();
      return false;
    }
    field.focus();
    return document.activeElement === field;
  });
  await page.$eval('#urlbar-input', (n) => { n.value = ''; });
  await page.type('#urlbar-input', text);
  await page.keyboard.press('Enter');
}

export default (kit) => {
  const { openPage, collect, go, until, probe, addApp, seed, watchFrames, lowContrast, pageServer } = kit;
  const pagesServer = () => {
    const seen = { hits: [] };
    const wav = tone();
    return pageServer(seen, (req, res, url) => {
      seen.hits.push(url.pathname + url.search);
      if (url.pathname === '/tone.wav') {
        res.writeHead(200, { 'content-type': 'audio/wav', 'content-length': wav.length }).end(wav);
        return;
      }
      const body = url.pathname === '/sound' ? SOUND : PAGE;
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(body);
    });
  };

  const withServer = async (run) => {
    const server = await pagesServer();
    try {
      return await run(server);
    } finally {
      server.close();
    }
  };
  // A web app of `url` in its own view, streaming.
  const openView = async (url) => {
    const page = await openPage('#/canvas/' + seed.liveContext);
    const id = await addApp(page, url);
    await until('a first frame', async () => (await probe(page, id)) !== null);
    await go(page, '#/app/' + seed.liveContext + '/' + id);
    await until('the view streaming', async () => (await page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state)) === 'streaming');
    return { page, id };
  };
  const bar = (page) => page.evaluate(() => ({
    address: document.querySelector('.tab-link')?.textContent ?? null,
    security: document.querySelector('.urlbar-security')?.dataset.security ?? null,
    label: document.querySelector('.urlbar-security')?.title ?? null,
    refusal: (() => { const n = document.querySelector('[data-error="urlbar"]'); return n && !n.hidden ? n.textContent : null; })(),
    loadError: document.querySelector('.urlbar-load-error')?.textContent ?? null,
  }));

  return {
    urlbarTyped: () => withServer(async (server) => {
      const { page } = await openView(server.url);
      const frames = await watchFrames(page);
      const out = { base: server.url, port: server.port };
      out.first = await until('the first address', async () => { const b = await bar(page); return b.address && b; });

      const typed = `127.0.0.1:${server.port}/typed?q=1`;
      await typeAddress(page, typed);
      out.loaded = await until('the typed address shown', async () => {
        const b = await bar(page);
        return b.address === `http://127.0.0.1:${server.port}/typed?q=1` && b;
      }).catch(() => bar(page));
      out.hit = await until('the page asked for', () => server.seen.hits.includes('/typed?q=1')).catch(() => false);
      out.contrast = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => /urlbar|tab-link/.test(l.where));

      // The address comes back as a suggestion for what it starts with
      // (Control+L from the page goes to the bar).
      await page.click('.tab-frame canvas.live-surface');
      await page.keyboard.down('Control');
      await page.keyboard.press('l');
      await page.keyboard.up('Control');
      await page.waitForSelector('#urlbar-input');
      await page.$eval('#urlbar-input', (n) => { n.value = ''; });
      await page.type('#urlbar-input', 'http://127.0.0.1:' + server.port + '/ty');
      out.suggestions = await until('a suggestion', async () => {
        const s = await page.$$eval('.urlbar-suggestion', (n) => n.map((x) => ({ text: x.dataset.text, shown: x.textContent })));
        return s.length > 0 && s;
      }).catch(() => []);
      await page.keyboard.press('Escape');

      // A script typed as an address is refused, the text kept, nothing sent.
      const sentBefore = frames.sent.filter((f) => f.cmd === 'edit_browser_link').length;
      await typeAddress(page, 'javascript:alert(document.cookie)');
      out.refused = await until('the refusal', async () => { const b = await bar(page); return b.refusal && b; }).catch(() => bar(page));
      out.kept = await page.$eval('#urlbar-input', (n) => n.value).catch(() => null);
      // A huge paste is refused whole, not cut to a bound and opened.
      await page.$eval('#urlbar-input', (n) => { n.value = 'x'.repeat(20000); });
      await page.focus('#urlbar-input');
      await page.keyboard.press('Enter');
      out.huge = await until('the refusal of a huge text', async () => {
        const b = await bar(page);
        return b.refusal && b.refusal !== out.refused.refusal && b.refusal;
      }).catch(() => null);
      out.hugeKept = await page.$eval('#urlbar-input', (n) => n.value.length).catch(() => null);
      out.sentForScript = frames.sent.filter((f) => f.cmd === 'edit_browser_link').length - sentBefore;

      // A closed port: the load fails and the bar says so.
      await typeAddress(page, 'http://127.0.0.1:9/');
      out.failed = await until('the failed load', async () => { const b = await bar(page); return b.loadError && b; }).catch(() => bar(page));
      out.edits = frames.sent.filter((f) => f.cmd === 'edit_browser_link').map((f) => f.args.newUrl);
      await collect(page);
      await page.close();
      return out;
    }),

    soundMute: () => withServer(async (server) => {
      const { page, id } = await openView(server.url + 'sound');
      const out = {};
      await until('the page reporting its sound', () => server.seen.muted === 'false');
      // Its menu offers a reload once the bar says the page has loaded (a
      // stop before).
      await until('the page loaded', () => page.$('#tab-reload'));
      out.buttonBefore = await page.$eval('#tab-mute', (n) => n.textContent.trim());
      const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
        const b = n.getBoundingClientRect();
        return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
      });
      await page.mouse.click(r.x, r.y, { button: 'right' });
      await page.waitForSelector('.menu[role="menu"]');
      out.menu = await page.$$eval('.menu [role="menuitem"]', (n) => n.map((x) => x.textContent));
      await page.click('.menu [data-item="mute"]');
      out.mutedInPage = await until('the page muted', () => server.seen.muted === 'true').catch(() => false);
      out.tabButton = await until('the tab\'s button', () => page.evaluate(() => {
        const b = document.querySelector('.live.tab-frame .live-sound');
        return b && { label: b.getAttribute('aria-label'), pressed: b.getAttribute('aria-pressed') };
      })).catch(() => null);
      out.barButton = await page.$eval('#tab-mute', (n) => ({ text: n.textContent.trim(), pressed: n.getAttribute('aria-pressed') }));
      out.isMute = await page.evaluate((tab) => window.__BRINDLECOURT__.invoke('is_mute', { id: tab }), id);
      await page.click('.live.tab-frame .live-sound');
      out.unmutedInPage = await until('the page unmuted', () => server.seen.muted === 'false').catch(() => false);
      out.tabButtonAfter = await until('the tab\'s button gone', () => page.evaluate(() => !document.querySelector('.live.tab-frame .live-sound')))
        .catch(() => false);
      await collect(page);
      await page.close();
      return out;
    }),

    cardRename: async () => {
      const page = await openPage('#/canvas/' + seed.canvasContext);
      const handle = `.box[data-id="${seed.webApp}"] .handle`;
      await page.waitForSelector(handle);
      const out = {};
      await page.click(handle, { button: 'right' });
      await page.waitForSelector('.menu[role="menu"]');
      out.menu = await page.$$eval('.menu [role="menuitem"]', (n) => n.map((x) => x.textContent));
      out.menuLabel = await page.$eval('.menu', (n) => n.getAttribute('aria-label'));
      // The keyboard: down to Rename, Enter.
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#rename-dialog[open] input');
      const field = '#rename-dialog input';
      out.initial = await page.$eval(field, (n) => n.value);
      await page.$eval(field, (n) => { n.value = '   '; });
      await page.click('#rename-dialog .dialog-confirm');
      out.emptyRefused = await until('the refusal', () => page.$eval('[data-error="rename-dialog"]', (n) => !n.hidden && n.textContent));
      out.stillOpen = await page.$eval('#rename-dialog', (n) => n.open);
      await page.$eval(field, (n) => { n.value = ''; });
      await page.type(field, 'Inbox ✉');
      await page.click('#rename-dialog .dialog-confirm');
      out.renamed = await until('the new name on the card', () => page.$eval(`.box[data-id="${seed.webApp}"] .name`, (n) => n.textContent === 'Inbox ✉' && n.textContent));
      out.dialogGone = await until('the dialog closed', () => page.evaluate(() => !document.querySelector('#rename-dialog'))).catch(() => false);

      // Remove asks first; keeping it changes nothing.
      await page.click(handle, { button: 'right' });
      await page.waitForSelector('.menu [data-item="remove"]');
      await page.click('.menu [data-item="remove"]');
      await page.waitForSelector('#remove-dialog[open]');
      out.removeText = await page.$eval('#remove-dialog .dialog-text', (n) => n.textContent);
      await page.click('#remove-dialog .dialog-cancel');
      out.kept = await until('the dialog closed', () => page.evaluate(() => !document.querySelector('#remove-dialog'))).catch(() => false)
        && (await page.$$(`.box[data-id="${seed.webApp}"]`)).length === 1;
      await collect(page);
      await page.close();
      return out;
    },
  };
};
