// Cloud file sync as a person meets it: signed in, the context folders
// follow the library (the harness's storage folder, watched here on disk),
// what came from the library shows on the Files screen, and deleting a
// context waits for its file sync before the context goes.
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export default ({ seed, openPage, collect, go, until, listingShown, watchFrames, signIn }) => {
  const FOLDER_WAIT = 60000;
  const files = (page) => page.$$eval('.listing .entry .entry-name', (n) => n.map((e) => e.textContent).filter((t) => t.endsWith('.txt')));
  // The Files screen of `context` opened afresh, and the text files it lists.
  const listed = async (page, context, folder) => {
    await go(page, '#/status');
    await go(page, '#/files/' + context);
    await listingShown(page, folder);
    return files(page);
  };
  // A root's state is written once its first run has made both sides agree.
  const bootstrapped = (context) => {
    const top = join(seed.fileSync.localCharlie, '..', 'rclone', 'sync', 'v1');
    if (!existsSync(top)) return false;
    // <user>/<library>/context-<id>/root.json
    return readdirSync(top).some((user) => readdirSync(join(top, user))
      .some((library) => existsSync(join(top, user, library, 'context-' + context, 'root.json'))));
  };

  return {
    async fileSyncDay() {
      const s = seed.fileSync;
      const t0 = Date.now();
      const took = {};
      const page = await openPage('#/');
      const frames = await watchFrames(page);
      await page.waitForSelector('#sign-in');
      await signIn(page, 'idle');
      took.signedIn = Date.now() - t0;
      // This computer's file reaches the library.
      await until('the file made here in the library', () => existsSync(join(s.remoteAlpha, 'from-this-computer.txt')), FOLDER_WAIT);
      took.up = Date.now() - t0;
      // Opening the other context makes its folder due at once: the
      // library's file comes down.
      await page.click(`li[data-context-id="${s.charlie}"] a.title`);
      await until('the library\'s file in the folder', () => existsSync(join(s.localCharlie, 'from-the-cloud.txt')), FOLDER_WAIT);
      await until('the first run of the other context', () => bootstrapped(s.charlie), FOLDER_WAIT);
      took.down = Date.now() - t0;
      const listedFirst = await listed(page, s.charlie, s.localCharlie);

      // Later, another file in the library for the first context, which
      // comes down once the person is back there.
      writeFileSync(join(s.remoteAlpha, 'later-from-the-cloud.txt'), 'written elsewhere later');
      await page.click(`li[data-context-id="${s.alpha}"] a.title`);
      await until('the later file in the folder', () => existsSync(join(s.localAlpha, 'later-from-the-cloud.txt')), FOLDER_WAIT);
      took.later = Date.now() - t0;
      const listedLater = await listed(page, s.alpha, s.localAlpha);

      // Deleting the other context: the dialog waits for its file sync,
      // then it goes.
      const li = `li[data-context-id="${s.charlie}"]`;
      await page.click(li + ' .context-menu');
      await page.click(li + ' .delete');
      await page.waitForFunction(() => document.getElementById('delete-dialog').open);
      await page.evaluate(() => {
        const node = document.querySelector('#delete-dialog .file-sync-state');
        window.__fileSync = { states: [node.dataset.state], waitWords: null };
        new MutationObserver(() => {
          const now = node.dataset.state;
          if (now === 'fileSync') window.__fileSync.waitWords = node.textContent;
          if (window.__fileSync.states.at(-1) !== now) window.__fileSync.states.push(now);
        }).observe(node, { attributes: true, childList: true, characterData: true, subtree: true });
      });
      await page.click('#delete-confirm');
      await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: 30000 }, li);
      const seen = await page.evaluate(() => window.__fileSync);
      const wanted = ['retire_context_file_sync', 'db_remove_context_with_cef_cleanup'];
      const asked = frames.sent.filter((f) => wanted.includes(f.cmd) && f.args?.contextId === s.charlie).map((f) => f.cmd);
      const deleted = { states: seen.states, waitWords: seen.waitWords, asked, left: (await page.$(li)) !== null };
      took.deleted = Date.now() - t0;
      await collect(page);
      await page.close();
      return { listedFirst, listedLater, deleted, took };
    },
  };
};
