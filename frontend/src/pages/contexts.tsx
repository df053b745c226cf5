// The sidebar: the contexts in the pool's order (last visit first), the
// active one marked, each with the previews of its most recently activated
// apps; made, renamed, recoloured, archived and deleted here. The home page
// beside it: the active context's canvas, or the first steps.
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { mutations, pools } from '../commands';
import { activeContextId, bridge, contextRows, contextsState, contextsVersion, newId, useBridgeEvent, useGone } from '../shared';
import { Canvas } from './canvas';
import { ErrorSlot } from './error_slot';
import { activate } from '../lib/active_context';
import { removeContext, removalWords, type RemovalState } from '../lib/context_removal';
import { markedContextId } from '../lib/sidebar';
import { RowHeights, rowTops, slices, visibleRange } from '../lib/windowed';
import { ConsentQuestion } from './consent';
import { Tutorial } from './tutorial';
import { core, db, sendCall } from '../lib/core';

const PREVIEW_LIMIT = 4;
// The database queue is bounded: previews are asked a few at a time.
const PREVIEWS_IN_FLIGHT = 4;
// A row's height before any is measured (title and previews), and the rows
// drawn beyond the view either side, so Tab and the arrows find the next one.
const ROW_GUESS = 40;
const OVERSCAN = 6;

interface PreviewApp {
  appId: string;
  icon?: string | null;
}
type Preview = { apps: PreviewApp[] } | { error: string };

// The pool's order: last_visit_at descending, never-visited first (as the
// database sorts nulls in a descending order).
export function poolOrder<T extends Record<string, unknown>>(rows: T[]): T[] {
  return rows.slice().sort((a, b) => {
    const x = (a.last_visit_at ?? null) as string | null;
    const y = (b.last_visit_at ?? null) as string | null;
    if (x === y) return 0;
    if (x === null) return -1;
    if (y === null) return 1;
    return x < y ? 1 : -1;
  });
}

// Asks each context's previews once (again after its apps change), a few
// requests at a time.
function usePreviews() {
  const [, redraw] = useState(0);
  const gone = useGone();
  const state = useRef({ previews: new Map<string, Preview>(), asked: new Set<string>(), waiting: [] as string[], inFlight: 0 });
  const s = state.current;

  function pump() {
    while (!gone.current && s.inFlight < PREVIEWS_IN_FLIGHT && s.waiting.length > 0) {
      const id = s.waiting.shift() as string;
      s.inFlight += 1;
      core
        .appPreviews(id, PREVIEW_LIMIT)
        .then(
          (reply) => {
            s.previews.set(id, { apps: (reply && reply.previewApps) || [] });
          },
          (e) => {
            s.previews.set(id, { error: errorText(e) });
          },
        )
        .then(() => {
          s.inFlight -= 1;
          if (!gone.current) redraw((n) => n + 1);
          pump();
        });
    }
  }

  useBridgeEvent('db-pool-changes-event', (event) => {
    const sets = event.payload?.sets ?? [];
    let changed = false;
    for (const set of sets) {
      if (set && set.name === pools.canvasApp && typeof set.contextId === 'string') {
        s.asked.delete(set.contextId);
        changed = true;
      }
    }
    if (changed) redraw((n) => n + 1);
  });

  return {
    get: (id: string) => s.previews.get(id),
    ask(ids: string[]) {
      for (const id of ids) {
        if (s.asked.has(id)) continue;
        s.asked.add(id);
        s.waiting.push(id);
      }
      pump();
    },
  };
}

// A stored icon that is a letter or two (or an emoji) is shown as it is;
// anything else (none, an address, a file name) shows the globe that stands
// for a site without an icon of its own.
function iconText(icon: string | null | undefined): string | null {
  const chars = Array.from(icon ?? '');
  return chars.length > 0 && chars.length <= 2 && !/[./:]/.test(icon as string) ? chars.join('') : null;
}

const GLOBE = (
  <svg class="globe" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" focusable="false">
    <circle cx="8" cy="8" r="6.5" />
    <ellipse cx="8" cy="8" rx="2.8" ry="6.5" />
    <path d="M1.5 8h13M2.6 4.6h10.8M2.6 11.4h10.8" />
  </svg>
);

