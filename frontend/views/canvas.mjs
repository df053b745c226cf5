// A context's canvas: its apps, notes and files as boxes where the geometry
// puts them. Notes and apps move by dragging (one rect update on drop);
// notes are edited in place, their writes debounced and flushed on blur and
// before the application exits.
import { errorText, mirrorPool } from '../lib/pool.mjs';
import { boxOf, positionOf } from '../lib/geometry.mjs';
import { pendingWrites } from '../lib/debounce.mjs';
import { el, errorSlot } from '../lib/dom.mjs';

const NOTE_DELAY_MS = 400;
const NOTE_MAX = 100000;

export function mountCanvas(root, shared, contextId) {
  const { bridge, geometry } = shared;
  const canvas = el('div', { class: 'canvas', 'data-view': 'canvas', 'data-context-id': contextId });
  const actionError = errorSlot('canvas');
  const usageError = errorSlot('usage');
  const nodes = new Map(); // "kind:id" -> { node, ... }
  const noteErrors = new Map();
  let usage = new Map();
  let dragging = null;

  const mutate = (name, args) => bridge.invoke('db_execute_mutation', { input: { name, args } });

  const notes = pendingWrites((id, content) => mutate('canvasNote.update', { id, content }).then(
    () => noteErrors.get(id)?.clear(),
    (e) => {
      noteErrors.get(id)?.show(errorText(e));
      throw e;
    }), NOTE_DELAY_MS);
  const stopFlush = shared.onFlush(async () => (await notes.flushAll()).length === 0);

  const size = () => ({ width: canvas.clientWidth || 1, height: canvas.clientHeight || 1 });
  const stage = () => stagePool.rows()[0] || null;

  function place(node, kind, row, area, st) {
    const b = boxOf(geometry, kind, row, area, st);
    node.style.left = b.left + 'px';
    node.style.top = b.top + 'px';
    node.style.width = b.width + 'px';
    node.style.height = b.height + 'px';
  }

  function startDrag(event, node, kind, row) {
    if (event.button !== 0) return;
    event.preventDefault();
    // The laid-out position, unrounded, so a drop moves by exactly the pointer's offset.
    const start = { x: event.clientX, y: event.clientY, left: parseFloat(node.style.left) || 0, top: parseFloat(node.style.top) || 0 };
    dragging = { node, id: row.id };
    node.setPointerCapture?.(event.pointerId);
    const move = (e) => {
      node.style.left = start.left + e.clientX - start.x + 'px';
      node.style.top = start.top + e.clientY - start.y + 'px';
    };
    const up = (e) => {
      node.removeEventListener('pointermove', move);
      node.removeEventListener('pointerup', up);
      node.removeEventListener('pointercancel', up);
      dragging = null;
      if (e.type === 'pointercancel') return draw();
      const moved = e.clientX !== start.x || e.clientY !== start.y;
      if (!moved) return;
      const p = positionOf(start.left + e.clientX - start.x, start.top + e.clientY - start.y, size(), stage());
      actionError.clear();
      mutate(kind === 'app' ? 'canvasApp.updateRect' : 'canvasNote.updateRect', { id: row.id, ...p })
        .catch((err) => {
          actionError.show(errorText(err));
          draw();
        });
    };
    node.addEventListener('pointermove', move);
    node.addEventListener('pointerup', up);
    node.addEventListener('pointercancel', up);
  }

  function appNode(row) {
    const title = el('span', { class: 'name' });
    const link = el('a', { class: 'open', href: '#/app/' + contextId + '/' + row.id, text: 'Open' });
    const url = el('span', { class: 'url' });
    const mark = el('span', { class: 'usage' });
    const handle = el('div', { class: 'handle' }, [title]);
    const node = el('div', { class: 'box app', 'data-kind': 'app', 'data-id': row.id }, [handle, url, mark, link]);
    handle.addEventListener('pointerdown', (e) => startDrag(e, node, 'app', entry.row));
    const entry = { node, row, update(r) {
      entry.row = r;
      title.textContent = r.name ?? '';
      url.textContent = r.url ?? '';
      const u = usage.get(r.id);
      mark.textContent = u ? 'calls: ' + u.callCount + (u.isStale ? ' · stale' : '') : '';
      node.classList.toggle('stale', Boolean(u && u.isStale));
    } };
    return entry;
  }

  function noteNode(row) {
    const text = el('textarea', { class: 'content', maxlength: NOTE_MAX, 'aria-label': 'Note' });
    const handle = el('div', { class: 'handle', text: 'Note' });
    const errors = errorSlot('canvasNote.update');
    noteErrors.set(row.id, errors);
    const node = el('div', { class: 'box note', 'data-kind': 'note', 'data-id': row.id }, [handle, text, errors.node]);
    handle.addEventListener('pointerdown', (e) => startDrag(e, node, 'note', entry.row));
    text.addEventListener('input', () => notes.write(row.id, text.value));
    text.addEventListener('blur', () => { notes.flush(row.id); });
    const entry = { node, row, update(r) {
      entry.row = r;
      // The text being typed wins over the echo of an older write.
      if (document.activeElement !== text && !notes.has(r.id)) text.value = r.content ?? '';
      if (r.color && /^#[0-9a-fA-F]{6}$/.test(r.color)) node.style.background = r.color;
    } };
    return entry;
  }

  function fileNode(row) {
    const name = el('span', { class: 'name' });
    const path = el('span', { class: 'path' });
    const node = el('div', { class: 'box file', 'data-kind': 'file', 'data-id': row.id }, [name, path]);
    const entry = { node, row, update(r) {
      entry.row = r;
      name.textContent = (r.is_directory ? '📁 ' : '') + (r.name ?? '');
      path.textContent = r.file_path ?? '';
    } };
    return entry;
  }

  function draw() {
    if (!geometry) {
      actionError.show('The canvas geometry could not be read.');
      return;
    }
    const seen = new Set();
    // Read the layout once: reading it between style writes would lay out per box.
    const area = size();
    const st = stage();
    const kinds = [['app', appPool, appNode], ['note', notePool, noteNode], ['file', filePool, fileNode]];
    for (const [kind, pool, make] of kinds) {
      for (const row of pool.rows()) {
        if (kind === 'app' && row.visible_on_canvas === false) continue;
        const key = kind + ':' + row.id;
        seen.add(key);
        let entry = nodes.get(key);
        if (!entry) {
          entry = make(row);
          nodes.set(key, entry);
          canvas.append(entry.node);
        }
        entry.update(row);
        if (!dragging || dragging.id !== row.id) place(entry.node, kind, row, area, st);
      }
    }
    for (const [key, entry] of nodes) {
      if (!seen.has(key)) {
        entry.node.remove();
        nodes.delete(key);
        if (key.startsWith('note:')) noteErrors.delete(key.slice(5));
      }
    }
    const failed = [appPool, notePool, filePool, stagePool].map((p) => p.error()).filter(Boolean);
    if (failed.length) actionError.show(failed[0]);
  }

  function askUsage() {
    bridge.invoke('db_query_canvas_app_usage_stats', { contextId }).then(
      (reply) => {
        usageError.clear();
        usage = new Map(((reply && reply.apps) || []).map((a) => [a.appId, a]));
        draw();
      },
      (e) => usageError.show(errorText(e)));
  }

  const appPool = mirrorPool(bridge, { name: 'pool.canvasApp.byContext', contextId }, draw);
  const notePool = mirrorPool(bridge, { name: 'pool.canvasNote.byContext', contextId }, draw);
  const filePool = mirrorPool(bridge, { name: 'pool.canvasFile.byContext', contextId }, draw);
  const stagePool = mirrorPool(bridge, { name: 'pool.stage.byContext', contextId }, draw);
  const stopUsage = bridge.listen('canvas-app-usage-stats-invalidated-event', (event) => {
    const id = event && event.payload && event.payload.contextId;
    if (typeof id === 'string' && id.toLowerCase() === contextId.toLowerCase()) askUsage();
  });
  askUsage();

  const newNote = el('button', { type: 'button', id: 'new-note', text: 'New note' });
  newNote.addEventListener('click', () => {
    actionError.clear();
    const n = notePool.rows().length;
    mutate('canvasNote.create', {
      id: crypto.randomUUID(), contextId, positionX: 0.05 + (n % 10) * 0.02, positionY: 0.05 + (n % 10) * 0.03, content: '',
    }).catch((e) => actionError.show(errorText(e)));
  });
  const onResize = () => draw();
  window.addEventListener('resize', onResize);

  root.append(el('section', {}, [
    el('h2', { text: 'Canvas' }),
    el('p', {}, [newNote, ' ', el('a', { href: '#/files/' + contextId, text: 'Files' }), ' ',
      el('a', { href: '#/search/' + contextId, text: 'Search here' })]),
    actionError.node, usageError.node, canvas,
  ]));
  draw();

  return {
    unmount() {
      // Pending note text is written before the view goes.
      notes.flushAll();
      stopFlush();
      stopUsage();
      window.removeEventListener('resize', onResize);
      for (const p of [appPool, notePool, filePool, stagePool]) p.close();
    },
  };
}
