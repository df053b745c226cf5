// Preview: a huge text's first part, an image, a PDF's page drawn by the
// viewer fetched only then (with its worker) into a frame of its own that
// goes once no PDF is shown, and the plain words for a
// binary, an office document, a missing file and an address that names no
// file; a file card's link and the opener for a file without a preview.
export default ({ seed, openPage, collect, go, texts, pwned, watchFrames }) => {
  const route = (path) => '#/preview?path=' + encodeURIComponent(path);
  // The front end's own files fetched so far, by name: by the page itself
  // and by the frames it holds.
  const fetched = (page, frames = true) => page.evaluate((all) => [window, ...(all ? Array.from(window.frames) : [])]
    .flatMap((w) => w.performance.getEntriesByType('resource')).map((e) => new URL(e.name).pathname.split('/').pop()), frames);
  const viewerFiles = (names) => names.filter((n) => n === 'preview_pdf.js' || n === 'pdf.worker.mjs').sort();
  // The message of the file at `path` (null: of an address without one),
  // once the page shows that file.
  const message = async (page, path) => {
    await page.waitForFunction((p) => (document.querySelector('.preview-page')?.dataset.file ?? null) === p
      && document.querySelector('.preview-page .preview-message'), {}, path);
    return page.$eval('.preview-page .preview-message', (n) => n.textContent);
  };
  const buttons = (page) => texts(page, '.preview-page .preview-actions button');
  // The first page of the file at `path` once drawn: its dark pixels.
  const drawnPage = async (page, path) => {
    await page.waitForFunction((p) => document.querySelector('.preview-page')?.dataset.file === p
      && document.querySelector('.preview-pdf canvas[data-drawn="true"]'), {}, path);
    return page.$eval('.preview-pdf canvas', (c) => {
      const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      let dark = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] < 128 && data[i + 1] < 128 && data[i + 2] < 128) dark += 1;
      return { dark, wide: c.width > 100, label: c.getAttribute('aria-label') };
    });
  };

  return {
    async preview() {
      const dir = seed.previewDir;
      const page = await openPage(route(dir + '/huge <b>log&amp;.txt'));
      await page.waitForSelector('.preview-text');
      const text = await page.$eval('.preview-text', (n) => n.textContent);
      const huge = {
        name: await page.$eval('.preview-name', (n) => n.textContent),
        note: await page.$eval('.preview-note', (n) => n.textContent),
        length: text.length,
        start: text.slice(0, 40),
        viewerBefore: viewerFiles(await fetched(page)),
      };

      await go(page, route(dir + '/dot.png'));
      await page.waitForFunction(() => document.querySelector('.preview-image')?.complete);
      const image = await page.$eval('.preview-image', (n) => ({ width: n.naturalWidth, height: n.naturalHeight, alt: n.alt }));

      await go(page, route(dir + '/hello.pdf'));
      const pdf = await drawnPage(page, dir + '/hello.pdf');
      pdf.pages = await page.$eval('.preview-count', (n) => n.textContent);
      pdf.viewerAfter = viewerFiles(await fetched(page));
      // pdf.js is never the main page's own: only its frame's.
      pdf.viewerInPage = viewerFiles(await fetched(page, false));
      pdf.viewerFrames = await page.$$eval('iframe.pdf-viewer-frame', (l) => l.length);
      // The frame holds to the page's policy too (its worker is no blob: script).
      pdf.viewerCsp = await page.evaluate(() => Array.from(window.frames).flatMap((w) => w.__cspViolations__ ?? ['not watched']));
      // As the page server sends them.
      pdf.types = await page.evaluate(async () => Promise.all(['preview_pdf.js', 'pdf.worker.mjs'].map(
        async (name) => (await fetch(name)).headers.get('content-type'))));

      const frames = await watchFrames(page);
      await go(page, route(dir + '/data.bin'));
      const binary = { text: await message(page, dir + '/data.bin'), actions: await buttons(page) };
      await page.click('#preview-open');
      await frames.until((sent) => sent.some((f) => f.cmd === 'plugin:opener|open_path' && f.reply));
      binary.open = frames.sent.find((f) => f.cmd === 'plugin:opener|open_path');

      await go(page, route(dir + '/letter.docx'));
      const office = { ...await drawnPage(page, dir + '/letter.docx'), actions: await buttons(page) };
      await go(page, route(dir + '/old.odt'));
      const otherOffice = { text: await message(page, dir + '/old.odt'), actions: await buttons(page) };
      await go(page, route(dir + '/missing.txt'));
      const missing = { text: await message(page, dir + '/missing.txt'), actions: await buttons(page) };
      await go(page, route(dir + '/bad.pdf'));
      const badPdf = { text: await message(page, dir + '/bad.pdf'), actions: await buttons(page) };
      await go(page, route(dir + '/.hidden/secret.txt'));
      const hidden = { text: await message(page, dir + '/.hidden/secret.txt'), actions: await buttons(page) };
      await go(page, '#/preview?path=etc%2Fpasswd');
      const relative = { text: await message(page, null), actions: await buttons(page) };

      // Where a file is, in words: a context's folder by its title, never
      // the data folder's path or a context's id, nor in a tooltip.
      const placed = {};
      for (const [key, path] of Object.entries(seed.placed)) {
        await go(page, route(path));
        await page.waitForFunction((p) => document.querySelector('.preview-page')?.dataset.file === p
          && document.querySelector('.preview-path') && document.querySelector('.preview-message, .preview-text, .preview-pdf'), {}, path);
        placed[key] = await page.evaluate((root) => {
          const shown = document.querySelector('.preview-page');
          const said = shown.innerText + [...shown.querySelectorAll('[title]')].map((n) => n.title).join();
          return { shown: document.querySelector('.preview-path').textContent, leaks: said.includes(root) || said.includes('/') };
        }, seed.dataRoot);
      }

      await go(page, '#/canvas/' + seed.canvasContext);
      // With no PDF shown the viewer's frame goes, and with it pdf.js.
      const viewerGone = await page.waitForFunction(() => !document.querySelector('iframe.pdf-viewer-frame'), { timeout: 15000 })
        .then(() => true, () => false);
      await page.waitForSelector('.box.file .file-preview');
      const card = await page.$eval('.box.file .file-preview', (a) => a.getAttribute('href'));
      await page.waitForFunction(() => document.querySelector('.box.file .path')?.textContent.includes('›'));
      const cardPlace = await page.$eval('.box.file .path', (n) => n.textContent);
      await collect(page);
      return { huge, image, pdf, viewerGone, binary, office, otherOffice, missing, badPdf, hidden, relative, placed, card, cardPlace, pwned: await pwned(page) };
    },
  };
};
