// The front-end half of bench_scale: two running applications, a small
// workspace and a year's worth, measured in turn in one Debian Chromium
// (puppeteer-core over a pipe), sample by sample, so both meet the same
// machine.
//
//   node scale.mjs measure - <settings.json>
//
// settings: {puppeteerFrom, samples, workspaces: [{name, base, pid, contexts,
// canvas, from, boxes, folderEntries, hostile?, hostileBoxes?, hostileNote?}]}.
// Times come from the page's own clock; "after the frame" is a message posted
// from the next animation frame, which runs once that frame is drawn. The
// last line is the verdict, one JSON object.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { benchArguments, invoker, launchChromium, sleep, until } from './frontend_kit.mjs';

const { settings, guard } = benchArguments(420000);
let verdict = { error: 'no verdict' };
// Where the run is, as a plain line (the program shows them as they come).
const step = (text) => console.log(`scale: ${new Date().toISOString().slice(11, 19)} ${text}`);

// Runs before the page's scripts: when the first row of the sidebar is in,
// and when all of them are, each taken after the frame that holds it.
function watchPage(contexts) {
  window.__bcInteractive = null;
  window.__bcSidebar = null;
  const after = (done) => requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => done(performance.now());
    c.port2.postMessage(0);
  });
  window.__bcAfterFrame = after;
  let first = false;
  let all = false;
  // The sidebar draws only the rows in view: it is complete once its list
  // holds every context (data-total) and the rows drawn reach down to the
  // bottom of what its scroller shows, or to the list's end. A list that
  // draws every row is complete when all are in.
  const complete = (n) => {
    const list = document.querySelector('ol.contexts');
    if (!list || list.dataset.total === undefined) return n >= contexts;
    if (Number(list.dataset.total) < contexts || n === 0 || list.dataset.ready !== 'true') return false;
    let scroller = list.parentElement;
    while (scroller && !/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
    const rows = list.querySelectorAll('li.context[data-context-id]');
    const drawnTo = rows[rows.length - 1].getBoundingClientRect().bottom;
    const shownTo = Math.min(list.getBoundingClientRect().bottom, scroller ? scroller.getBoundingClientRect().bottom : innerHeight);
    return drawnTo >= shownTo - 1;
  };
  const seen = () => {
    const n = document.querySelectorAll('li.context[data-context-id]').length;
    if (!first && n > 0) { first = true; after((t) => { window.__bcInteractive = t; }); }
    if (!all && complete(n)) { all = true; after((t) => { window.__bcSidebar = t; }); }
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-ready', 'data-total'] });
  window.__bcLongest = 0;
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bcLongest = Math.max(window.__bcLongest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
  } catch { /* no long-task timing in this browser */ }
}

// From an input event (caught before the page's own handlers) to after the
// frame it caused: the input's whole work, handler to paint. Armed before
// the input is sent, read after.
const armInput = (type) => {
  window.__bcProbe = new Promise((resolve) => {
    const on = () => {
      window.removeEventListener(type, on, true);
      const start = performance.now();
      window.__bcAfterFrame((t) => resolve(t - start));
    };
    window.addEventListener(type, on, true);
  });
};
const inputFrame = async (tab, type, send) => {
  await tab.evaluate(armInput, type);
  await send();
  return tab.evaluate(() => window.__bcProbe);
};

// A click split at its edges, for where its frame goes: the handlers (from
// the capture listener to a bubbling one on window, after the page's own),
// the wait for the browser's next frame (to the first animation-frame
// callback, armed before the handlers) and that frame's work (callbacks,
// style, layout and paint, to the message posted from it).
const armSplit = () => {
  window.__bcProbe = new Promise((resolve) => {
    let start = 0;
    let handled = 0;
    const late = () => { handled = performance.now(); window.removeEventListener('click', late); };
    const on = () => {
      window.removeEventListener('click', on, true);
      start = performance.now();
      window.addEventListener('click', late);
      requestAnimationFrame(() => {
        const tick = performance.now();
        const c = new MessageChannel();
        c.port1.onmessage = () => {
          const frame = performance.now() - tick;
          // A handler that stopped the click's bubbling leaves it unsplit.
          resolve(handled ? { handlers: handled - start, wait: tick - handled, frame } : null);
        };
        c.port2.postMessage(0);
      });
    };
    window.addEventListener('click', on, true);
  });
};
const splitClick = async (tab, button) => {
  await tab.evaluate(armSplit);
  await tab.click(button);
  return tab.evaluate(() => window.__bcProbe);
};

// The zoom probe. A click waits for the browser's next frame from wherever
// it falls in the frame, so fixed pauses between clicks would put each page's
// clicks at phases of their own. Each click is sent at a chosen phase instead:
// after an animation frame in the page, at a delay from one seeded sequence
// spread evenly over the frame, the same for every page, so a page and the
// bare one meet the same phases. The press and release go out together once
// the page says so, `lead` ms (learnt from the page's earlier clicks) before
// the click is to reach it. The page records where the click fell (its offset
// from the start of its frame) beside the split of its time: the handlers,
// the wait for the next frame, that frame's work, and which frame it was.
const zoomButtons = ['#zoom-in', '#zoom-out'];
const zoomClicksPerSample = 8;

// Fractions of a frame, one in each of n equal strata, shuffled; a fixed
// seed (mulberry32) so every page and every run gets the same sequence.
const spreadPhases = (n, seed) => {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), state | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const phases = Array.from({ length: n }, (_, j) => (j + next()) / n);
  for (let j = n - 1; j > 0; j -= 1) {
    const k = Math.floor(next() * (j + 1));
    [phases[j], phases[k]] = [phases[k], phases[j]];
  }
  return phases;
};

