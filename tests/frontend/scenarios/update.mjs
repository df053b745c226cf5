// An update as the user takes it: the notice under the header offers the
// newer version, "Download" fetches it, "Install and restart" ends the
// application, which installs and starts the new build; the page is opened
// again at the new build's address (its output names it, as the window it
// opens would) and shows the new version.
import { copyFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { request } from 'node:https';

const ADDRESS = /open the main window at (http:\/\/127\.0\.0\.1:\d+\/w\/[A-Za-z0-9_-]+\/)/g;

// The main window addresses the application's output has printed so far.
function addresses(outLog) {
  let text = '';
  try {
    text = readFileSync(outLog, 'utf8');
  } catch {
    return [];
  }
  return [...text.matchAll(ADDRESS)].map((m) => m[1]);
}

// Records every text the notice shows, in order, without repeats.
function recordNotice() {
  window.__updateWords__ = [];
  const note = () => {
    const words = document.querySelector('#update-notice .update-words')?.textContent ?? null;
    if (words !== null && window.__updateWords__.at(-1) !== words) window.__updateWords__.push(words);
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  note();
}

// POSTs `body` to an HTTPS control endpoint whose authority is in `caFile`.
function post(url, caFile, body) {
  return new Promise((resolve, reject) => {
    const req = request(url, { method: 'POST', ca: readFileSync(caFile), headers: { 'content-type': 'application/json' } }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

export const noticeText = (page) => page.evaluate(() => document.querySelector('#update-notice .update-words')?.textContent ?? null);

// The version the status page shows (the page is left there).
export async function versionShown(page) {
  await page.evaluate(() => { window.location.hash = '#/status'; });
  await page.waitForSelector('#app-version');
  return page.$eval('#app-version', (n) => n.textContent);
}

// Takes the update offered to `page` (connected to the application that
// printed its address to `outLog`), as the user does: waits for the notice,
// downloads, installs and restarts. Returns what the notice said, and the
// page, open again at the new build's address `base`, when it is connected.
// With `whileDownloading`, the download's progress is awaited and recorded
// first, then `whileDownloading()` (a download the peer holds back goes on);
// `whenReady()` runs once "Install and restart" is offered, before its click.
export async function takeUpdate(kit, page, outLog, { timeout = 120000, whileDownloading = null, whenReady = null } = {}) {
  const { until } = kit;
  const took = {};
  const started = Date.now();
  const before = addresses(outLog);
  await page.evaluate(recordNotice);
  await page.waitForSelector('#update-download', { timeout });
  took.available = Date.now() - started;
  const available = await noticeText(page);
  const notes = await page.evaluate(() => document.querySelector('#update-notice .update-notes p')?.textContent ?? null);
  await page.click('#update-download');
  let progress = null;
  if (whileDownloading) {
    await page.waitForFunction(() => /: \d+%$/.test(document.querySelector('#update-notice .update-words')?.textContent ?? ''), { timeout });
    progress = await page.evaluate(() => ({
      words: document.querySelector('#update-notice .update-words').textContent,
      bar: Number(document.querySelector('#update-notice progress')?.value ?? -1),
      cancel: !!document.getElementById('update-cancel'),
    }));
    await whileDownloading();
  }
  await page.waitForSelector('#update-install', { timeout });
  took.ready = Date.now() - started;
  const ready = await noticeText(page);
  const readyThen = whenReady ? await whenReady() : null;
  // From here the old application's end is expected.
  page.__seen.ended = true;
  await page.click('#update-install');
  await page.waitForFunction(() => !document.getElementById('offline').hidden, { timeout });
  const words = await page.evaluate(() => window.__updateWords__);
  await until('the new build printed its address', () => addresses(outLog).length > before.length, timeout);
  took.relaunched = Date.now() - started;
  const base = addresses(outLog).at(-1);
  await page.goto(base + 'index.html#/', { waitUntil: 'load' });
  await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected(), { timeout });
  took.reopened = Date.now() - started;
  return { available, notes, progress, ready, readyThen, words, base, took };
}

export default (kit) => {
  const { seed, openPage, collect, watchFrames, until } = kit;
  const errorShown = (page) => page.$eval('[data-error="update"]', (n) => (n.hidden ? null : n.textContent));
  const home = (page) => page.evaluate(() => { window.location.hash = '#/'; });
  const release = () => post(seed.peerControl, seed.peerAuthority, { release: true });

  // Install and restart while a browser download runs (a file that keeps
  // coming): refused in the updater's words, the update still offered.
  const installDuringADownload = async (page, contextId) => {
    const trickle = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(64 * 1024 * 1024),
        'content-disposition': 'attachment; filename="long.bin"' });
      const timer = setInterval(() => res.write(Buffer.alloc(16 * 1024)), 100);
      res.on('close', () => clearInterval(timer));
    });
    await new Promise((r) => trickle.listen(0, '127.0.0.1', r));
    try {
      const profileId = await page.evaluate(async (id) => (await window.__BRINDLECOURT__.invoke('db_subscribe_pool_changes',
        { input: { name: 'pool.context', contextId: null } })).initialChanges.find((c) => c.id === id).cef_profile_id, contextId);
      await page.evaluate((a) => window.__BRINDLECOURT__.invoke('new_download', a),
        { url: `http://127.0.0.1:${trickle.address().port}/long.bin`, contextId, profileId });
      await page.waitForSelector('#downloads-running');
      await page.click('#update-install');
      await page.waitForFunction(() => !document.querySelector('[data-error="update"]').hidden);
      const out = { busy: await errorShown(page), notice: await noticeText(page), installOffered: !!await page.$('#update-install') };
      await page.evaluate(() => window.__BRINDLECOURT__.invoke('cancel_all_downloads', {}));
      await page.waitForFunction(() => !document.getElementById('downloads-running'));
      return out;
    } finally {
      trickle.close();
      trickle.closeAllConnections();
    }
  };

  return {
    // The user's update, with what goes wrong on the way: a release whose
    // program cannot start is rolled back and the old build says so; an
    // artefact that fails its signature is refused; "Install and restart"
    // is refused while a browser download runs; then the update goes through
    // and the context and note made on the old build are there on the new one.
    async takeUpdate() {
      const page = await openPage('#/');
      const frames = await watchFrames(page);
      await page.type('#new-context-title', 'Before the update');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.location.hash.startsWith('#/canvas/'));
      const context = await page.evaluate(() => window.location.hash.slice('#/canvas/'.length));
      await page.waitForSelector('#new-note');
      await page.click('#new-note');
      await page.waitForFunction(() => document.activeElement?.matches('.box.note textarea'));
      const noteText = 'Written on ' + seed.oldVersion;
      await page.keyboard.type(noteText);
      await until('the note written', () => frames.sent.some((f) => f.cmd === 'db_execute_mutation'
        && f.args.input.name === 'canvasNote.update' && f.args.input.args.content === noteText && f.reply));
      const out = { before: { version: await versionShown(page) } };
      await home(page);

      // The served release cannot start. Once it is staged, the peer serves
      // the good release's manifest, with bytes that fail its signature.
      out.failed = await takeUpdate(kit, page, seed.outLog, { whenReady: () => {
        copyFileSync(seed.tamperedArtefact, seed.servedArtefact);
        copyFileSync(seed.goodManifest, seed.servedManifest);
      } });
      await page.waitForSelector('#update-download', { timeout: 60000 });
      out.rolledBack = { notice: await noticeText(page), error: await errorShown(page) };
      out.rolledBack.version = await versionShown(page);
      await home(page);

      await page.evaluate(recordNotice);
      await page.click('#update-download');
      // The installation's failure goes when the download starts; the refusal comes.
      await page.waitForFunction((before) => {
        const error = document.querySelector('[data-error="update"]');
        return !error.hidden && error.textContent !== before && document.getElementById('update-download');
      }, { timeout: 60000 }, out.rolledBack.error);
      out.refused = { error: await errorShown(page), notice: await noticeText(page), words: await page.evaluate(() => window.__updateWords__) };

      // The signed bytes, held back after their first part so the progress shows.
      copyFileSync(seed.goodArtefact, seed.servedArtefact);
      await post(seed.peerControl, seed.peerAuthority, { fault: { kind: 'hold', after: 1 << 20 } });
      Object.assign(out, await takeUpdate(kit, page, seed.outLog,
        { whileDownloading: release, whenReady: () => installDuringADownload(page, context) }));

      const after = { base: out.base, version: await versionShown(page) };
      await page.evaluate((id) => { window.location.hash = '#/canvas/' + id; }, context);
      await page.waitForSelector('.box.note textarea');
      after.note = await page.$eval('.box.note textarea', (n) => n.value);
      after.context = await page.evaluate((id) => [...document.querySelectorAll('li[data-context-id]')]
        .find((li) => li.dataset.contextId.toLowerCase() === id.toLowerCase())?.querySelector('.title')?.textContent ?? null, context);
      after.notice = await noticeText(page);
      out.after = after;
      await collect(page);
      await page.close();
      return out;
    },
  };
};