function Previews({ preview }: { preview: Preview | undefined }) {
  if (!preview) return <span class="previews" />;
  if ('error' in preview) {
    return (
      <span class="previews">
        <span class="error" role="alert" data-error="previews">
          {preview.error}
        </span>
      </span>
    );
  }
  return (
    <span class="previews">
      {preview.apps.map((app) => {
        const text = iconText(app.icon);
        return (
          <span class="preview" data-app-id={app.appId} title={text ?? 'Web app'}>
            {text ?? GLOBE}
          </span>
        );
      })}
    </span>
  );
}

// The colours a context can take, by the names people see.
export const PALETTE: [string, string][] = [
  ['#6C8EBF', 'Blue'],
  ['#4E9A6A', 'Green'],
  ['#C9A227', 'Yellow'],
  ['#D9822B', 'Orange'],
  ['#C0504D', 'Red'],
  ['#9B6BB3', 'Purple'],
  ['#4A9FA5', 'Teal'],
  ['#7F7F86', 'Grey'],
];

const isColor = (c: unknown) => typeof c === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(c);
const same = (a: string | null, b: string) => a !== null && a.toLowerCase() === b.toLowerCase();

function ContextEditor({ row, onDelete, onClose }: { row: Row; onDelete: () => void; onClose: () => void }) {
  const id = row.id as string;
  const title = useRef<HTMLInputElement>(null);
  const [error, setError] = useState<string | null>(null);
  const gone = useGone();
  const run = (c: ReturnType<typeof mutations.contextUpdate>) => {
    setError(null);
    return sendCall(c).then(
      () => true,
      (e) => {
        if (!gone.current) setError(errorText(e));
        return false;
      },
    );
  };
  const rename = (e: Event) => {
    e.preventDefault();
    const value = (title.current as HTMLInputElement).value;
    run(mutations.contextUpdate(id, { title: value })).then((ok) => {
      if (ok) onClose();
    });
  };
  useLayoutEffect(() => {
    title.current?.focus();
  }, []);
  return (
    <div class="context-edit">
      <form class="rename" onSubmit={rename}>
        {/* Not bound to the row: a redraw (a scroll of the list, a preview come in) keeps what is typed. */}
        <input type="text" class="rename-title" aria-label="Title" maxLength={200} defaultValue={String(row.title ?? '')} ref={title} />
        <button type="submit" class="rename-save">
          Rename
        </button>
      </form>
      <div class="palette" role="group" aria-label="Colour">
        {PALETTE.map(([color, name]) => (
          <button
            type="button"
            class="swatch-choice"
            data-color={color}
            aria-label={name}
            title={name}
            aria-pressed={typeof row.color === 'string' && row.color.toLowerCase() === color.toLowerCase()}
            style={{ background: color }}
            onClick={() => run(mutations.contextUpdate(id, { color }))}
          />
        ))}
      </div>
      <p class="context-actions">
        <button
          type="button"
          class="archive"
          onClick={() => run(row.archived ? mutations.contextUnarchive(id) : mutations.contextArchive(id))}
        >
          {row.archived ? 'Restore from archive' : 'Archive'}
        </button>
        <button type="button" class="delete danger" onClick={onDelete}>
          Delete…
        </button>
      </p>
      <ErrorSlot name="context.edit" text={error} />
    </div>
  );
}

function scrollParent(node: HTMLElement): HTMLElement | null {
  for (let n = node.parentElement; n; n = n.parentElement) {
    const overflow = getComputedStyle(n).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return n;
  }
  return null;
}

type Previewer = ReturnType<typeof usePreviews>;

interface RowWatch {
  // Measures the rows not seen before; whether a height changed.
  measureNew(list: HTMLElement): boolean;
  stop(): void;
}

