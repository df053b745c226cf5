// The Files screen as a person uses it: the context's own folder opens by
// default, the tree opens folders when asked and navigates, move jobs (their
// destination chosen in a dialog of the same tree) show their progress, can
// be cancelled and are refused in words, and the dialog makes folders and
// copies beside the original under a free name.
export default ({ seed, openPage, collect, watchFrames, until, listingShown, chooseDestination, finishDestination, copyOrMove, coreCopy, coreRefusal }) => {
  const FINAL = ['completed', 'cancelled', 'failed'];
  const folderShown = (page) => page.$eval('.where', (n) => n.dataset.folder);
  const waitFolder = listingShown;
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
  const move = async (page, name, folder) => {
    const shown = await copyOrMove(page, 'move', { name, folder });
    if (shown !== null) throw new Error('the destination dialog refused: ' + shown);
  };
  const jobCount = (page) => page.$$eval('.copy-job', (n) => n.length);
  const listed = (page) => names(page, '.listing .entry .entry-name');

  return {
    // A folder of thousands of entries: only the rows in view are drawn, in
    // the order people read, the keys reach rows that were not drawn, and
    // the sizes come in after the names, a page of names at a time.
    async filesLargeFolder() {
      const { contextFolder, count } = seed.files;
      const page = await openPage('#/files/' + seed.files.context);
      const frames = await watchFrames(page);
      await waitFolder(page, contextFolder);
      await page.type('#nav-path', 'Many');
      await page.click('#nav-go');
      await waitFolder(page, contextFolder + '/Many');
      const drawn = () => page.$$eval('.listing .entry', (n) => n.map((e) => [Number(e.dataset.index), e.querySelector('.entry-name').textContent]));
      const first = await drawn();
      const out = {
        drawn: first.length,
        setSize: await page.$eval('.listing .entry', (n) => n.getAttribute('aria-setsize')),
        top: first.slice(0, 4).map(([, name]) => name),
      };
      const focused = () => page.evaluate(() => [Number(document.activeElement.closest('.entry')?.dataset.index), document.activeElement.textContent]);
      await page.focus('.listing .entry[data-index="0"] .entry-name');
      await page.keyboard.press('End');
      out.end = await focused();
      await page.keyboard.press('ArrowUp');
      out.up = await focused();
      await page.keyboard.press('Home');
      out.home = await focused();
      await page.keyboard.press('PageDown');
      out.pageDown = (await focused())[0] > 5;
      // Scrolled to the middle: the rows there are drawn, few of them.
      await page.$eval('.entries-view', (v) => { v.scrollTop = v.scrollHeight / 2; });
      await page.waitForFunction((n) => Array.from(document.querySelectorAll('.listing .entry')).some((e) => Number(e.dataset.index) === n), {}, Math.floor(count / 2));
      out.middleDrawn = (await drawn()).length;
      // Every drawn file has its size once the metadata is in.
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.listing .entry[data-kind="file"] .size')).every((s) => s.textContent === '1 B'));
      const asked = (cmd) => frames.sent.filter((f) => f.cmd === cmd && f.args.folderPath === contextFolder + '/Many');
      out.pages = asked('get_named_files_metadata').map((f) => f.args.names.length);
      out.wholeListings = asked('get_files_metadata').length;
      // Each listing's answer: how many names came in the drawn order, whether it held places too,
      // and the folder's count when the names were the first only.
      out.listings = asked('list_folder_entries').map((f) => [f.reply?.ok?.placed ?? null, Array.isArray(f.reply?.ok?.order), f.reply?.ok?.total ?? null]);
      // The last rows, reached again, have their sizes too.
      await page.focus('.listing .entry-name');
      await page.keyboard.press('End');
      await page.waitForFunction((n) => document.querySelector(`.listing .entry[data-index="${n}"] .size`)?.textContent === '1 B', {}, count - 1);
      await collect(page);
      await page.close();
      return out;
    },

    // A tree taller than its pane: scrolled to its start it shows its root,
    // scrolled to its end its last folder, each where a person can click it.
    async filesTallTree() {
      const { contextFolder, last } = seed.files;
      const page = await openPage('#/files/' + seed.files.context);
      await waitFolder(page, contextFolder);
      await until('the tree', async () => (await treeKids(page, contextFolder))?.includes(last));
      const seenAt = (edge) => page.evaluate((edge, root, lastPath) => {
        const tree = document.querySelector('nav.tree');
        tree.scrollTop = edge === 'start' ? 0 : tree.scrollHeight;
        const entry = document.querySelector(`.tree .tree-node[data-path="${edge === 'start' ? root : lastPath}"] > .entry`);
        const box = tree.getBoundingClientRect();
        const r = entry.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { inside: r.top >= box.top - 1 && r.bottom <= box.bottom + 1, reachable: entry.contains(hit), scrolls: tree.scrollHeight > tree.clientHeight };
      }, edge, contextFolder, contextFolder + '/' + last);
      const out = { start: await seenAt('start'), end: await seenAt('end') };
      await collect(page);
      await page.close();
      return out;
    },

    // A large folder of names people read differently from their bytes
    // (case, accents, numbers, punctuation): drawn in the order the page's
    // own collator gives, the core having ordered the plain names, and the
    // tree beside it takes the folder's child folders from the same listing.
    async filesOrderedFolder() {
      const { contextFolder } = seed.files;
      const folder = contextFolder + '/Order';
      const page = await openPage('#/files/' + seed.files.context);
      const frames = await watchFrames(page);
      await waitFolder(page, contextFolder);
      await page.type('#nav-path', 'Order');
      await page.click('#nav-go');
      await waitFolder(page, folder);
      const asked = (cmd) => frames.sent.filter((f) => f.cmd === cmd && f.args.folderPath === folder);
      await frames.until(() => asked('list_folder_entries').every((f) => f.reply !== null));
      // Each ask: how many places it sent, how many names came in order.
      const orderedAsks = asked('list_folder_entries').map((f) => [f.args.nameRanks?.length ?? 0, f.reply.ok?.order?.length ?? 0]);
      // The expected order, by the page's comparator over the core's readdir order.
      const expected = await page.evaluate(async (path) => {
        const { names, kinds } = await window.__BRINDLECOURT__.invoke('list_folder_entries', { folderPath: path });
        const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
        const folderFirst = (i) => (kinds[i] === 'd' ? 0 : 1);
        const order = names.map((_, i) => i).sort((a, b) => folderFirst(a) - folderFirst(b) || collator.compare(names[a], names[b]) || a - b);
        const tree = names.filter((n, i) => kinds[i] === 'd' && !n.startsWith('.')).sort((a, b) => a.localeCompare(b));
        return { order: order.map((i) => names[i]), tree };
      }, folder);
      const drawn = () => page.$$eval('.listing .entry', (n) => n.map((e) => [Number(e.dataset.index), e.querySelector('.entry-name').textContent]));
      const first = await drawn();
      const out = {
        top: first.slice(0, 12).map(([, name]) => name),
        expectedTop: expected.order.slice(0, 12),
      };
      await page.focus('.listing .entry[data-index="0"] .entry-name');
      await page.keyboard.press('End');
      const last = expected.order.length - 1;
      await page.waitForFunction((n) => document.querySelector(`.listing .entry[data-index="${n}"]`) !== null, {}, last);
      const end = await drawn();
      out.end = end.filter(([i]) => i > last - 8).map(([, name]) => name);
      out.expectedEnd = expected.order.slice(-8);
      await until('the tree', () => treeKids(page, folder));
      out.tree = await treeKids(page, folder);
      out.expectedTree = expected.tree;
      out.treeReads = asked('list_tree_children').length;
      out.orderedAsks = orderedAsks;
      await collect(page);
      await page.close();
      return out;
    },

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
      // The path field shows it from the context's folder, not the data folder's path.
      const box = () => page.evaluate(() => ({ root: document.getElementById('nav-root').value, path: document.getElementById('nav-path').value }));
      out.navigated.box = await box();
      await page.click('#nav-up');
      await waitFolder(page, plans);
      out.up = await folderShown(page);
      // A folder of the listing opens too.
      await page.click('.listing .entry[data-kind="folder"] .entry-open');
      await waitFolder(page, plans + '/2027');
      await page.click('.where .crumb');
      await waitFolder(page, contextFolder);
      out.backHome = await page.$eval('.where', (n) => ({ folder: n.dataset.folder, path: n.dataset.path }));
      out.backHome.box = await box();
      // A folder typed in the context's folder, and Enter pressed.
      await page.type('#nav-path', 'Plans/2027');
      await page.keyboard.press('Enter');
      await waitFolder(page, plans + '/2027');
      out.typed = await names(page, '.where .crumb');
      await page.click('.where .crumb');
      await waitFolder(page, contextFolder);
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
      await move(page, 'big', s.plans);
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
      await move(page, 'many', s.plans);
      await page.waitForSelector(job(2) + ' .job-cancel');
      await page.click(job(2) + ' .job-cancel');
      await settle(page, 2);
      out.cancelled = await jobState(page, 2);
      // Into itself: refused in words, which stand for the core's refusal.
      await move(page, 'Plans', s.plans);
      await settle(page, 3);
      out.inside = await jobState(page, 3);
      out.insideCore = await coreCopy(page, s.inside.from, s.inside.to);
      // Outside what the core lets the page touch: the tree shows no such
      // folder, and the core refuses the paths a page could still send.
      out.outsideCore = await coreRefusal(page, 'plugin:fs|exists', { path: s.outside.to });
      out.relativeCore = await coreRefusal(page, 'plugin:fs|exists', { path: 'notes-moved.txt' });
      out.jobsAfterRefusals = await jobCount(page);
      // A name that is taken: the core's answer in words, then the replacement on request.
      await chooseDestination(page, { name: 'notes.txt' });
      out.picked = await page.$eval('#copy-dialog', (d) => ({ title: d.querySelector('.dialog-title').textContent,
        folder: d.querySelector('.dest-where').dataset.folder, where: d.querySelector('.dest-where').textContent,
        place: d.querySelector('.dest-place[aria-pressed="true"]').dataset.place,
        marked: d.querySelector('.tree [aria-current="true"] .entry-name').textContent }));
      await chooseDestination(page, { folder: s.plans });
      out.clashShown = await finishDestination(page, 'move');
      await settle(page, 4);
      out.clash = await jobState(page, 4);
      out.clashCore = await coreCopy(page, s.clash.from, s.clash.to);
      await page.click(job(4) + ' .job-replace');
      out.question = await page.$eval(job(4) + ' .job-ask span', (n) => n.textContent);
      await page.click(job(4) + ' .job-replace-yes');
      await page.waitForFunction((sel) => document.querySelector(sel).dataset.status === 'completed', {}, job(4));
      out.replaced = await jobState(page, 4);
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
      await settle(page, 5);
      out.dropped = await jobState(page, 5);
      out.droppedName = await page.$eval(job(5) + ' .job-name', (n) => n.textContent);
      await page.waitForFunction(() => !Array.from(document.querySelectorAll('.listing .entry-name')).some((n) => n.textContent === 'todo.txt'));
      await collect(page);
      await page.close();
      return out;
    },

    // The destination dialog: cancelled it leaves nothing; a copy into the
    // item's own folder takes a free name; a new folder is made in it (names
    // refused in words) and chosen; another place's tree; and "New folder"
    // of the files bar.
    async filesDestinationDialog() {
      const s = seed.files;
      const page = await openPage('#/files/' + s.context);
      await waitFolder(page, s.contextFolder);
      const out = {};
      const dialogText = () => page.$eval('#copy-dialog', (d) => d.textContent);
      const where = () => page.$eval('#copy-dialog .dest-where', (n) => ({ folder: n.dataset.folder, text: n.textContent }));
      const texts = [];

      await chooseDestination(page, { name: 'notes.txt', folder: s.contextFolder + '/Plans' });
      out.cancelWhere = await where();
      texts.push(await dialogText());
      await page.click('#copy-dialog .dialog-cancel');
      await page.waitForFunction(() => !document.querySelector('#copy-dialog'));
      await new Promise((r) => setTimeout(r, 300));
      out.afterCancel = { jobs: await jobCount(page), listing: await listed(page) };

      // Twice beside itself: "notes copy.txt", then "notes copy 2.txt".
      for (const i of [1, 2]) {
        out['copy' + i + 'Shown'] = await copyOrMove(page, 'copy', { name: 'notes.txt' });
        await settle(page, i);
        out['copy' + i] = await page.$eval(job(i), (n) => [n.dataset.status, n.querySelector('.job-name').textContent]);
      }
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.listing .entry-name')).some((n) => n.textContent === 'notes copy 2.txt'));

      // A new folder in the dialog: bad names refused in words, a name that
      // is taken refused by the core in words, then made and chosen.
      await chooseDestination(page, { name: 'draft.txt' });
      const create = async (name) => {
        await page.$eval('#dest-new-name', (n, v) => { n.value = v; }, name);
        await page.click('#dest-new-create');
      };
      out.refusedNames = [];
      for (const bad of ['a/b', '..', 'x'.repeat(256), 'Plans']) {
        const before = await page.$eval('#copy-dialog [data-error]', (n) => n.textContent);
        await create(bad);
        await page.waitForFunction((b) => { const e = document.querySelector('#copy-dialog [data-error]'); return !e.hidden && e.textContent !== b; }, {}, before);
        out.refusedNames.push(await page.$eval('#copy-dialog [data-error]', (n) => n.textContent));
      }
      await create('Reports');
      await page.waitForFunction((f) => document.querySelector('#copy-dialog .dest-where')?.dataset.folder === f, {}, s.contextFolder + '/Reports');
      out.madeWhere = await where();
      out.madeMarked = await page.$eval('#copy-dialog .tree [aria-current="true"]', (n) => [n.closest('.tree-node').dataset.path, n.querySelector('.entry-name').textContent]);
      out.madeField = await page.$eval('#dest-new-name', (n) => n.value);
      texts.push(await dialogText());
      out.moveShown = await finishDestination(page, 'move');
      await settle(page, 3);
      out.moved = await page.$eval(job(3), (n) => [n.dataset.status, n.querySelector('.job-name').textContent]);

      // A move into the folder it is in is refused before any job.
      out.moveInPlace = await copyOrMove(page, 'move', { name: 'notes.txt' });
      await page.click('#copy-dialog .dialog-cancel');
      await page.waitForFunction(() => !document.querySelector('#copy-dialog'));
      out.jobsAfterMoveInPlace = await jobCount(page);

      // Another place: Home's tree, a folder in it.
      await chooseDestination(page, { name: 'notes.txt', place: 'home' });
      out.homeWhere = await where();
      out.homeRoot = await page.$eval('#copy-dialog .tree-root > .tree-node', (n) => [n.dataset.path, n.querySelector('.entry-name').textContent]);
      await chooseDestination(page, { folder: s.home + '/Documents' });
      out.documentsWhere = await where();
      texts.push(await dialogText());
      out.homeShown = await finishDestination(page, 'copy');
      await settle(page, 4);
      out.homeCopy = await page.$eval(job(4), (n) => [n.dataset.status, n.querySelector('.job-name').textContent]);

      // The files bar's "New folder", for the folder shown.
      await page.click('#new-folder');
      await page.waitForSelector('#new-folder-dialog[open]');
      out.barLabel = await page.$eval('#new-folder-dialog', (d) => d.getAttribute('aria-label'));
      await page.type('#new-folder-dialog input', 'bad/name');
      await page.click('#new-folder-dialog .dialog-confirm');
      await page.waitForFunction(() => !document.querySelector('#new-folder-dialog [data-error]').hidden);
      out.barRefused = await page.$eval('#new-folder-dialog [data-error]', (n) => n.textContent);
      await page.$eval('#new-folder-dialog input', (n) => { n.value = 'Letters'; });
      await page.click('#new-folder-dialog .dialog-confirm');
      await page.waitForFunction(() => !document.querySelector('#new-folder-dialog'));
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.listing .entry-name')).some((n) => n.textContent === 'Letters'));
      out.listing = await listed(page);
      out.pathsShown = texts.filter((t) => t.includes(s.contextFolder) || t.includes(s.home + '/'));
      await collect(page);
      await page.close();
      return out;
    },
  };
};
