// The Files screen as a person uses it: the context's own folder opens by
// default, the tree opens folders when asked and navigates, and move jobs
// show their progress, can be cancelled and are refused with the core's words.
export default ({ seed, openPage, collect, watchFrames, until }) => {
  const FINAL = ['completed', 'cancelled', 'failed'];
  const folderShown = (page) => page.$eval('.where', (n) => n.dataset.folder);
  const waitFolder = (page, path) => page.waitForFunction((p) => document.querySelector('.where')?.dataset.folder === p
    && document.querySelector('.listing .entries, .listing p') !== null
    && !document.querySelector('.listing').textContent.startsWith('Loading'), {}, path);
  const names = (page, sel) => page.$$eval(sel, (n) => n.map((e) => e.textContent));
  // The names directly below one node of the tree.
  const treeKids = (page, path) => page.$$eval('.tree .tree-node', (nodes, p) => {
    const node = nodes.find((n) => n.dataset.path === p);
    return node ? Array.from(node.querySelectorAll(':scope > ul > .tree-node > .entry .entry-name')).map((e) => e.textContent) : null;
  }, path);
  const node = (path) => `.tree .tree-node[data-path="${path}"] > .entry`;

  const job = (i) => `.copy-job:nth-child(${i})`;
  const jobState = (page, i) => page.$eval(job(i), (n) => ({
    kind: n.dataset.kind, status: n.dataset.status, value: n.querySelector('progress').value, max: n.querySelector('progress').max,
    text: n.querySelector('.job-status').textContent, error: n.querySelector('.error')?.textContent ?? null,
    replace: n.querySelector('.job-replace') !== null,
  }));
  const settle = (page, i) => page.waitForFunction((s, f) => f.includes(document.querySelector(s)?.dataset.status), { timeout: 60000 }, job(i), FINAL);
  const move = async (page, from, to) => {
    await page.$eval('#copy-from', (n, v) => { n.value = v; }, from);
    await page.$eval('#copy-to', (n, v) => { n.value = v; }, to);
    await page.click('#move-start');
  };

  return {
    async filesContextFolder() {
      const { contextFolder } = seed.files;
      const page = await openPage('#/status');
      const frames = await watchFrames(page);
      await page.evaluate((h) => { window.location.hash = h; }, '#/files/' + seed.files.context);
      await waitFolder(page, contextFolder);
      const out = {
        opened: await folderShown(page),
        crumbs: await names(page, '.where .crumb'),
        listing: await page.$$eval('.listing .entry', (n) => n.map((e) => [e.dataset.kind, e.querySelector('.entry-name').textContent,
          e.querySelector('.size').textContent])),
      };
      await until('the tree', () => treeKids(page, contextFolder));
      out.tree = await treeKids(page, contextFolder);
      const plans = contextFolder + '/Plans';
      const treeAsks = () => frames.sent.filter((f) => f.cmd === 'list_tree_children').map((f) => f.args.folderPath);
      out.asksBeforeOpening = treeAsks().includes(plans);
      // Opening a folder in the tree reads its folders, and only then.
      await page.click(node(plans) + ' .tree-toggle');
      await until('the folders of Plans', async () => (await treeKids(page, plans))?.length > 0);
      out.plansKids = await treeKids(page, plans);
      out.toggle = await page.$eval(node(plans) + ' .tree-toggle', (n) => n.getAttribute('aria-expanded'));
      // A click on a folder of the tree goes there.
      await page.click(node(plans + '/2027') + ' .entry-name');
      await waitFolder(page, plans + '/2027');
      out.navigated = { folder: await folderShown(page), crumbs: await names(page, '.where .crumb'),
        listing: await names(page, '.listing .entry .entry-name'),
        current: await page.$eval('.tree [aria-current="true"] .entry-name', (n) => n.textContent) };
      await page.click('#nav-up');
      await waitFolder(page, plans);
      out.up = await folderShown(page);
      // A folder of the listing opens too.
      await page.click('.listing .entry[data-kind="folder"] .entry-open');
      await waitFolder(page, plans + '/2027');
      await page.click('.where .crumb');
      await waitFolder(page, contextFolder);
      out.backHome = await page.$eval('.where', (n) => ({ folder: n.dataset.folder, path: n.dataset.path }));
      await page.reload({ waitUntil: 'load' });
      await waitFolder(page, contextFolder);
      out.emptyAsks = frames.sent.filter((f) => /files_metadata|tree_children/.test(f.cmd))
        .filter((f) => typeof f.args.folderPath !== 'string' || !f.args.folderPath.startsWith('/')).map((f) => f.args);
      await collect(page);
      await page.close();
      return out;
    },

    async filesMoveJobs() {
      const s = seed.files;
      const page = await openPage('#/files/' + seed.files.context);
      await waitFolder(page, s.contextFolder);
      const out = {};
      // A move of a large folder: its bar moves and fills, the listing follows.
      await move(page, s.big.from, s.big.to);
      const seen = [];
      for (let i = 0; i < 1500; i += 1) {
        const st = await page.$(job(1)) ? await jobState(page, 1) : null;
        if (st && (seen.length === 0 || seen.at(-1).status !== st.status)) seen.push(st);
        if (st && FINAL.includes(st.status)) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      out.big = await jobState(page, 1);
      out.bigStatuses = seen.map((x) => x.status);
      await page.waitForFunction(() => !Array.from(document.querySelectorAll('.listing .entry-name')).some((n) => n.textContent === 'big'));
      // A cancelled move leaves the original whole.
      await move(page, s.many.from, s.many.to);
      await page.waitForSelector(job(2) + ' .job-cancel');
      await page.click(job(2) + ' .job-cancel');
      await settle(page, 2);
      out.cancelled = await jobState(page, 2);
      // Into itself, and outside what the core lets the page touch.
      await move(page, s.inside.from, s.inside.to);
      await settle(page, 3);
      out.inside = await jobState(page, 3);
      await move(page, s.outside.from, s.outside.to);
      await settle(page, 4);
      out.outside = await jobState(page, 4);
      await move(page, s.outside.from, 'notes-moved.txt');
      await settle(page, 5);
      out.relative = await jobState(page, 5);
      // A name that is taken: the core's answer, then the replacement on request.
      await page.click('.listing .entry-pick[aria-label="Copy or move notes.txt"]');
      out.picked = await page.evaluate(() => [document.getElementById('copy-from').value, document.getElementById('copy-to').value]);
      await page.$eval('#copy-to', (n, v) => { n.value = v; }, s.clash.to);
      await page.click('#move-start');
      await settle(page, 6);
      out.clash = await jobState(page, 6);
      await page.click(job(6) + ' .job-replace');
      out.question = await page.$eval(job(6) + ' .job-ask span', (n) => n.textContent);
      await page.click(job(6) + ' .job-replace-yes');
      await page.waitForFunction((sel) => document.querySelector(sel).dataset.status === 'completed', {}, job(6));
      out.replaced = await jobState(page, 6);
      // An item of the listing dropped on a folder of the tree moves into it.
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.listing .entry-name')).some((n) => n.textContent === 'todo.txt'));
      await page.evaluate((name, target) => {
        const item = Array.from(document.querySelectorAll('.listing .entry')).find((e) => e.querySelector('.entry-name').textContent === name);
        const dt = new DataTransfer();
        item.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
        const onto = document.querySelector(`.tree .tree-node[data-path="${target}"] > .entry`);
        onto.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
        onto.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      }, 'todo.txt', s.dropInto);
      await settle(page, 7);
      out.dropped = await jobState(page, 7);
      out.droppedName = await page.$eval(job(7) + ' .job-name', (n) => n.textContent);
      await page.waitForFunction(() => !Array.from(document.querySelectorAll('.listing .entry-name')).some((n) => n.textContent === 'todo.txt'));
      await collect(page);
      await page.close();
      return out;
    },
  };
};
