// What the main window's pages share: the bridge, the canvas geometry, the
// application state pool, the page's error log and what must be written
// before the application exits.
import { signal } from '@preact/signals';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { rawErrorText, mirrorPool, type Near, type Pool, type Row } from './bridge';
import { pools, type EventName, type PoolName, type TypedEvent } from './commands';
import { bridge, core, onEvent } from './lib/core';
import { frameBatch, type FrameBatch } from './lib/frame_batch';
import { readGeometry, type Geometry } from './lib/geometry';
import { TabMoves } from './lib/tab_moves';
import geometryDocument from '../canvas_geometry.json';

// The pages' bridge, for what reads it beside the calls (the pool mirrors).
export { bridge };

function loadGeometry(): Geometry | null {
  try {
    return readGeometry(geometryDocument);
  } catch (error) {
    logError('canvas geometry: ' + rawErrorText(error), 'canvas_geometry.json');
    return null;
  }
}

// Page errors go to the process log; a failing log call must not loop.
export function logError(message: unknown, location: string | null) {
  if (!bridge) return;
  core.log(5, String(message).slice(0, 4000), location ?? null).catch(() => {});
}

export const geometry: Geometry | null = bridge ? loadGeometry() : null;

// Every tab's rect goes through here (the exit stops them; main starts it).
export const tabMoves = new TabMoves(bridge);

// The application state's one row (the active context among others).
export const appState = signal<Row | null>(null);

export function startAppState() {
  mirrorPool(bridge, { name: pools.appState }, (pool) => {
    appState.value = pool.rows()[0] ?? null;
    reportActiveContext();
  });
}

// The browser keeps its own note of the active context (a page's menu offers
// "Ask AI" only while there is one): each change is reported to it.
let reportedContext: string | null = null;
function reportActiveContext() {
  const next = activeContextId();
  if (next === reportedContext) return;
  const previous = reportedContext;
  reportedContext = next;
  core.syncActiveContext(previous, next).catch(() => {
    if (reportedContext === next) reportedContext = previous;
  });
}

// The contexts, shared by the sidebar, the home page and the canvas's title.
export const contextsVersion = signal(0);
let contextsPool: Pool<Row> | null = null;

export function startContexts() {
  contextsPool = mirrorPool(bridge, { name: pools.context }, () => {
    contextsVersion.value += 1;
  });
}

export function contextRows(): Row[] {
  void contextsVersion.value;
  return contextsPool ? contextsPool.rows() : [];
}
export function contextsState(): { loading: boolean; error: string | null } {
  void contextsVersion.value;
  return { loading: !contextsPool || contextsPool.loading(), error: contextsPool ? contextsPool.error() : null };
}
// A context's row by its id in any case of its letters: found in the pool's
// map by the id as the core writes it, since every file card asks for its
// context's title and a year's thousand contexts made a scan of them a cost
// of each card.
export function contextRow(id: string): Row | null {
  void contextsVersion.value;
  if (!contextsPool) return null;
  const row = contextsPool.get(id) ?? contextsPool.get(id.toLowerCase());
  if (row) return row;
  const wanted = id.toLowerCase();
  return contextsPool.rows().find((r) => typeof r.id === 'string' && r.id.toLowerCase() === wanted) ?? null;
}
export function contextTitle(id: string): string | null {
  const row = contextRow(id);
  return row ? String(row.title ?? '') : null;
}

export function activeContextId(): string | null {
  const id = appState.value?.active_context_id;
  return typeof id === 'string' && id !== '' ? id : null;
}

// Views register what must be written before the application exits.
const flushers = new Set<() => unknown>();
export function onFlush(fn: () => unknown): () => void {
  flushers.add(fn);
  return () => {
    flushers.delete(fn);
  };
}
export function flusherCount() {
  return flushers.size;
}
export async function flushAll(): Promise<boolean> {
  const results = await Promise.all(
    Array.from(flushers).map((fn) =>
      Promise.resolve()
        .then(fn)
        .then(
          (ok) => ok !== false,
          (error) => {
            logError('flush failed: ' + rawErrorText(error), null);
            return false;
          },
        ),
    ),
  );
  return results.every(Boolean);
}

// A live pool for as long as the component is mounted; each change draws
// again, or calls `changed` instead (a view of many pools draws once a frame;
// `near` reads the cards of a part of a canvas first).
// Subscriptions end in layout effects: those are set up at the commit, so a
// view left before the next frame still lets go of them.
export function usePool<R = Row>(
  name: PoolName,
  contextId: string | null = null,
  changed?: () => void,
  near?: Near | Promise<Near | null> | null,
): Pool<R> {
  const [, redraw] = useState(0);
  const ref = useRef<Pool<R> | null>(null);
  if (ref.current === null) ref.current = mirrorPool<R>(bridge, { name, contextId, near }, changed ?? (() => redraw((n) => n + 1)));
  useLayoutEffect(() => () => ref.current?.close(), []);
  return ref.current;
}

// A redraw at most once a frame: the first request since the last frame
// draws at once, the others before the next frame are drawn by one render.
export function useFrameRedraw(): () => void {
  const [, redraw] = useState(0);
  const batch = useRef<FrameBatch | null>(null);
  if (batch.current === null) batch.current = frameBatch(() => redraw((n) => n + 1));
  useLayoutEffect(() => () => batch.current?.cancel(), []);
  return batch.current.schedule;
}

// Listens to a bridge event while the component is mounted; the newest
// callback is the one called.
export function useBridgeEvent<E extends EventName>(name: E, cb: (event: TypedEvent<E>) => void) {
  const latest = useRef(cb);
  latest.current = cb;
  useLayoutEffect(() => onEvent(name, (e) => latest.current(e)), [name]);
}

// A component's flag that it is gone, for replies that come after.
export function useGone() {
  const gone = useRef(false);
  useLayoutEffect(
    () => () => {
      gone.current = true;
    },
    [],
  );
  return gone;
}

export function newId(): string {
  return crypto.randomUUID();
}
