// Downloads: a web app's link to an attachment; a file from a local server
// seen through to the list and the disk, opened and shown in its folder; a slow one that
// cannot be paused on this engine, cancelled, retried and cancelled again
// with "Cancel all".
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const FILE = Buffer.from(Array.from({ length: 256 * 1024 }, (_, i) => (i * 7) & 255));
const SLOW_SIZE = 64 * 1024 * 1024;
const CHUNK = Buffer.alloc(64 * 1024, 0x61);
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// /report.bin whole at once; /slow.bin a chunk every 100 ms until the
// client goes (or a minute passes).
async function downloadServer() {
  const seen = { slowRequests: 0, slowClosed: 0 };
  const server = createServer((req, res) => {
    const headers = (name, length) => ({
      'content-type': 'application/octet-stream', 'content-length': String(length),
      'content-disposition': `attachment; filename="${name}"`, 'cache-control': 'no-store',
    });
    if (req.url === '/report.bin') {
      res.writeHead(200, headers('report.bin', FILE.length)).end(FILE);
      return;
    }
    if (req.url === '/slow.bin') {
      seen.slowRequests += 1;
      res.writeHead(200, headers('slow.bin', SLOW_SIZE));
      res.write(CHUNK);
      const timer = setInterval(() => res.write(CHUNK), 100);
      const end = setTimeout(() => res.destroy(), 60000);
      res.on('close', () => {
        clearInterval(timer);
        clearTimeout(end);
        seen.slowClosed += 1;
      });
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => server.close() };
}

export default (kit) => {
  const { openPage, until, collect, watchFrames, seed, go, addApp, probe, near, RED, surfaceRect, attachmentServer } = kit;
  const row = (page, state) => page.$eval(`.download[data-state="${state}"]`, (n) => ({
    id: n.dataset.id,
    name: n.querySelector('.download-name').textContent,
    path: n.querySelector('.download-name').title,
    progress: n.querySelector('.download-progress').textContent,
    bar: n.querySelector('progress') ? n.querySelector('progress').getAttribute('value') : null,
    actions: Array.from(n.querySelectorAll('.download-actions button'), (b) => b.textContent),
    note: n.querySelector('.download-note')?.textContent ?? null,
  })).catch(() => null);
  const badge = (page) => page.$eval('#downloads-running', (n) => n.textContent).catch(() => null);
  const start = (page, url) => page.evaluate((a) => window.__BRINDLECOURT__.invoke('new_download', a),
    { url, contextId: seed.downloadContext, profileId: seed.downloadProfile });

  return {
    // Clicks on a web app's links to attachments, in its tab and in a new
    // one: each lands in its context's Downloads (no desktop chooser here)
    // and in the list, and the new tab's card goes again.
    pageDownload: async () => {
      const server = await attachmentServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        // The link is drawn (red) before it is clicked.
        await until('the link drawn', async () => near(await probe(page, id), RED)
          && (await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state)) === 'streaming');
        const r = await surfaceRect(page, id);
        await page.mouse.click(r.left + r.width / 4, r.top + r.height / 2);
        await until('the file asked for', () => server.seen.fileRequests === 1);
        // The new tab's card comes, and goes once its tab only downloaded.
        await page.evaluate(() => {
          window.__mostCards__ = 0;
          const count = () => { window.__mostCards__ = Math.max(window.__mostCards__, document.querySelectorAll('.canvas .box.app').length); };
          new MutationObserver(count).observe(document.querySelector('.canvas'), { childList: true, subtree: true });
        });
        await page.mouse.click(r.left + r.width * 0.75, r.top + r.height / 2);
        const out = {};
        out.notice = await until('the notice', async () => (await page.$$eval('.notification-popup.notice .notice-text',
          (n) => n.map((x) => x.textContent))).find((t) => t.includes('new tab')));
        out.cards = [await page.evaluate(() => window.__mostCards__), await page.$$eval('.canvas .box.app', (n) => n.length)];
        await go(page, '#/downloads');
        out.finished = await until('both downloads finished', async () => {
          const rows = await page.$$eval('.download[data-state="Finished"]', (n) => n.map((x) => ({
            name: x.querySelector('.download-name').textContent, path: x.querySelector('.download-name').title,
            progress: x.querySelector('.download-progress').textContent,
          })));
          return rows.length === 2 && rows;
        }, 60000);
        out.sameBytes = out.finished.map((f) => sha(readFileSync(f.path)) === sha(server.file));
        out.folders = out.finished.map((f) => f.path.split('/').slice(-3, -1).join('/'));
        for (const f of out.finished) delete f.path;
        out.rows = await page.$$eval('.download', (n) => n.length);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },

    downloads: async () => {
      const server = await downloadServer();
      try {
        const page = await openPage('#/downloads');
        const frames = await watchFrames(page);
        const out = {};
        out.empty = await page.$eval('.downloads-empty', (n) => n.textContent);

        await start(page, server.url + 'report.bin');
        const finished = await until('a finished download', () => row(page, 'Finished'), 60000);
        out.finished = { name: finished.name, progress: finished.progress, actions: finished.actions, bar: finished.bar };
        out.path = finished.path;
        out.sameBytes = sha(readFileSync(finished.path)) === sha(FILE);

        const opener = (cmd) => frames.sent.find((f) => f.cmd === cmd);
        const answered = (cmd) => frames.until((sent) => sent.some((f) => f.cmd === cmd && f.reply));
        await page.click(`.download[data-id="${finished.id}"] .download-open`);
        await answered('plugin:opener|open_path');
        out.open = opener('plugin:opener|open_path');
        out.rowError = await page.$eval(`.download[data-id="${finished.id}"] .error`, (n) => (n.hidden ? null : n.textContent));
        await page.click(`.download[data-id="${finished.id}"] .download-reveal`);
        await answered('plugin:opener|reveal_item_in_dir');
        out.reveal = opener('plugin:opener|reveal_item_in_dir');
        out.rowErrorAfter = await page.$eval(`.download[data-id="${finished.id}"] .error`, (n) => (n.hidden ? null : n.textContent));

        await start(page, server.url + 'slow.bin');
        const running = await until('a running download', async () => {
          const r = await row(page, 'InProgress');
          return r && r.bar !== null && Number(r.bar) > 0 && r;
        }, 60000);
        out.running = { name: running.name, progress: /^\d+% · [\d.]+ (KB|MB) of 64\.0 MB/.test(running.progress), actions: running.actions };
        out.badge = await badge(page);
        // The engine cannot pause: the page says so once more bytes came.
        await page.click(`.download[data-id="${running.id}"] .download-pause`);
        const goesOn = await until('the pause refused', async () => {
          const r = await row(page, 'InProgress');
          return r && r.note && r;
        });
        out.pause = { note: goesOn.note, actions: goesOn.actions };

        await page.click(`.download[data-id="${running.id}"] .download-cancel`);
        const cancelled = await until('a cancelled download', () => row(page, 'Cancel'));
        out.cancelled = { progress: cancelled.progress, actions: cancelled.actions, bar: cancelled.bar };
        out.serverLetGo = await until('the server let go', () => server.seen.slowClosed >= 1).catch(() => false);
        out.badgeAfter = await until('no download running', async () => ((await badge(page)) === null ? 'none' : null)).catch(() => badge(page));

        // Again from its address: it takes the cancelled one's place.
        await page.click(`.download[data-id="${cancelled.id}"] .download-retry`);
        const again = await until('the retried download', async () => {
          const r = await row(page, 'InProgress');
          return r && r.id !== running.id && r;
        }, 60000);
        out.retry = { name: again.name, oldGone: await page.$(`.download[data-id="${cancelled.id}"]`) === null, requests: server.seen.slowRequests };
        await page.click('#downloads-cancel-all');
        const all = await until('all cancelled', async () => {
          const r = await row(page, 'Cancel');
          return r && r.id === again.id && r;
        });
        out.cancelAll = { progress: all.progress, disabled: await page.$eval('#downloads-cancel-all', (n) => n.disabled) };
        out.names = await page.$$eval('.download .download-name', (n) => n.map((x) => x.textContent));
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
