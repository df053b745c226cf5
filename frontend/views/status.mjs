// What the application says about itself: locale, log level, the database
// and the performance overlay flag.
import { errorText } from '../lib/pool.mjs';
import { el } from '../lib/dom.mjs';

export function mountStatus(root, shared) {
  const { bridge } = shared;
  const rows = new Map();
  let gone = false;
  const list = el('dl', { 'data-view': 'status' });
  for (const [key, label] of [['locale', 'Locale'], ['log-level', 'Log level'], ['db-status', 'Database'], ['db-probe', 'Database probe'], ['overlay', 'Performance overlay']]) {
    const dd = el('dd', { id: key, text: '…' });
    rows.set(key, dd);
    list.append(el('dt', { text: label }), dd);
  }
  const put = (key, value) => { if (!gone) rows.get(key).textContent = typeof value === 'string' ? value : JSON.stringify(value); };
  const ask = (key, command) => bridge.invoke(command, {}).then((v) => put(key, v), (e) => {
    put(key, 'error: ' + errorText(e));
    rows.get(key).classList.add('error');
  });
  put('log-level', String(window.__BRINDLECOURT_LOG_LEVEL__ ?? 'unknown'));
  ask('locale', 'get_app_locale');
  ask('db-status', 'get_db_embedded_status');
  ask('overlay', 'is_performance_overlay_enabled');
  put('db-probe', 'not run');
  const probe = el('button', { type: 'button', id: 'db-probe-run', text: 'Probe the database', onclick: () => {
    put('db-probe', 'running…');
    ask('db-probe', 'probe_db_embedded').then(() => ask('db-status', 'get_db_embedded_status'));
  } });
  root.append(el('section', {}, [el('h2', { text: 'Status' }), list, probe]));
  return { unmount() { gone = true; } };
}
