// The contexts in the pool's order (last visit first), the active one marked,
// each with the previews of its most recently activated apps.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { call, commands, events, mutations, pools } from '../commands';
import { activeContextId, bridge, newId, useBridgeEvent, useGone, usePool } from '../shared';
import { ErrorSlot } from './error_slot';

const PREVIEW_LIMIT = 4;
// The database queue is bounded: previews are asked a few at a time.
const PREVIEWS_IN_FLIGHT = 4;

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
      call<{ previewApps?: PreviewApp[] }>(bridge, commands.appPreviews(id, PREVIEW_LIMIT)).then(
        (reply) => { s.previews.set(id, { apps: (reply && reply.previewApps) || [] }); },
        (e) => { s.previews.set(id, { error: errorText(e) }); },
      ).then(() => {
        s.inFlight -= 1;
        if (!gone.current) redraw((n) => n + 1);
        pump();
      });
    }
  }

  useBridgeEvent(events.poolChanges, (event) => {
    const sets = ((event.payload as { sets?: unknown[] } | null)?.sets || []) as { name?: string; contextId?: unknown }[];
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

function Previews({ preview }: { preview: Preview | undefined }) {
  if (!preview) return <span class="previews" />;
  if ('error' in preview) {
    return <span class="previews"><span class="error" role="alert" data-error="previews">{preview.error}</span></span>;
  }
  return (
    <span class="previews">
      {preview.apps.map((app) => (
        <span class="preview" data-app-id={app.appId} title={app.icon || ''}>{app.icon ? app.icon.slice(0, 2) : '•'}</span>
      ))}
    </span>
  );
}

const isColor = (c: unknown) => typeof c === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(c);

export function Contexts() {
  const pool = usePool<Row>(pools.context);
  const previews = usePreviews();
  const titleBox = useRef<HTMLInputElement>(null);
  const [createError, setCreateError] = useState<string | null>(null);
  const active = activeContextId();
  const rows = poolOrder(pool.rows());

  useLayoutEffect(() => previews.ask(rows.map((r) => r.id as string)));

  const create = () => {
    setCreateError(null);
    const input = titleBox.current as HTMLInputElement;
    call(bridge, mutations.contextCreate({ id: newId(), title: input.value || 'New context', color: '#6C8EBF', description: '' }))
      .then(() => { input.value = ''; }, (e) => setCreateError(errorText(e)));
  };

  return (
    <section>
      <h2>Contexts</h2>
      <p>
        <input type="text" id="new-context-title" placeholder="Title" maxLength={200} ref={titleBox} />
        {' '}
        <button type="button" id="new-context" onClick={create}>New context</button>
      </p>
      <ErrorSlot name="context.create" text={createError} />
      <ErrorSlot name="pool.context" text={pool.error()} />
      <ol class="contexts" data-view="contexts">
        {rows.map((row) => {
          const id = row.id as string;
          const mine = id === active;
          return (
            <li key={id} data-context-id={id} class={mine ? 'context active' : 'context'}>
              <span class="swatch" style={{ background: isColor(row.color) ? (row.color as string) : 'transparent' }} />
              <a class="title" href={'#/canvas/' + id}>{String(row.title ?? '')}</a>
              <span class="color">{String(row.color ?? '')}</span>
              {mine ? <span class="badge">active</span> : null}
              {row.archived ? <span class="badge archived">archived</span> : null}
              <p class="description">{String(row.description ?? '')}</p>
              <Previews preview={previews.get(id)} />
              <a class="files-link" href={'#/files/' + id}>Files</a>
              {' '}
              <a class="search-link" href={'#/search/' + id}>Search here</a>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
