// The canvas page at the window sizes people use: it fits the window with no
// scroll, the empty canvas's hint is in view, the bar wraps group by group
// and covers nothing, every control is whole, a context's "⋯" panel is whole,
// and a web app added lands in view. BC_LAYOUT_SHOTS names a folder for a
// picture of each size.
import { join } from 'node:path';

const SIZES = [[1280, 800], [1024, 700], [800, 600]];

// Runs in the page: what a person would see of the canvas page.
function measure() {
  const box = (n) => {
    const r = n.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  };
  const inside = (a, b) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
  const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const name = (n) => n.id || n.getAttribute('aria-label') || n.textContent.trim().slice(0, 40) || n.className;
  const main = document.querySelector('main');
  const canvas = box(document.querySelector('.canvas'));
  const hint = document.querySelector('.canvas-hint');
  const groups = [...document.querySelectorAll('.canvas-toolbar > *')];
  const overlaps = [];
  groups.forEach((g, i) => {
    if (meet(box(g), canvas)) overlaps.push(name(g) + ' over the canvas');
    groups.slice(i + 1).forEach((h) => { if (meet(box(g), box(h))) overlaps.push(name(g) + ' over ' + name(h)); });
  });
  // A group on one line: every member crosses one horizontal line.
  const split = groups.filter((g) => {
    const rows = [...g.children].filter((c) => c.getClientRects().length > 0).map(box);
    return rows.length > 1 && Math.max(...rows.map((r) => r.top)) >= Math.min(...rows.map((r) => r.bottom));
  }).map(name);
  // A control is whole when it lies in the window, nothing covers its
  // middle and its text is not cut.
  const cut = [];
  for (const n of document.querySelectorAll('header a, header button, .canvas-toolbar a, .canvas-toolbar button, .canvas-toolbar input, .sidebar button, .sidebar a')) {
    if (n.getClientRects().length === 0) continue;
    const r = box(n);
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    const whole = inside(r, view) && (!!hit && (n.contains(hit) || hit.contains(n))) && n.scrollWidth <= n.clientWidth + 1;
    // The sidebar scrolls on its own; a control there needs only to be whole across.
    const across = n.closest('aside') ? r.left >= 0 && r.right <= box(n.closest('aside')).right + 0.5 && n.scrollWidth <= n.clientWidth + 1 : whole;
    if (!across) cut.push(name(n));
  }
  return {
    scrollY: document.documentElement.scrollHeight - window.innerHeight,
    scrollX: document.documentElement.scrollWidth - window.innerWidth,
    mainScrollY: main.scrollHeight - main.clientHeight,
    hintShown: !!hint && inside(box(hint), view) && inside(box(hint), canvas),
    groups: groups.length,
    overlaps,
    split,
    cut,
    canvas: { width: canvas.right - canvas.left, height: canvas.bottom - canvas.top },
  };
}

export default (kit) => {
  const { seed, openPage, collect, until, addApp } = kit;
  const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shot = async (page, what) => {
    if (kit.env.BC_LAYOUT_SHOTS) await page.screenshot({ path: join(kit.env.BC_LAYOUT_SHOTS, what + '.png') });
  };
  // Every card as fractions of the canvas's inner box.
  const fractions = (page) => page.evaluate(() => {
    const c = document.querySelector('.canvas');
    const cr = c.getBoundingClientRect();
    const out = {};
    for (const b of c.querySelectorAll('.box')) {
      const r = b.getBoundingClientRect();
      out[b.dataset.id] = { x: (r.left - cr.left - c.clientLeft) / c.clientWidth, y: (r.top - cr.top - c.clientTop) / c.clientHeight,
        inView: r.left >= cr.left - 0.5 && r.top >= cr.top - 0.5 && r.right <= cr.right + 0.5 && r.bottom <= cr.bottom + 0.5 };
    }
    return out;
  });

  return {
    async canvasFit() {
      const page = await openPage('#/canvas/' + seed.emptyContext);
      await page.waitForSelector('.canvas-hint');
      // What `take` gives at each size, once the page has laid itself out there.
      const atEachSize = async (take) => {
        const out = {};
        for (const [width, height] of SIZES) {
          await page.setViewport({ width, height });
          await settle(page);
          out[width + 'x' + height] = await take(width + 'x' + height, width);
        }
        return out;
      };
      const laidOut = (what) => async (size) => {
        const seen = await page.evaluate(measure);
        await shot(page, 'canvas-' + what + '-' + size);
        return seen;
      };
      const out = {};
      out.empty = await atEachSize(laidOut('empty'));
      // The context's "⋯" panel, open in the sidebar.
      await page.click(`li[data-context-id="${seed.emptyContext}"] .context-menu`);
      await page.waitForSelector('.context-edit .rename-save');
      out.panel = await atEachSize(laidOut('panel'));
      await page.click(`li[data-context-id="${seed.emptyContext}"] .context-menu`);
      // One web app added at each size: it is drawn in the view shown.
      out.added = await atEachSize(async (size, width) => {
        const id = await addApp(page, 'http://127.0.0.1:9/' + width);
        const seen = await until('the new card in view', async () => {
          await settle(page);
          const f = (await fractions(page))[id];
          return f && f.inView ? f : null;
        }, 10000).catch(() => null);
        return { id, inView: !!seen, layout: await laidOut('added')(size) };
      });
      // The same view at every size: each card at the same fractions of the canvas.
      out.kept = await atEachSize(() => fractions(page));
      // A card's menu at the narrowest window, opened at the far end of its
      // handle: whole in the window, and the page still does not scroll.
      await page.setViewport({ width: 800, height: 600 });
      await settle(page);
      const handle = await page.$(`.box[data-id="${out.added['800x600'].id}"] .handle`);
      const hb = await handle.boundingBox();
      await page.mouse.click(hb.x + hb.width - 3, hb.y + hb.height / 2, { button: 'right' });
      await page.waitForSelector('.menu[role="menu"]');
      await settle(page);
      out.menu = await page.evaluate(() => {
        const r = document.querySelector('.menu[role="menu"]').getBoundingClientRect();
        return { whole: r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight,
          scrollY: document.documentElement.scrollHeight - window.innerHeight };
      });
      await shot(page, 'canvas-menu-800x600');
      await page.keyboard.press('Escape');
      await collect(page);
      await page.close();
      return out;
    },
  };
};
