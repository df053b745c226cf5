// The contexts in the pool's order (last visit first), the active one marked,
// each with the previews of its most recently activated apps.
import { errorText, mirrorPool } from '../lib/pool.mjs';
import { el, errorSlot } from '../lib/dom.mjs';

const PREVIEW_LIMIT = 4;
// The database queue is bounded: previews are asked a few at a time.
const PREVIEWS_IN_FLIGHT = 4;

// The pool's order: last_visit_at descending, never-visited first (as the
// database sorts nulls in a descending order).
export function poolOrder(rows) {
  return rows.slice().sort((a, b) => {
    const x = a.last_visit_at ?? null;
    const y = b.last_visit_at ?? null;
    if (x === y) return 0;
    if (x === null) return -1;
    if (y === null) return 1;
    return x < y ? 1 : -1;
  });
}

export function mountContexts(root, shared) {
  const { bridge } = shared;
  const createError = errorSlot('context.create');
  const listError = errorSlot('pool.context');
  const list = el('ol', { class: 'contexts', 'data-view': 'contexts' });
  const previews = new Map(); // context id -> { apps } | { error }
  const asked = new Set();

  const title = el('input', { type: 'text', id: 'new-context-title', placeholder: 'Title', maxlength: 200 });
  const create = el('button', { type: 'button', id: 'new-context', text: 'New context' });
  create.addEventListener('click', () => {
    createError.clear();
    const input = {
      name: 'context.create',
      args: { id: crypto.randomUUID(), title: title.value || 'New context', color: '#6C8EBF', description: '' },
    };
    bridge.invoke('db_execute_mutation', { input }).then(() => { title.value = ''; }, (e) => createError.show(errorText(e)));
  });

  const waiting = [];
  let inFlight = 0;
  let gone = false;
  function pump() {
    while (!gone && inFlight < PREVIEWS_IN_FLIGHT && waiting.length > 0) {
      const id = waiting.shift();
      inFlight += 1;
      bridge.invoke('db_query_canvas_app_previews_by_context', { input: { contextId: id, limit: PREVIEW_LIMIT } }).then(
        (reply) => previews.set(id, { apps: (reply && reply.previewApps) || [] }),
        (e) => previews.set(id, { error: errorText(e) }),
      ).then(() => {
        inFlight -= 1;
        schedule();
        pump();
      });
    }
  }
  function askPreviews(id) {
    if (asked.has(id)) return;
    asked.add(id);
    waiting.push(id);
    pump();
  }

  // Many replies and events in a row draw once.
  let pendingDraw = false;
  function schedule() {
    if (pendingDraw || gone) return;
    pendingDraw = true;
    setTimeout(() => {
      pendingDraw = false;
      if (!gone) draw();
    }, 0);
  }

  function previewNodes(id) {
    const p = previews.get(id);
    if (!p) return [];
    if (p.error) return [el('span', { class: 'error', role: 'alert', 'data-error': 'previews', text: p.error })];
    return p.apps.map((app) =>
      el('span', { class: 'preview', 'data-app-id': app.appId, title: app.icon || '', text: app.icon ? app.icon.slice(0, 2) : '•' }));
  }

  function draw() {
    const active = shared.activeContextId();
    const rows = poolOrder(pool.rows());
    listError.clear();
    if (pool.error()) listError.show(pool.error());
    list.replaceChildren(...rows.map((row) => {
      askPreviews(row.id);
      return el('li', { 'data-context-id': row.id, class: row.id === active ? 'context active' : 'context' }, [
        el('span', { class: 'swatch', style: { background: /^#[0-9a-fA-F]{3,8}$/.test(row.color) ? row.color : 'transparent' } }),
        el('a', { class: 'title', href: '#/canvas/' + row.id, text: row.title ?? '' }),
        el('span', { class: 'color', text: row.color ?? '' }),
        row.id === active ? el('span', { class: 'badge', text: 'active' }) : null,
        row.archived ? el('span', { class: 'badge archived', text: 'archived' }) : null,
        el('p', { class: 'description', text: row.description ?? '' }),
        el('span', { class: 'previews' }, previewNodes(row.id)),
        el('a', { class: 'files-link', href: '#/files/' + row.id, text: 'Files' }),
        ' ',
        el('a', { class: 'search-link', href: '#/search/' + row.id, text: 'Search here' }),
      ]);
    }));
  }

  const pool = mirrorPool(bridge, { name: 'pool.context' }, schedule);
  const onState = () => schedule();
  window.addEventListener('brindlecourt-app-state', onState);
  // A change of a context's apps may change its previews.
  const stopApps = bridge.listen('db-pool-changes-event', (event) => {
    const sets = (event && event.payload && event.payload.sets) || [];
    for (const set of sets) {
      if (set && set.name === 'pool.canvasApp.byContext' && typeof set.contextId === 'string') {
        asked.delete(set.contextId);
        schedule();
      }
    }
  });

  root.append(el('section', {}, [el('h2', { text: 'Contexts' }), el('p', {}, [title, ' ', create]), createError.node, listError.node, list]));
  draw();
  return {
    unmount() {
      gone = true;
      pool.close();
      stopApps();
      window.removeEventListener('brindlecourt-app-state', onState);
    },
  };
}
