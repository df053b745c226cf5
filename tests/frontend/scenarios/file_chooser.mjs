// A live card's file input opens the desktop's file chooser (the tests' own
// portal, which keeps it open a moment): the card says so while it is open,
// and the page then has the chosen file.

const PAGE = `<!doctype html><html><head><style>html,body{margin:0;height:100%}
input{position:absolute;inset:0;width:100%;height:100%;font-size:24px}</style></head><body>
<input type="file" id="f" accept=".csv">
<script>
const input = document.getElementById('f');
input.addEventListener('change', () => {
  const names = Array.from(input.files, (f) => f.name).join(',');
  fetch('/seen?file=' + encodeURIComponent(names)).catch(() => {});
});
</script></body></html>`;

export default (kit) => {
  const { openPage, collect, until, probe, addApp, surfaceRect, seed, lowContrast, pageServer } = kit;
  const chooserServer = () => pageServer({}, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(PAGE);
  });
  const notice = (page, id) => page.$eval(`.box[data-id="${id}"] .live`, (n) => n.querySelector('.live-chooser')?.textContent ?? null);
  return {
    fileChooser: async () => {
      const server = await chooserServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        await until('a first frame', async () => (await probe(page, id)) !== null);
        await until('the card streaming', async () => (await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state)) === 'streaming');
        const r = await surfaceRect(page, id);
        await page.mouse.click(r.left + r.width / 2, r.top + r.height / 2);
        const out = {};
        out.notice = await until('the chooser notice', async () => (await notice(page, id)) ?? false).catch(() => null);
        out.role = await page.$eval(`.box[data-id="${id}"] .live-chooser`, (n) => n.getAttribute('role')).catch(() => null);
        out.contrast = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('live-chooser'));
        out.noticeGone = await until('the chooser notice gone', async () => (await notice(page, id)) === null).catch(() => false);
        out.pageFiles = await until('the page to have the file', async () => server.seen.file ?? false).catch(() => null);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
