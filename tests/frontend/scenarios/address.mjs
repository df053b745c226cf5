// The printed address in Chromium: exchanged for the session cookie, the main
// page moves to an address without the token, and nothing a person sees (the
// address bar, the history, where a hovered link points, the page's own
// requests) holds it. A page of another loopback port, whose requests carry
// the cookie along (the port is no part of a site), is refused everything.
export default (kit) => {
  const { openPage, collect, pageServer, base, browser } = kit;
  const printed = new URL(base);
  const token = /^\/w\/([A-Za-z0-9_-]+)\//.exec(printed.pathname)[1];
  // Addresses as the test compares them: the bridge's origin as ORIGIN, and
  // the token, should it show, as <token>.
  const shown = (text) => String(text).split(printed.origin).join('ORIGIN').split(token).join('<token>');
  const hex64 = /[0-9a-f]{64}/i;

  // The page of another port: it tries the bridge with what a page can do
  // without the token, and reports what it saw.
  const attacker = (origin) => `<!doctype html><html><body><script>
const bridge = ${JSON.stringify(origin)};
const seen = {};
const report = () => { window.__seen__ = seen; };
const img = new Image();
img.onload = () => { seen.image = 'loaded'; report(); };
img.onerror = () => { seen.image = 'refused'; report(); };
img.src = bridge + '/v/main/favicon.svg';
fetch(bridge + '/v/main/invoke/get_app_locale', { method: 'POST', mode: 'no-cors', credentials: 'include', body: '{}' })
  .then(() => { seen.post = 'sent'; report(); }, () => { seen.post = 'failed'; report(); });
const ws = new WebSocket(bridge.replace('http:', 'ws:') + '/v/main/bridge');
ws.onopen = () => { seen.socket = 'open'; report(); ws.close(); };
ws.onerror = () => { seen.socket = 'refused'; report(); };
const frame = document.createElement('iframe');
frame.src = bridge + '/v/main/index.html';
document.body.append(frame);
</script></body></html>`;

  return {
    tokenlessAddress: async () => {
      const out = {};
      const page = await openPage('#/');
      const cdp = await page.createCDPSession();
      out.href = shown(await page.evaluate(() => location.href));
      out.hexInAddress = hex64.test(await page.evaluate(() => location.href));
      const history = await cdp.send('Page.getNavigationHistory');
      out.history = history.entries.map((e) => shown(e.url));
      out.historyLength = await page.evaluate(() => history.length);
      // Where every link of the page points, as the status bubble would show it.
      const links = await page.$$eval('a[href]', (nodes) => nodes.map((a) => a.href));
      out.links = links.length;
      out.linksWithToken = links.filter((l) => l.includes(token) || hex64.test(l)).map(shown);
      out.linksOutside = links.filter((l) => l.startsWith(printed.origin) && !l.startsWith(printed.origin + '/v/main/')).map(shown);
      const loads = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
      out.loads = loads.length;
      out.loadsWithToken = loads.filter((l) => l.includes(token)).map(shown);
      // The session's cookie: the script cannot read it.
      out.documentCookie = await page.evaluate(() => document.cookie);
      out.cookies = (await page.cookies()).filter((c) => c.name.startsWith('brindlecourt-')).map((c) => ({
        name: c.name.replace(printed.port, 'PORT'), path: c.path, httpOnly: c.httpOnly, sameSite: c.sameSite,
        session: c.session, isToken: c.value === token,
      }));
      // Our own page gets what the other port's page is refused.
      out.ownImage = await page.evaluate(() => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = '/v/main/favicon.svg';
      }));
      // A reload stays at the address without the token, and connects again.
      await page.reload({ waitUntil: 'load' });
      await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
      out.reloaded = shown(await page.evaluate(() => location.href));
      out.locale = await page.evaluate(() => window.__BRINDLECOURT__.invoke('get_app_locale', {}).then((l) => typeof l));
      await collect(page);

      // The printed address opens the page again (another browser would do
      // the same once): the token stays good.
      const again = await openPage('#/');
      out.again = shown(await again.evaluate(() => location.href));
      await collect(again);
      await again.close();

      const server = await pageServer({}, (req, res) => {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(attacker(printed.origin));
      });
      try {
        const other = await browser.newPage();
        const net = await other.createCDPSession();
        await net.send('Network.enable');
        const requests = new Map();
        const entry = (id) => {
          if (!requests.has(id)) requests.set(id, {});
          return requests.get(id);
        };
        net.on('Network.requestWillBeSent', (e) => { if (e.request.url.startsWith(printed.origin)) entry(e.requestId).url = shown(e.request.url); });
        net.on('Network.requestWillBeSentExtraInfo', (e) => {
          const cookie = Object.entries(e.headers).find(([k]) => k.toLowerCase() === 'cookie');
          entry(e.requestId).cookie = Boolean(cookie && cookie[1].includes('brindlecourt-'));
        });
        net.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).status = e.statusCode; });
        await other.goto(server.url, { waitUntil: 'load' });
        await other.waitForFunction(() => window.__seen__ && ['image', 'post', 'socket'].every((k) => k in window.__seen__),
          { timeout: 30000, polling: 50 });
        out.other = await other.evaluate(() => ({ image: window.__seen__.image, post: window.__seen__.post, socket: window.__seen__.socket }));
        // The frame's answer, the last to come, is in. (DevTools tells
        // nothing of a refused socket's handshake: the page's word stands.)
        for (let i = 0; i < 100 && ![...requests.values()].some((r) => r.url && r.url.endsWith('/index.html') && r.status); i += 1) {
          await new Promise((r) => setTimeout(r, 50));
        }
        out.otherRequests = [...requests.values()].filter((r) => r.url).map((r) => ({ url: r.url, cookie: r.cookie ?? false, status: r.status ?? null }))
          .sort((a, b) => a.url.localeCompare(b.url));
        await other.close();
      } finally {
        server.close();
      }
      await page.close();
      return out;
    },
  };
};
