// The main window: a hash router over the views, the connection banner, the
// exit hand-shake and the page's error reporting.
import { errorText, mirrorPool } from './lib/pool.mjs';
import { readGeometry } from './lib/geometry.mjs';
import { el } from './lib/dom.mjs';
import { mountContexts } from './views/contexts.mjs';
import { mountCanvas } from './views/canvas.mjs';
import { mountSearch } from './views/search.mjs';
import { mountFiles } from './views/files.mjs';
import { mountWebApp } from './views/webapp.mjs';
import { mountStatus } from './views/status.mjs';
import { installExit } from './views/exit.mjs';

const bridge = window.__BRINDLECOURT__;
const root = document.getElementById('view');
const banner = document.getElementById('offline');

// Page errors go to the process log; a failing log call must not loop.
function logError(message, location) {
  if (!bridge) return;
  bridge.invoke('plugin:log|log', { level: 5, message: String(message).slice(0, 4000), location: location ?? null })
    .catch(() => {});
}
window.addEventListener('error', (e) => logError(e.message, e.filename ? e.filename + ':' + e.lineno : null));
window.addEventListener('unhandledrejection', (e) => logError('unhandled rejection: ' + errorText(e.reason), null));

const flushers = new Set();
const shared = {
  bridge,
  geometry: null,
  appState: null,
  logError,
  // Views register what must be written before the application exits.
  onFlush(fn) {
    flushers.add(fn);
    return () => flushers.delete(fn);
  },
  async flushAll() {
    const results = await Promise.all(Array.from(flushers).map((fn) => Promise.resolve().then(fn).then(
      (ok) => ok !== false,
      (error) => {
        logError('flush failed: ' + errorText(error), null);
        return false;
      })));
    return results.every(Boolean);
  },
  activeContextId() {
    const row = shared.appState && shared.appState.rows()[0];
    return (row && row.active_context_id) || null;
  },
};
window.__BRINDLECOURT_VIEW__ = { flushers: () => flushers.size };

const routes = [
  [/^#\/canvas\/([0-9a-fA-F-]{1,64})$/, (m) => mountCanvas(root, shared, m[1])],
  [/^#\/files\/([0-9a-fA-F-]{1,64})$/, (m) => mountFiles(root, shared, m[1])],
  [/^#\/app\/([0-9a-fA-F-]{1,64})\/([0-9a-fA-F-]{1,64})$/, (m) => mountWebApp(root, shared, m[1], m[2])],
  [/^#\/search(?:\/([0-9a-fA-F-]{1,64}))?$/, (m) => mountSearch(root, shared, m[1] || null)],
  [/^#\/status$/, () => mountStatus(root, shared)],
  [/^(#\/?)?$/, () => mountContexts(root, shared)],
];

let current = null;
let readySent = false;
function route() {
  if (current) {
    try {
      current.unmount();
    } catch (error) {
      logError('unmount failed: ' + errorText(error), null);
    }
    current = null;
  }
  root.replaceChildren();
  const hash = window.location.hash;
  for (const [pattern, mount] of routes) {
    const m = pattern.exec(hash);
    if (m) {
      current = mount(m);
      break;
    }
  }
  if (!current) {
    root.append(el('p', { class: 'error', text: 'There is no such page.' }));
    current = { unmount() {} };
  }
  for (const link of document.querySelectorAll('nav a')) {
    link.toggleAttribute('aria-current', link.getAttribute('href') === hash || (hash === '' && link.getAttribute('href') === '#/'));
  }
  if (!readySent) {
    readySent = true;
    // Once the first view has drawn.
    requestAnimationFrame(() => setTimeout(() => {
      bridge.invoke('frontend_ready', { startupSucceeded: true }).catch((e) => logError('frontend_ready: ' + errorText(e), null));
    }, 0));
  }
}

async function start() {
  if (!bridge) {
    root.append(el('p', { class: 'error', text: 'This page has no bridge to the application.' }));
    return;
  }
  bridge.connection((open) => {
    banner.hidden = open;
  });
  if (!bridge.connected()) setTimeout(() => { banner.hidden = bridge.connected(); }, 1000);
  try {
    const response = await fetch('canvas_geometry.json');
    shared.geometry = readGeometry(await response.json());
  } catch (error) {
    logError('canvas geometry: ' + errorText(error), 'canvas_geometry.json');
  }
  shared.appState = mirrorPool(bridge, { name: 'pool.appState' }, () => {
    window.dispatchEvent(new CustomEvent('brindlecourt-app-state'));
  });
  installExit(document.getElementById('exit-dialog'), document.getElementById('quit'), shared);
  window.addEventListener('hashchange', route);
  route();
}

start();