// The browser's frame interval, from a second of animation frames (their
// times are the frames' starts; one skipped under load changes nothing).
const frameInterval = (tab) => tab.evaluate(() => new Promise((resolve) => {
  const starts = [];
  const tick = (t) => {
    starts.push(t);
    if (starts.length < 61) return requestAnimationFrame(tick);
    const span = starts[60] - starts[0];
    resolve(span / Math.round(span / (1000 / 60)));
  };
  requestAnimationFrame(tick);
}));

// In the page: after the next animation frame (`origin`, its start), resolve
// at the chosen phase of a later frame less the lead, at least 2 ms ahead; the
// last part of that wait spins, finer than a timer. The click it is for
// leaves its record in window.__bcProbe (null if none comes in 5 s).
const armPhasedClick = (fraction, lead, frameMs) => new Promise((sent) => {
  requestAnimationFrame((origin) => {
    const chosen = fraction * frameMs;
    let at = origin + chosen - lead;
    while (at < performance.now() + 2) at += frameMs;
    let sentAt = 0;
    window.__bcProbe = new Promise((resolve) => {
      let start = 0;
      let handled = 0;
      const late = () => { handled = performance.now(); };
      const timer = setTimeout(() => { window.removeEventListener('click', on, true); resolve(null); }, 5000);
      const on = () => {
        start = performance.now();
        window.removeEventListener('click', on, true);
        window.addEventListener('click', late);
        requestAnimationFrame((frameStart) => {
          const tick = performance.now();
          const c = new MessageChannel();
          c.port1.onmessage = () => {
            const end = performance.now();
            clearTimeout(timer);
            window.removeEventListener('click', late);
            const began = origin + Math.floor((start - origin) / frameMs) * frameMs;
            const frames = (frameStart - began) / frameMs;
            // A handler that stopped the click's bubbling leaves its handlers untimed.
            resolve({ chosen, phase: start - began, lead: start - sentAt, total: end - start,
              handlers: handled ? handled - start : null, wait: tick - (handled || start), work: end - tick,
              frames: Math.round(frames), offGrid: Math.abs(frames - Math.round(frames)) * frameMs });
          };
          c.port2.postMessage(0);
        });
      };
      window.addEventListener('click', on, true);
    });
    setTimeout(() => {
      while (performance.now() < at) { /* spin to the chosen moment */ }
      sentAt = performance.now();
      sent();
    }, Math.max(0, at - performance.now() - 1.5));
  });
});