// Keeps `heights` true for the list's rows: each new row is read once, then
// a resize observer reports its changes (a rename, previews come in, another
// font) and `changed` draws the list again.
function rowWatch(heights: RowHeights, changed: () => void): RowWatch {
  const measured = new WeakSet<Element>();
  let next: Element[] = [];
  let frame = 0;
  const observer = new ResizeObserver((entries) => {
    let moved = false;
    for (const entry of entries) {
      const node = entry.target as HTMLElement;
      // A row taken out of the list has no height of its own to keep.
      if (!node.isConnected) {
        observer.unobserve(node);
        continue;
      }
      const id = node.dataset.contextId;
      const box = entry.borderBoxSize?.[0];
      const height = box ? box.blockSize : node.getBoundingClientRect().height;
      // A row of a list hidden for a moment has no height to learn from.
      if (id && height > 0 && heights.set(id, height)) moved = true;
    }
    if (moved) changed();
  });
  const observeNext = () => {
    frame = 0;
    for (const node of next) if (node.isConnected) observer.observe(node);
    next = [];
  };
  return {
    measureNew(list) {
      let moved = false;
      for (const node of Array.from(list.children)) {
        const id = (node as HTMLElement).dataset.contextId;
        if (!id || measured.has(node)) continue;
        measured.add(node);
        if (heights.set(id, node.getBoundingClientRect().height)) moved = true;
        next.push(node);
      }
      if (next.length > 0 && frame === 0) frame = requestAnimationFrame(observeNext);
      return moved;
    },
    stop() {
      observer.disconnect();
      cancelAnimationFrame(frame);
    },
  };
}

