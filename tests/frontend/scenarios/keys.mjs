// A live card's keys and sound as a person meets them: Control+W (with Shift
// too) typed into the card asks whether to quit and never reaches the page,
// the other keys do, in order; a page that plays shows it on the card's
// sound button, beside its mute, and stops showing it when it stops.
const tone = (() => {
  // A 440 Hz sine, 8 kHz 8-bit mono PCM, 3 s.
  const rate = 8000, n = rate * 3;
  const b = Buffer.alloc(44 + n);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n, 4); b.write('WAVE', 8); b.write('fmt ', 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate, 28); b.writeUInt16LE(1, 32); b.writeUInt16LE(8, 34); b.write('data', 36); b.writeUInt32LE(n, 40);
  for (let i = 0; i < n; i += 1) b[44 + i] = 128 + Math.round(60 * Math.sin((i * 2 * Math.PI * 440) / rate));
  return b;
})();

const KEYS_PAGE = `<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#ff0000}</style></head>
<body><input id="t"><script>
const keys = [];
document.getElementById('t').focus();
document.addEventListener('keydown', (e) => {
  keys.push(e.key + (e.ctrlKey ? '+ctrl' : ''));
  fetch('/seen?keys=' + encodeURIComponent(JSON.stringify(keys))).catch(() => {});
}, true);
</script></body></html>`;

// A click plays the tone (looping), the next pauses it; green while it plays.
const SOUND_PAGE = `<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#ff0000}</style></head>
<body><audio id="a" src="/tone.wav" muted loop></audio><script>
const a = document.getElementById('a');
document.addEventListener('click', () => {
  if (a.paused) a.play().then(() => { document.body.style.background = '#00ff00'; }, (e) => fetch('/seen?error=' + e.name));
  else { a.pause(); document.body.style.background = '#ff0000'; }
});
</script></body></html>`;

export default (kit) => {
  const { openPage, collect, go, until, probe, near, RED, GREEN, addApp, surfaceRect, pageServer, seed } = kit;
  const serve = async (html, run) => {
    const seen = {};
    const server = await pageServer(seen, (req, res, url) => {
      if (url.pathname === '/tone.wav') res.writeHead(200, { 'content-type': 'audio/wav', 'cache-control': 'no-store' }).end(tone);
      else res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(html);
    });
    try {
      return await run(server);
    } finally {
      server.close();
    }
  };
  // A card of the fixture on the live canvas, its first frame drawn.
  const openCard = async (server) => {
    const page = await openPage('#/canvas/' + seed.liveContext);
    const id = await addApp(page, server.url);
    await until('a red frame', async () => near(await probe(page, id), RED));
    return { page, id };
  };
  const dialogOpen = (page) => page.evaluate(() => document.getElementById('exit-dialog').open);
  const soundButton = (page, id) => page.$eval(`.box[data-id="${id}"]`, (box) => {
    const b = box.querySelector('.live-sound');
    return b ? { label: b.getAttribute('aria-label'), icon: b.textContent, playing: b.dataset.playing } : null;
  });

  return {
    liveCloseShortcut: () => serve(KEYS_PAGE, async (server) => {
      const { page, id } = await openCard(server);
      const r = await surfaceRect(page, id);
      await page.mouse.click(r.left + r.width / 2, r.top + r.height / 2);
      const out = {};
      await page.keyboard.type('a');
      await until('the page\'s first key', () => server.seen.keys);
      const shortcut = async (withShift) => {
        await page.keyboard.down('Control');
        if (withShift) await page.keyboard.down('Shift');
        await page.keyboard.press('KeyW');
        if (withShift) await page.keyboard.up('Shift');
        await page.keyboard.up('Control');
        const asked = await until('the exit dialog', () => dialogOpen(page), 10000).catch(() => false);
        if (asked) await page.click('#exit-stay');
        await until('the dialog closed', async () => !(await dialogOpen(page)), 10000).catch(() => {});
        return asked;
      };
      out.askedControlW = await shortcut(false);
      out.askedControlShiftW = await shortcut(true);
      await page.keyboard.type('b');
      out.keys = await until('the last key', () => {
        const keys = JSON.parse(server.seen.keys ?? '[]');
        return keys.at(-1) === 'b' && keys;
      }).catch(() => JSON.parse(server.seen.keys ?? '[]'));
      out.stillStreaming = await page.$eval(`.box[data-id="${id}"] .live`, (n) => n.dataset.state);
      await collect(page);
      await page.close();
      return out;
    }),

    liveSoundPlaying: () => serve(SOUND_PAGE, async (server) => {
      const { page, id } = await openCard(server);
      const r = await surfaceRect(page, id);
      const click = () => page.mouse.click(r.left + r.width / 2, r.top + r.height * 0.75);
      const out = {};
      out.before = await soundButton(page, id);
      await click();
      out.playing = await until('the sound button', () => soundButton(page, id)).catch(() => soundButton(page, id));
      out.error = server.seen.error ?? null;
      await click();
      out.paused = await until('no sound button', async () => (await soundButton(page, id)) === null && 'gone')
        .catch(() => soundButton(page, id));
      await click();
      await until('the sound button again', () => soundButton(page, id)).catch(() => null);
      await page.click(`.box[data-id="${id}"] .live-sound`);
      out.muted = await until('the muted button', async () => {
        const b = await soundButton(page, id);
        return b && b.label === 'Unmute tab' && b;
      }).catch(() => soundButton(page, id));
      out.green = near(await probe(page, id), GREEN);
      await collect(page);
      await page.close();
      return out;
    }),

    // In the web app's own view the bar's mute button says the tab plays.
    liveSoundInTheView: () => serve(SOUND_PAGE, async (server) => {
      const { page, id } = await openCard(server);
      await go(page, '#/app/' + seed.liveContext + '/' + id);
      const view = () => page.evaluate(() => document.querySelector('.live.tab-frame')?.dataset.state);
      await until('the view streaming', async () => (await view()) === 'streaming');
      const mute = () => page.$eval('#tab-mute', (n) => ({ text: n.textContent.trim(), title: n.title || null }));
      const out = { before: await mute() };
      const r = await page.$eval('.tab-frame canvas.live-surface', (n) => {
        const b = n.getBoundingClientRect();
        return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
      });
      await page.mouse.click(r.x, r.y);
      out.playing = await until('the bar saying it plays', async () => { const m = await mute(); return m.title && m; })
        .catch(() => mute());
      await page.mouse.click(r.x, r.y);
      out.stopped = await until('the bar saying it stopped', async () => { const m = await mute(); return !m.title && m; })
        .catch(() => mute());
      await collect(page);
      await page.close();
      return out;
    }),
  };
};