// One zoom click, the k-th of the sequence, on a page's zoom button with the
// pointer already resting on it (as a person's does before pressing).
const phasedClick = async (page, k, phases, frameMs) => {
  const button = zoomButtons[k % 2];
  const at = await page.tab.$eval(button, (b) => {
    const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.tab.mouse.move(at.x, at.y);
  await sleep(100);
  await page.tab.evaluate(armPhasedClick, phases[k], page.lead, frameMs);
  const press = { x: at.x, y: at.y, button: 'left', clickCount: 1 };
  await Promise.all([
    page.cdp.send('Input.dispatchMouseEvent', { ...press, type: 'mousePressed', buttons: 1 }),
    page.cdp.send('Input.dispatchMouseEvent', { ...press, type: 'mouseReleased', buttons: 0 }),
  ]);
  const seen = await page.tab.evaluate(() => window.__bcProbe);
  if (!seen) return null;
  page.leads.push(seen.lead);
  const recent = page.leads.slice(-9).sort((a, b) => a - b);
  page.lead = recent[Math.floor(recent.length / 2)];
  const round = (x) => (x === null ? null : Math.round(x * 100) / 100);
  return { k, button, ...Object.fromEntries(Object.entries(seen).map(([key, x]) => [key, round(x)])) };
};

// A sample's zoom clicks on one page (the first sample starts with two that
// are not kept, to learn the lead): click to after the next frame (zoom), the
// click's own work, its handlers and that frame's (zoomFrame), and each
// click's record (zoomClicks).
const zoomRun = async (page, sample, phases, frameMs) => {
  if (sample === 0) for (const k of [0, 1]) await phasedClick(page, k, phases, frameMs);
  for (let c = 0; c < zoomClicksPerSample; c += 1) {
    const seen = await phasedClick(page, sample * zoomClicksPerSample + c, phases, frameMs);
    if (!seen) continue;
    page.out.zoom.push(seen.total);
    if (seen.handlers !== null) page.out.zoomFrame.push(Math.round((seen.handlers + seen.work) * 100) / 100);
    page.out.zoomClicks.push(seen);
  }
};

const rss = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number((status.match(new RegExp(name + ':\\s+(\\d+)')) || [0, 0])[1]);
  return { rssMiB: kib('VmRSS') / 1024, anonMiB: kib('RssAnon') / 1024, fileMiB: kib('RssFile') / 1024, hwmMiB: kib('VmHWM') / 1024 };
};

let chromium = null;
try {
  // The application's window watches no socket, so the pages here do not
  // either: the Network domain copies every socket frame to the driver, a
  // cost of its own on the notes pool's megabyte. The switch is also taken
  // with it on (switchNetworkFirst, switchNetworkAll), interleaved, to show it.
  chromium = await launchChromium(settings, { networkEnabled: false });
  const { browser } = chromium;
  const spaces = settings.workspaces.map((w) => ({ ...w, tab: null, invoke: invoker(w.base), out: {
    launchToInteractive: null, loads: [], sidebar: [], switchFirst: [], switchView: [], switchAll: [], switchNetworkFirst: [],
    switchNetworkAll: [], notesCommand: [], pan: [], zoom: [], zoomFrame: [], zoomClicks: [], search: [],
    searchCommand: [], files: [], filesWhole: [], filesCommand: [], filesNamesCommand: [], pageErrors: [],
  } }));

  const openTab = async (w) => {
    const tab = await browser.newPage();
    await tab.setViewport({ width: 1280, height: 800 });
    tab.on('pageerror', (e) => { if (w.out.pageErrors.length < 10) w.out.pageErrors.push(String(e).slice(0, 300)); });
    await tab.evaluateOnNewDocument(watchPage, w.contexts);
    await tab.goto(w.base + 'index.html#/canvas/' + w.from, { waitUntil: 'load' });
    const interactive = await until('the first context row', () => tab.evaluate(() => window.__bcInteractive));
    const sidebar = await until('every context row', () => tab.evaluate(() => window.__bcSidebar), 120000);
    return { tab, interactive, sidebar };
  };

  // A context's row brought into the sidebar's drawn part, as a person
  // scrolls to it: from the top, a view at a time (not timed).
  const reveal = (tab, id) => tab.evaluate((i) => new Promise((resolve) => {
    const row = () => document.querySelector(`li.context[data-context-id="${i}"] a.title`);
    const scroller = document.querySelector('ol.contexts')?.closest('aside');
    if (row() || !scroller) return resolve(!!row());
    scroller.scrollTop = 0;
    let steps = 0;
    const look = () => requestAnimationFrame(() => requestAnimationFrame(() => {
      const r = row();
      if (r) { r.scrollIntoView({ block: 'nearest' }); return resolve(true); }
      const end = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
      if (end || (steps += 1) > 400) return resolve(false);
      scroller.scrollTop += scroller.clientHeight;
      look();
    }));
    look();
  }), id);

  // The canvas of `to` from a click on its row in the sidebar: its first
  // box drawn, every card in its view drawn (the canvas says so with
  // data-view-whole while the rest of a large canvas may still come), and
  // all of them laid out (it says how many it holds in data-items, drawing
  // those in view; a canvas that says nothing, all of them drawn).
  const switchTo = async (tab, to, boxes) => (await reveal(tab, to), tab.evaluate((id, n) => new Promise((resolve) => {
    const link = document.querySelector(`li.context[data-context-id="${id}"] a.title`);
    const start = performance.now();
    link.click();
    let first = null;
    let firstSeen = false;
    let view = null;
    let viewSeen = false;
    let held = false;
    const look = () => {
      const now = performance.now();
      const canvas = document.querySelector(`.canvas[data-context-id="${id}"]`);
      const drawn = canvas ? canvas.querySelectorAll('.box').length : 0;
      const laid = canvas && canvas.dataset.items !== undefined ? Number(canvas.dataset.items) : drawn;
      // Asked once: a later look's callback would write a later frame over it.
      if (!firstSeen && drawn > 0) {
        firstSeen = true;
        window.__bcAfterFrame((t) => { first = t - start; });
      }
      if (!viewSeen && drawn > 0 && canvas.dataset.viewWhole !== undefined) {
        viewSeen = true;
        window.__bcAfterFrame((t) => { view = t - start; });
      }
      if (!held && laid >= n && drawn > 0) {
        held = true;
        return window.__bcAfterFrame((t) => {
          const all = t - start;
          const wait = () => (first === null || (viewSeen && view === null) ? requestAnimationFrame(wait) : resolve({ first, view: view ?? all, all }));
          wait();
        });
      }
      if (now - start > 60000) return resolve({ first, all: null, drawn });
      requestAnimationFrame(look);
    };
    look();
  }), to, boxes));

  const back = async (w) => {
    await reveal(w.tab, w.from);
    await w.tab.$eval(`li.context[data-context-id="${w.from}"] a.title`, (a) => a.click());
    await until('the first canvas', () => w.tab.$(`.canvas[data-context-id="${w.from}"]`));
    await sleep(200);
  };

  // Files on a context: from the hash's change to after the frame that
  // holds its listing (its rows in view), and to after the frame that holds
  // all of its names (the list no longer busy). Each is seen as the page
  // changes, so the frame waited for is the one that draws it, whatever the
  // listing's time against the browser's frames.
  const openFiles = (tab, id) => tab.evaluate((context) => new Promise((resolve) => {
    const start = performance.now();
    const listingIn = () => {
      const listing = document.querySelector('.listing');
      return listing && document.querySelector('.listing .entries') && !listing.textContent.startsWith('Loading');
    };
    const busy = () => document.querySelector('.listing .entries[aria-busy="true"]') !== null;
    const out = { shown: null, whole: null };
    let shownSeen = false;
    let wholeSeen = false;
    const end = () => { seen.disconnect(); clearTimeout(timer); resolve(out); };
    const finish = () => { if (out.shown !== null && out.whole !== null) end(); };
    const seen = new MutationObserver(() => {
      if (!shownSeen && listingIn()) {
        shownSeen = true;
        window.__bcAfterFrame((t) => { out.shown = t - start; finish(); });
      }
      if (shownSeen && !wholeSeen && !busy()) {
        wholeSeen = true;
        window.__bcAfterFrame((t) => { out.whole = t - start; finish(); });
      }
    });
    const timer = setTimeout(end, 60000);
    seen.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-busy'] });
    window.location.hash = '#/files/' + context;
  }), id);

  // A point of bare canvas in the view, where a press pans.
  const bareSpot = (tab) => tab.evaluate(() => {
    const canvas = document.querySelector('.canvas');
    const r = canvas.getBoundingClientRect();
    for (let y = r.top + 20; y < r.bottom - 20; y += 7) {
      for (let x = r.left + 20; x < r.right - 120; x += 7) {
        if (document.elementFromPoint(x, y) === canvas) return { x, y };
      }
    }
    return null;
  });

  // The floor of the pan and zoom probes: a bare page of our own whose press
  // and moves translate one layer and whose two buttons scale it, the least
  // a pan or zoom step must do, probed the same way in the same browser.
  const floorPage = `<!doctype html><meta charset="utf-8"><style>
    body { margin: 0; font: 14px sans-serif; overflow: hidden; }
    .bar { height: 40px; display: flex; gap: 4px; align-items: center; justify-content: flex-end; padding: 0 8px; border-bottom: 1px solid #ccc; }
    .bar button { padding: 4px 10px; border: 1px solid #aaa; border-radius: 4px; background: #f4f4f4; }
    .bar button:hover { background: #e0e0e0; }
    .stage { position: absolute; inset: 41px 0 0 0; overflow: hidden; }
    .layer { position: absolute; left: 0; top: 0; transform-origin: 0 0; }
    .layer div { position: absolute; width: 200px; height: 120px; border: 1px solid #999; background: #fff; }
  </style><div class="bar"><button id="zoom-out">−</button><button>Whole canvas</button><button id="zoom-in">+</button></div>
  <div class="stage"><div class="layer"></div></div><script>
    const layer = document.querySelector('.layer');
    for (let i = 0; i < 20; i += 1) {
      const box = layer.appendChild(document.createElement('div'));
      box.style.left = (40 + (i % 5) * 230) + 'px';
      box.style.top = (40 + Math.floor(i / 5) * 150) + 'px';
    }
    let scale = 1, x = 0, y = 0, held = null;
    const place = () => { layer.style.transform = 'translate(' + x + 'px,' + y + 'px) scale(' + scale + ')'; };
    document.getElementById('zoom-in').onclick = () => { scale *= 1.2; place(); };
    document.getElementById('zoom-out').onclick = () => { scale /= 1.2; place(); };
    const stage = document.querySelector('.stage');
    stage.onpointerdown = (e) => { held = { x: e.clientX - x, y: e.clientY - y }; };
    stage.onpointermove = (e) => { if (held) { x = e.clientX - held.x; y = e.clientY - held.y; place(); } };
    stage.onpointerup = () => { held = null; };
  </script>`;
  const floor = { tab: await browser.newPage(), pan: [], out: { zoom: [], zoomFrame: [], zoomClicks: [] } };
  await floor.tab.setViewport({ width: 1280, height: 800 });
  await floor.tab.evaluateOnNewDocument(watchPage, 0);
  await floor.tab.goto('data:text/html,' + encodeURIComponent(floorPage), { waitUntil: 'load' });
  // The zoom probe's pages: each with a session of its own for its clicks.
  await floor.tab.bringToFront();
  const frameMs = await frameInterval(floor.tab);
  const phases = spreadPhases(settings.samples * zoomClicksPerSample, 0x5eed);
  const zoomer = async (page) => Object.assign(page, { cdp: await page.tab.createCDPSession(), lead: 2, leads: [] });
  await zoomer(floor);

  for (const w of spaces) {
    step(w.name + ': first load');
    const opened = await openTab(w);
    w.tab = opened.tab;
    await zoomer(w);
    w.out.launchToInteractive = w.launchMs + opened.interactive;
    w.out.firstLoad = opened.interactive;
  }

  // The switch's floor: the cards a switch leaves in view, their markup as
  // the canvas drew them, put into a bare page at once with the
  // application's style sheet and no script of ours, and probed as the switch
  // is (to after the frame after the one that first holds them): what
  // drawing those cards costs the browser alone.
  // Each measured switch's view is kept for it once the switch is measured.
  const styleOf = (tab) => tab.evaluate(() => [...document.styleSheets].map((sheet) => [...sheet.cssRules].map((rule) => rule.cssText).join('\n')).join('\n'));
  const cardsInView = (tab) => tab.evaluate(() => {
    const canvas = document.querySelector('.canvas');
    const r = canvas.getBoundingClientRect();
    const meets = (q) => q.right > r.left && q.left < r.right && q.bottom > r.top && q.top < r.bottom;
    return {
      width: r.width,
      height: r.height,
      layerStyle: canvas.querySelector('.canvas-layer').getAttribute('style') ?? '',
      // A note's text is its text box's value, which the markup leaves out:
      // the copy holds it as the box's content, so the bare page lays it out.
      cards: [...canvas.querySelectorAll('.box')].filter((b) => meets(b.getBoundingClientRect())).map((b) => {
        const copy = b.cloneNode(true);
        const own = b.querySelectorAll('textarea');
        copy.querySelectorAll('textarea').forEach((t, i) => { t.textContent = own[i].value; });
        return copy.outerHTML;
      }),
    };
  });
  // What a kept trace says of the page's main thread during the action:
  // how much of it was busy, its frames, its long tasks, and when the socket's
  // data-pipe watcher ran there (a large answer crosses from the network
  // process in parts of at most 131,000 bytes, each taken in a task of the
  // main thread, so each part waits for the tasks before it). Times in ms from
  // the page's first socket frame in the trace.
  const mainThreadOf = (path, windowMs) => {
    let events;
    try {
      const parsed = JSON.parse(readFileSync(path, 'utf8'));
      events = Array.isArray(parsed) ? parsed : parsed.traceEvents;
    } catch (e) {
      return { error: String(e).slice(0, 200) };
    }
    const frames = events.filter((e) => e.name === 'WebSocketSend' || e.name === 'WebSocketReceive');
    if (frames.length === 0) return { error: 'no socket frames in the trace' };
    const { pid, tid } = frames[0];
    const t0 = Math.min(...frames.filter((e) => e.pid === pid).map((e) => e.ts));
    const at = (e) => Math.round((e.ts - t0) / 100) / 10;
    const own = events.filter((e) => e.pid === pid && e.tid === tid && e.ts >= t0 && e.ts <= t0 + windowMs * 1000);
    const tasks = own.filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask');
    const source = (e) => JSON.stringify(e.args ?? {});
    return {
      windowMs,
      busyMs: Math.round(tasks.reduce((sum, e) => sum + e.dur, 0) / 100) / 10,
      framesOver3Ms: tasks
        .filter((e) => e.dur > 3000 && source(e).includes('BeginMainFrame'))
        .map((e) => [at(e), Math.round(e.dur / 100) / 10]),
      tasksOver10Ms: tasks.filter((e) => e.dur > 10000).map((e) => [at(e), Math.round(e.dur / 100) / 10]),
      pipeReadsMs: own
        .filter((e) => e.name === 'SimpleWatcher::OnHandleReady' && source(e).includes('websocket_channel_impl'))
        .map(at),
    };
  };
  for (let i = 0; i < settings.samples; i += 1) {
    for (const w of spaces) {
      step(`${w.name}: sample ${i + 1}: load`);
      await w.tab.bringToFront();
      // A later load of the main window: to interactive, and the sidebar's whole list.
      const load = await openTab(w);
      w.out.loads.push(load.interactive);
      w.out.sidebar.push(load.sidebar);
      await load.tab.close();
      await w.tab.bringToFront();

      step(`${w.name}: sample ${i + 1}: switch`);
      // The switch with the Network domain on, as puppeteer turns it on by
      // default: before the measured one on odd samples, after it on even
      // ones (each from the other context), both ending on the canvas.
      const withNetwork = async () => {
        const cdp = await w.tab.createCDPSession();
        await cdp.send('Network.enable');
        const seen = await switchTo(w.tab, w.canvas, w.boxes);
        await cdp.detach();
        if (seen.all !== null) {
          w.out.switchNetworkFirst.push(seen.first);
          w.out.switchNetworkAll.push(seen.all);
        }
      };
      if (i % 2 === 1) {
        await withNetwork();
        await back(w);
      }
      // BC_SCALE_SWITCH_TRACE with BC_SCALE_TRACE_SAMPLES=1 keeps a trace of each measured switch too.
      const sampleTrace = process.env.BC_SCALE_SWITCH_TRACE && process.env.BC_SCALE_TRACE_SAMPLES === '1'
        ? `${process.env.BC_SCALE_SWITCH_TRACE}-${w.name}-sample${i}.json` : null;
      if (sampleTrace) await w.tab.tracing.start({ path: sampleTrace, screenshots: false });
      const switched = await switchTo(w.tab, w.canvas, w.boxes);
      if (sampleTrace) {
        await w.tab.tracing.stop();
        (w.out.switchTraces ??= []).push({ sample: i, view: switched.view, mainThread: mainThreadOf(sampleTrace, Math.ceil(switched.all ?? 500) + 50) });
      }
      if (switched.all !== null) {
        w.out.switchFirst.push(switched.first);
        w.out.switchView.push(switched.view);
        w.out.switchAll.push(switched.all);
        w.css ??= await styleOf(w.tab);
        (w.shown ??= [])[i] = await cardsInView(w.tab);
      } else {
        w.out.pageErrors.push('the canvas drew ' + switched.drawn + ' of ' + w.boxes + ' boxes');
      }
      if (i % 2 === 0) {
        await sleep(300);
        await back(w);
        await withNetwork();
      }
      // The notes pool's first read alone, over the bridge's HTTP road: the
      // core's part of the switch's largest answer.
      const reading = performance.now();
      await w.invoke('db_subscribe_pool_changes', { input: { name: 'pool.canvasNote.byContext', contextId: w.canvas, shape: 'columns' } });
      w.out.notesCommand.push(performance.now() - reading);
      await sleep(300);
      step(`${w.name}: sample ${i + 1}: pan and zoom`);
      // A pan: one press on bare canvas, then moves one at a time.
      const spot = await bareSpot(w.tab);
      if (spot) {
        await w.tab.mouse.move(spot.x, spot.y);
        await w.tab.mouse.down();
        for (let s = 1; s <= 12; s += 1) {
          w.out.pan.push(await inputFrame(w.tab, 'pointermove', () => w.tab.mouse.move(spot.x + s * 4, spot.y + s * 3)));
        }
        await w.tab.mouse.up();
      }
      // BC_SCALE_TRACE=<file stem> keeps a Chromium trace of each zoom run.
      const trace = process.env.BC_SCALE_TRACE ? `${process.env.BC_SCALE_TRACE}-${w.name}-${i}.json` : null;
      if (trace) await w.tab.tracing.start({ path: trace });
      await zoomRun(w, i, phases, frameMs);
      if (trace) await w.tab.tracing.stop();
      await sleep(200);

      step(`${w.name}: sample ${i + 1}: files`);
      // Files on the canvas's context: its own folder.
      const files = await openFiles(w.tab, w.canvas);
      w.out.files.push(files.shown);
      w.out.filesWhole.push(files.whole);
      // The listing's command alone, over the bridge's HTTP road.
      const folder = (await w.invoke('get_context_folder', { contextId: w.canvas })).path;
      const listing = performance.now();
      const listed = await w.invoke('get_files_metadata', { folderPath: folder });
      w.out.filesCommand.push(performance.now() - listing);
      if ((listed?.files?.length ?? 0) < w.folderEntries) w.out.pageErrors.push('the listing held ' + listed?.files?.length + ' entries');
      const naming = performance.now();
      await w.invoke('list_folder_entries', { folderPath: folder });
      w.out.filesNamesCommand.push(performance.now() - naming);

      step(`${w.name}: sample ${i + 1}: search`);
      // A keystroke in the search page's box to its results drawn.
      await w.tab.evaluate(() => { window.location.hash = '#/search'; });
      await w.tab.waitForSelector('#search-box');
      // The recent searches the page asks for first are in before the key.
      await sleep(400);
      const last = String(1 + (i % 9));
      await w.tab.$eval('#search-box', (n) => { n.value = 'note '; n.focus(); });
      await w.tab.evaluate(() => {
        window.__bcProbe = new Promise((resolve) => {
          const results = document.querySelector('.results');
          let start = null;
          const key = () => { start = performance.now(); window.removeEventListener('keydown', key, true); };
          window.addEventListener('keydown', key, true);
          const seen = new MutationObserver(() => {
            if (start === null) return;
            seen.disconnect();
            window.__bcAfterFrame((t) => resolve(t - start));
          });
          seen.observe(results, { childList: true, subtree: true, characterData: true });
          setTimeout(() => resolve(null), 20000);
        });
      });
      await w.tab.keyboard.type(last);
      const ms = await w.tab.evaluate(() => window.__bcProbe);
      if (ms !== null) w.out.search.push(ms);
      // The same query's command alone, over the bridge's HTTP road.
      const started = performance.now();
      await w.invoke('db_query_global_search', { input: { query: 'note ' + last } });
      w.out.searchCommand.push(performance.now() - started);
      await back(w);
    }

    step(`floor: sample ${i + 1}: pan and zoom`);
    await floor.tab.bringToFront();
    await sleep(300);
    const spot = { x: 640, y: 400 };
    await floor.tab.mouse.move(spot.x, spot.y);
    await floor.tab.mouse.down();
    for (let s = 1; s <= 12; s += 1) {
      floor.pan.push(await inputFrame(floor.tab, 'pointermove', () => floor.tab.mouse.move(spot.x + s * 4, spot.y + s * 3)));
    }
    await floor.tab.mouse.up();
    await zoomRun(floor, i, phases, frameMs);
    await sleep(200);
  }

  // The zoom steps once more, split, in a pass of their own: clicks as
  // puppeteer sends them (a move onto the button, then the press and release)
  // after fixed pauses, on each canvas and the bare page in turn.
  const split = { floor: [], ...Object.fromEntries(spaces.map((w) => [w.name, []])) };
  for (let i = 0; i < settings.samples; i += 1) {
    step(`zoom split: sample ${i + 1}`);
    for (const w of spaces) {
      await w.tab.bringToFront();
      await switchTo(w.tab, w.canvas, w.boxes);
      await sleep(300);
      for (const button of ['#zoom-in', '#zoom-out']) {
        split[w.name].push(await splitClick(w.tab, button));
        await sleep(100);
      }
      await back(w);
    }
    await floor.tab.bringToFront();
    await sleep(300);
    for (const button of ['#zoom-in', '#zoom-out']) {
      split.floor.push(await splitClick(floor.tab, button));
      await sleep(100);
    }
  }
  await floor.tab.close();

  const switchFloor = { small: [], big: [], cards: { small: [], big: [] } };
  const bare = await browser.newPage();
  await bare.setViewport({ width: 1280, height: 800 });
  const drawBare = (view) => bare.evaluate((v) => new Promise((resolve) => {
    document.body.innerHTML = `<style>${v.css}</style><div class="canvas" style="width:${v.width}px;height:${v.height}px"><div class="canvas-layer"></div></div>`;
    const layer = document.querySelector('.canvas-layer');
    layer.setAttribute('style', v.layerStyle);
    const after = (done) => requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => done(performance.now());
      c.port2.postMessage(0);
    });
    // The style sheet applied and drawn first, then the cards in one task.
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
      const start = performance.now();
      layer.insertAdjacentHTML('beforeend', v.cards.join(''));
      requestAnimationFrame(() => after((t) => resolve(t - start)));
    }, 0)));
  }), view);
  await bare.bringToFront();
  for (let i = 0; i < settings.samples; i += 1) {
    step(`switch floor: sample ${i + 1}`);
    for (const w of spaces) {
      if (!w.shown?.[i]) continue;
      switchFloor[w.name].push(await drawBare({ css: w.css, ...w.shown[i] }));
      switchFloor.cards[w.name].push(w.shown[i].cards.length);
    }
  }
  await bare.close();

  // Where opening Files and switching to the canvas spend their time, once
  // more on each workspace after the measured samples (watching the socket
  // slows it): each call of the page with its answer's size and times from
  // the first call, and the longest task.
  const watched = async (tab, run) => {
    const cdp = await tab.createCDPSession();
    await cdp.send('Network.enable');
    // Times in ms from the first frame the page sends once the action starts
    // (the frames carry the browser's clock, in seconds).
    const calls = new Map();
    let first = null;
    const parse = (text) => { try { return JSON.parse(text); } catch { return null; } };
    cdp.on('Network.webSocketFrameSent', (e) => {
      const f = parse(e.response.payloadData);
      if (!f || typeof f.cmd !== 'string') return;
      if (first === null) first = e.timestamp;
      calls.set(f.id, { cmd: f.cmd, name: f.args?.input?.name, sentMs: (e.timestamp - first) * 1000 });
    });
    cdp.on('Network.webSocketFrameReceived', (e) => {
      const text = e.response.payloadData;
      const c = calls.get(Number((/^\{"id":(\d+)/.exec(text) || [])[1]));
      if (c && c.answeredMs === undefined && first !== null) { c.answeredMs = (e.timestamp - first) * 1000; c.bytes = text.length; }
    });
    await tab.evaluate(() => { window.__bcLongest = 0; });
    const total = await run();
    await sleep(1500);
    const longest = await tab.evaluate(() => window.__bcLongest);
    await cdp.detach();
    return { totalMs: total, longestTaskMs: longest, calls: [...calls.values()] };
  };
  const filesCalls = {};
  const switchCalls = {};
  for (const w of spaces) {
    await w.tab.bringToFront();
    // BC_SCALE_SWITCH_TRACE=<file stem> keeps a Chromium trace of each watched switch.
    const trace = process.env.BC_SCALE_SWITCH_TRACE ? `${process.env.BC_SCALE_SWITCH_TRACE}-${w.name}.json` : null;
    if (trace) await w.tab.tracing.start({ path: trace, screenshots: false });
    switchCalls[w.name] = await watched(w.tab, () => switchTo(w.tab, w.canvas, w.boxes));
    if (trace) await w.tab.tracing.stop();
    if (trace) switchCalls[w.name].mainThread = mainThreadOf(trace, Math.ceil(switchCalls[w.name].totalMs.all ?? 500) + 50);
    await sleep(300);
    // BC_SCALE_TRACE=<file stem> also keeps a Chromium trace of this opening of Files.
    const filesTrace = process.env.BC_SCALE_TRACE ? `${process.env.BC_SCALE_TRACE}-files-${w.name}.json` : null;
    filesCalls[w.name] = await watched(w.tab, async () => {
      if (filesTrace) await w.tab.tracing.start({ path: filesTrace });
      const ms = (await openFiles(w.tab, w.canvas)).shown;
      if (filesTrace) await sleep(1200);
      if (filesTrace) await w.tab.tracing.stop();
      return ms;
    });
    await back(w);
  }

  // The hostile sizes, on the workspace that has them.
  const hostile = {};
  for (const w of spaces.filter((s) => s.hostile)) {
    step('hostile sizes');
    await w.tab.bringToFront();
    await w.tab.evaluate(() => { window.__bcLongest = 0; });
    const opened = await switchTo(w.tab, w.hostile, w.hostileBoxes);
    hostile.groupOf5000 = { firstMs: opened.first, allMs: opened.all, longestTaskMs: await w.tab.evaluate(() => window.__bcLongest) };
    hostile.farItem = await w.tab.evaluate((id) => {
      const box = document.querySelector(`.box[data-id="${id}"]`);
      return box ? { left: box.style.left, top: box.style.top } : { drawn: false };
    }, w.hostileNote);
    // Each asked over the bridge's HTTP road, as a script would.
    const ask = async (cmd, args) => {
      const start = performance.now();
      try {
        const ok = await w.invoke(cmd, args);
        return { ms: performance.now() - start, ok: JSON.stringify(ok ?? null).slice(0, 200) };
      } catch (e) {
        return { ms: performance.now() - start, error: String(e && e.message ? e.message : e).slice(0, 300) };
      }
    };
    hostile.title4096 = await ask('db_execute_mutation', { input: { name: 'context.create', args: {
      id: randomUUID(), title: 'T'.repeat(4096), color: '#336699', description: '' } } });
    hostile.note1MiB = await ask('db_execute_mutation', { input: { name: 'canvasNote.update', args: {
      id: w.hostileNote, content: 'n'.repeat(1 << 20) } } });
    hostile.search10000 = await ask('db_query_global_search', { input: { query: 'q'.repeat(10000) } });
    // And typed into the search box: one paste of 10,000 characters.
    await w.tab.evaluate(() => { window.location.hash = '#/search'; });
    await w.tab.waitForSelector('#search-box');
    await w.tab.evaluate(() => { window.__bcLongest = 0; });
    hostile.searchBoxPaste = await w.tab.evaluate(() => new Promise((resolve) => {
      const box = document.getElementById('search-box');
      const start = performance.now();
      box.value = 'q'.repeat(10000);
      box.dispatchEvent(new Event('input', { bubbles: true }));
      const seen = new MutationObserver(() => {
        seen.disconnect();
        window.__bcAfterFrame((t) => resolve({ ms: t - start, kept: box.value.length }));
      });
      seen.observe(document.querySelector('.results'), { childList: true, subtree: true, characterData: true });
      setTimeout(() => resolve({ ms: null, kept: box.value.length }), 10000);
    }));
    hostile.searchBoxPaste.longestTaskMs = await w.tab.evaluate(() => window.__bcLongest);
    await back(w);
  }

  // The core's memory with every page still open, the big canvas shown.
  for (const w of spaces) {
    await w.tab.bringToFront();
    await switchTo(w.tab, w.canvas, w.boxes);
    await sleep(1500);
    w.out.core = rss(w.pid);
  }
  verdict = { ...Object.fromEntries(spaces.map((w) => [w.name, w.out])), floor: { pan: floor.pan, ...floor.out }, zoomFrameMs: frameMs, zoomSplit: split, switchFloor, hostile, filesCalls, switchCalls };
} catch (e) {
  verdict = { error: String(e && e.stack ? e.stack : e) };
} finally {
  clearTimeout(guard);
  await chromium?.close();
}
console.log(JSON.stringify(verdict));
process.exit(verdict.error ? 1 : 0);