// The contexts, drawn only where they can be seen: a year's thousand of them
// would otherwise cost every start and every change. The row that holds the
// focus and the one being edited stay drawn wherever the list is scrolled.
function ContextList({
  rows,
  marked,
  editing,
  previews,
  onChoose,
  onEdit,
  onDelete,
}: {
  rows: Row[];
  marked: string | null;
  editing: string | null;
  previews: Previewer;
  onChoose: (id: string) => void;
  onEdit: (id: string | null) => void;
  onDelete: (row: Row) => void;
}) {
  const list = useRef<HTMLOListElement>(null);
  const heights = useRef(new RowHeights(ROW_GUESS)).current;
  const [view, setView] = useState({ top: 0, height: window.innerHeight, ready: false });
  const [, remeasured] = useState(0);
  const [focused, setFocused] = useState<string | null>(null);
  const focusNext = useRef<string | null>(null);

  const ids = rows.map((r) => r.id as string);
  const indexOf = (id: string | null) => (id === null ? -1 : ids.findIndex((x) => same(id, x)));
  const tops = rowTops(ids.map((id) => heights.get(id)));
  const range = visibleRange(tops, view.top, view.height, OVERSCAN);
  const drawn = slices(tops, range, [indexOf(focused), indexOf(editing)]);

  // Where the scroller shows the list, read once a frame while it scrolls.
  useLayoutEffect(() => {
    const ol = list.current as HTMLOListElement;
    const scroller = scrollParent(ol);
    let frame = 0;
    const read = () => {
      frame = 0;
      const height = scroller ? scroller.clientHeight : window.innerHeight;
      const top = (scroller ? scroller.getBoundingClientRect().top + scroller.clientTop : 0) - ol.getBoundingClientRect().top;
      setView((v) => (v.ready && Math.abs(v.top - top) < 1 && v.height === height ? v : { top, height, ready: true }));
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    read();
    const target: EventTarget = scroller ?? window;
    target.addEventListener('scroll', soon, { passive: true });
    window.addEventListener('resize', soon);
    return () => {
      target.removeEventListener('scroll', soon);
      window.removeEventListener('resize', soon);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  // The drawn rows' real heights: a row is measured once, when it is first
  // drawn, and watched from the next frame on, so a render that draws no new
  // row reads no layout (on a big canvas a forced layout of the page costs
  // more than the sidebar's whole render). Observed at once, a row drawn from
  // an observer's report would be reported in that same round, a loop the
  // browser refuses. A change of height draws again with the new ones.
  const sizes = useRef<RowWatch | null>(null);
  useLayoutEffect(() => {
    const watch = rowWatch(heights, () => remeasured((n) => n + 1));
    sizes.current = watch;
    return () => watch.stop();
  }, []);
  useLayoutEffect(() => {
    const watch = sizes.current as RowWatch;
    if (watch.measureNew(list.current as HTMLOListElement)) remeasured((n) => n + 1);
    if (heights.size() > ids.length * 2) heights.keepOnly(ids);
    const shown: string[] = [];
    for (const s of drawn) if ('row' in s) shown.push(ids[s.row]);
    previews.ask(shown);
    const next = focusNext.current;
    if (next !== null) {
      focusNext.current = null;
      const link = (list.current as HTMLOListElement).querySelector<HTMLElement>(`li[data-context-id="${CSS.escape(next)}"] a.title`);
      link?.focus();
      link?.scrollIntoView({ block: 'nearest' });
    }
  });

  // Up and Down move between the titles, Home and End to the first and last.
  const onKeyDown = (e: KeyboardEvent) => {
    const from = (e.target as HTMLElement).closest?.('a.title')?.closest<HTMLElement>('li[data-context-id]');
    if (!from || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const at = indexOf(from.dataset.contextId ?? null);
    const to =
      e.key === 'ArrowDown' ? at + 1 : e.key === 'ArrowUp' ? at - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? ids.length - 1 : null;
    if (to === null || at < 0) return;
    e.preventDefault();
    const id = ids[Math.max(0, Math.min(ids.length - 1, to))];
    focusNext.current = id;
    setFocused(id);
  };
  const onFocusIn = (e: FocusEvent) => {
    const row = (e.target as HTMLElement).closest?.<HTMLElement>('li[data-context-id]');
    if (row) setFocused(row.dataset.contextId ?? null);
  };
  const onFocusOut = (e: FocusEvent) => {
    const to = e.relatedTarget as Node | null;
    if (!to || !(list.current as HTMLOListElement).contains(to)) setFocused(null);
  };

  return (
    <ol
      class="contexts"
      ref={list}
      data-total={ids.length}
      data-ready={view.ready ? 'true' : undefined}
      onKeyDown={onKeyDown}
      onFocusIn={onFocusIn}
      onFocusOut={onFocusOut}
    >
      {drawn.map((s, k) => {
        if ('gap' in s) return <li key={'gap' + k} class="context-gap" aria-hidden="true" style={{ height: s.gap + 'px' }} />;
        const row = rows[s.row];
        const id = row.id as string;
        const mine = same(marked, id);
        const open = same(editing, id);
        return (
          <li
            key={id}
            data-context-id={id}
            aria-setsize={ids.length}
            aria-posinset={s.row + 1}
            class={'context' + (mine ? ' active' : '') + (row.archived ? ' archived' : '')}
          >
            <div class="context-row">
              <span class="swatch" style={{ background: isColor(row.color) ? (row.color as string) : 'transparent' }} />
              <a class="title" href={'#/canvas/' + id} aria-current={mine ? 'true' : undefined} onClick={() => onChoose(id)}>
                {String(row.title ?? '')}
              </a>
              {row.archived ? <span class="badge">archived</span> : null}
              <button
                type="button"
                class="context-menu"
                aria-expanded={open}
                aria-label="Change this context"
                title="Rename, recolour, archive or delete"
                onClick={() => onEdit(open ? null : id)}
              >
                ⋯
              </button>
            </div>
            <p class="description">{String(row.description ?? '')}</p>
            <Previews preview={previews.get(id)} />
            {open ? <ContextEditor row={row} onDelete={() => onDelete(row)} onClose={() => onEdit(null)} /> : null}
          </li>
        );
      })}
    </ol>
  );
}

export function Sidebar({ at }: { at: string }) {
  const previews = usePreviews();
  const titleBox = useRef<HTMLInputElement>(null);
  const confirm = useRef<HTMLDialogElement>(null);
  const [createError, setCreateError] = useState<string | null>(null);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Row | null>(null);
  const [removal, setRemoval] = useState<RemovalState | null>(null);
  const active = activeContextId();
  const marked = markedContextId(at, active);
  // Sorted once per change of the list, not at every preview that comes in.
  const version = contextsVersion.value;
  const rows = useMemo(() => poolOrder(contextRows()), [version]);
  const state = contextsState();

  // A context made here is the one the person means to work in: it becomes
  // the active one and its canvas opens.
  const create = (e: Event) => {
    e.preventDefault();
    setCreateError(null);
    const input = titleBox.current as HTMLInputElement;
    const color = PALETTE[rows.length % PALETTE.length][0];
    const id = newId();
    db.contextCreate({ id, title: input.value || 'New context', color, description: '' })
      .then(() => {
        input.value = '';
        return activate(id);
      })
      .then(
        () => {
          window.location.hash = '#/canvas/' + id;
        },
        (err) => setCreateError(errorText(err)),
      );
  };

  const choose = (id: string) => {
    setSwitchError(null);
    activate(id).catch((err) => setSwitchError(errorText(err)));
  };

  const askDelete = (row: Row) => {
    setRemoval(null);
    setDeleting(row);
    confirm.current?.showModal();
  };
  const busy = removal?.step === 'fileSync' || removal?.step === 'removing';
  const remove = () => {
    const row = deleting;
    if (!row || busy) return;
    const id = row.id as string;
    removeContext(bridge, id, setRemoval).then((removed) => {
      if (!removed) return;
      confirm.current?.close();
      setDeleting(null);
      setEditing(null);
      if (at.toLowerCase().includes(id.toLowerCase())) window.location.hash = '#/';
    });
  };
  const removalText = removalWords(removal);

  return (
    <nav class="sidebar" aria-label="Contexts">
      <h2 class="sidebar-heading">Contexts</h2>
      <form class="new-context" onSubmit={create}>
        <input
          type="text"
          id="new-context-title"
          placeholder="New context's title"
          aria-label="New context's title"
          maxLength={200}
          ref={titleBox}
        />
        <button type="submit" id="new-context">
          New context
        </button>
      </form>
      <ErrorSlot name="context.create" text={createError} />
      <ErrorSlot name="context.switch" text={switchError} />
      <ErrorSlot name="pool.context" text={state.error} />
      <ContextList
        rows={rows}
        marked={marked}
        editing={editing}
        previews={previews}
        onChoose={choose}
        onEdit={setEditing}
        onDelete={askDelete}
      />
      <Tutorial />
      <ConsentQuestion />
      <dialog ref={confirm} id="delete-dialog" onClose={() => setDeleting(null)}>
        <p>Delete “{deleting ? String(deleting.title ?? '') : ''}” with everything on its canvas? This cannot be undone.</p>
        <p class="file-sync-state muted" role="status" data-state={removal?.step ?? 'none'} hidden={removal?.step !== 'fileSync'}>
          {removal?.step === 'fileSync' ? removalText : ''}
        </p>
        <ErrorSlot name="context.remove" text={removal?.step === 'failed' ? removalText : null} />
        <p class="dialog-buttons">
          <button type="button" id="delete-cancel" disabled={busy} onClick={() => confirm.current?.close()}>
            Keep it
          </button>
          <button type="button" id="delete-confirm" class="danger" disabled={busy} onClick={remove}>
            Delete
          </button>
        </p>
      </dialog>
    </nav>
  );
}

// The first page: the active context's canvas; on a first start a line on
// what a context is and a way to make one.
export function Home() {
  const rows = contextRows();
  const state = contextsState();
  const active = activeContextId();
  const [error, setError] = useState<string | null>(null);
  if (active && rows.some((r) => same(active, r.id as string))) return <Canvas key={active} contextId={active} />;
  if (state.loading && rows.length === 0)
    return (
      <section data-view="home">
        <p class="muted">Loading…</p>
      </section>
    );
  if (rows.length === 0) {
    const first = () => {
      setError(null);
      const id = newId();
      db.contextCreate({ id, title: 'My first context', color: PALETTE[0][0], description: '' })
        .then(() => activate(id))
        .then(
          () => {
            window.location.hash = '#/canvas/' + id;
          },
          (e) => setError(errorText(e)),
        );
    };
    return (
      <section data-view="home" class="empty-state">
        <h2>Welcome to Brindlecourt</h2>
        <p class="first-start">A context is a workspace for one project or topic: a canvas with its web apps, notes and files.</p>
        <button type="button" id="first-context" onClick={first}>
          Make your first context
        </button>
        <ErrorSlot name="first-context" text={error} />
      </section>
    );
  }
  return (
    <section data-view="home" class="empty-state">
      <h2>Choose a context</h2>
      <p>Pick a context on the left to open its canvas, or make a new one.</p>
    </section>
  );
}
