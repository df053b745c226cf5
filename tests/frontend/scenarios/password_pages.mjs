// Saved passwords in a web app's page: a login the page sends is offered
// over its card ("Save password for ..." with the user name), kept on Save,
// and on the next visit the focused user-name field shows the saved user
// name under it; choosing it fills the page's fields.
import { createServer } from 'node:http';

// Three rows: the user name (red), the password (green), the button (blue).
// Every input is told to the server, so the test sees what the page holds;
// its script tells it ran (the engine's own scripts ran before it).
const PAGE = `<!doctype html><html><head><title>sign in</title><style>html,body{margin:0;height:100%}
form{display:grid;grid-template-rows:1fr 1fr 1fr;height:100%;margin:0}
input,button{display:block;margin:0;border:0;font-size:20px;width:100%;box-sizing:border-box}
#user{background:#f00}#pass{background:#0f0}#go{background:#00f;color:#fff}</style></head><body>
<form id="form" action="/done" method="get"><input id="user" name="user" autocomplete="off">
<input id="pass" name="pass" type="password"><button id="go" type="submit">Sign in</button></form>
<script>
const f = document.getElementById('form');
const tell = () => fetch('/seen?user=' + encodeURIComponent(f.user.value) + '&pass=' + encodeURIComponent(f.pass.value)).catch(() => {});
f.user.addEventListener('input', tell);
f.pass.addEventListener('input', tell);
fetch('/ready').catch(() => {});
</script></body></html>`;
// Signed in: back to the form a moment later.
const DONE = '<!doctype html><title>signed in</title><body style="margin:0;background:#fff">'
  + '<script>setTimeout(() => { location.href = "/"; }, 300);</script></body>';

async function loginServer() {
  const seen = [];
  const visits = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/seen') visits.push(url.pathname);
    if (url.pathname === '/seen') {
      seen.push(`${url.searchParams.get('user')} ${url.searchParams.get('pass')}`);
      res.writeHead(204).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
      .end(url.pathname === '/done' ? DONE : PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, visits, close: () => server.close() };
}

export default (kit) => {
  const { openPage, collect, until, probe, near, RED, addApp, surfaceRect, seed } = kit;
  const invoke = (page, cmd, args) => page.evaluate((c, a) => window.__BRINDLECOURT__.invoke(c, a), cmd, args);
  const offerOf = (page, card) => page.evaluate((sel) => {
    const n = document.querySelector(sel + ' .live-password');
    if (!n) return null;
    const s = n.getBoundingClientRect();
    const l = document.querySelector(sel).getBoundingClientRect();
    return { text: n.querySelector('.live-permission-text')?.textContent ?? null,
      user: n.querySelector('.live-password-user')?.textContent ?? null,
      inside: s.left >= l.left && s.top >= l.top && s.right <= l.right + 1 && s.bottom <= l.bottom + 1,
      buttons: Array.from(n.querySelectorAll('button'), (b) => b.textContent) };
  }, card);
  const pickerOf = (page, card) => page.evaluate((sel) => {
    const n = document.querySelector(sel + ' .live-password-picker');
    if (!n) return null;
    const s = n.getBoundingClientRect();
    const c = document.querySelector(sel + ' canvas.live-surface').getBoundingClientRect();
    return { names: Array.from(n.querySelectorAll('button'), (b) => b.textContent),
      // Under the user-name field (the page's top third), on the card.
      underField: s.top >= c.top + c.height / 3 - 2 && s.top <= c.top + c.height / 3 + 8 && s.left >= c.left - 1 };
  }, card);
  const press = (page, sel, label) => page.evaluate((s, t) => {
    const b = Array.from(document.querySelectorAll(s + ' button')).find((x) => x.textContent === t);
    if (!b) return false;
    b.click();
    return true;
  }, sel, label);

  return {
    passwordPages: async () => {
      const server = await loginServer();
      try {
        const page = await openPage('#/canvas/' + seed.liveContext);
        const id = await addApp(page, server.url);
        const card = `.box[data-id="${id}"] .live`;
        const out = {};
        await until('the card streaming', async () => (await page.$eval(card, (n) => n.dataset.state)) === 'streaming');
        await until('the sign-in form', async () => near(await probe(page, id, [0.5, 0.15]), RED));
        const r = await surfaceRect(page, id);
        const at = (fy) => page.mouse.click(r.left + r.width / 2, r.top + r.height * fy);

        // Signed in by hand: the offer comes over the card, nothing kept yet.
        await at(1 / 6);
        await page.keyboard.type('me', { delay: 10 });
        await at(0.5);
        await page.keyboard.type('pw-1', { delay: 10 });
        await until('the page holding both', () => server.seen.includes('me pw-1'));
        await at(5 / 6);
        out.offer = await until('the offer', () => offerOf(page, card));
        if (kit.env.BC_SCREENSHOT_DIR) await page.screenshot({ path: kit.env.BC_SCREENSHOT_DIR + '/password-offer.png' });
        out.keptBefore = (await invoke(page, 'get_all_passwords', {})).length;
        out.savePressed = await press(page, card + ' .live-password', 'Save');
        out.offerGone = await until('the offer gone', async () => (await offerOf(page, card)) === null).catch(() => false);
        out.kept = await until('the login kept', async () => {
          const list = await invoke(page, 'get_all_passwords', {});
          return list.length > 0 && list.map((e) => `${e.url} ${e.username} ${e.password}`);
        });

        // Back at the form: the saved user name under the field, and its fill.
        await until('the form again', () => server.visits.lastIndexOf('/ready') > server.visits.indexOf('/done'));
        await until('the form shown again', async () => near(await probe(page, id, [0.5, 0.15]), RED));
        server.seen.length = 0;
        await at(1 / 6);
        out.picker = await until('the picker', () => pickerOf(page, card));
        if (kit.env.BC_SCREENSHOT_DIR) await page.screenshot({ path: kit.env.BC_SCREENSHOT_DIR + '/password-picker.png' });
        out.chosen = await press(page, card + ' .live-password-picker', 'me');
        out.filled = await until('the page filled', () => server.seen.includes('me pw-1') && server.seen.slice(-1)[0]);
        out.pickerGone = await until('the picker gone', async () => (await pickerOf(page, card)) === null).catch(() => false);
        await collect(page);
        await page.close();
        return out;
      } finally {
        server.close();
      }
    },
  };
};
