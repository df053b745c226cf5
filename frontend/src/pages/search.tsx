// Global search as the user types: each key asks at once unless an answer is
// still coming, and then the newest text is asked once it is in. An answer
// is drawn only while the box still holds its query; Enter records the query in the search history of the context the search
// runs from (the one in the address, else the active one).
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { serialRuns, type SerialRuns } from '../lib/debounce';
import { splitHighlights } from '../lib/highlight';
import { activeContextId, appState, contextTitle, newId, useGone } from '../shared';
import { ErrorSlot } from './error_slot';
import { core, db } from '../lib/core';

const QUERY_MAX = 500;

interface Hit {
  id: string;
  kind?: string;
  searchText?: string;
  ranges?: unknown;
}
interface Group {
  context?: { id?: string; title?: string };
  entities?: Hit[];
}
interface SearchOutput {
  contexts?: Hit[];
  entityGroups?: Group[];
  searchHistory?: string[];
}
interface HistoryEntry {
  id?: string;
  query?: string;
}

type Shown = { kind: 'none' } | { kind: 'history'; entries: HistoryEntry[] } | { kind: 'results'; query: string; output: SearchOutput };

function Marked({ text, ranges }: { text: unknown; ranges: unknown }) {
  return (
    <span class="search-text">{splitHighlights(text, ranges).map((piece) => (piece.marked ? <mark>{piece.text}</mark> : piece.text))}</span>
  );
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? v : []);

// What each kind of hit is called, in the order results are shown.
const KINDS: [string, string][] = [
  ['canvasApp', 'Web app'],
  ['canvasSplit', 'Split screen'],
  ['canvasNote', 'Note'],
  ['messengerChat', 'Chat'],
  ['context', 'Context'],
];
export function kindName(kind: unknown): string {
  return KINDS.find(([k]) => k === kind)?.[1] ?? 'Item';
}
const kindOrder = (kind: unknown) => {
  const i = KINDS.findIndex(([k]) => k === kind);
  return i < 0 ? KINDS.length : i;
};

export function Search({ fromContext }: { fromContext: string | null }) {
  const box = useRef<HTMLInputElement>(null);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [recordError, setRecordError] = useState<string | null>(null);
  const [shown, setShown] = useState<Shown>({ kind: 'none' });
  const [scope, setScope] = useState('');
  const state = useRef({ sequence: 0 });
  const gone = useGone();
  const s = state.current;

  const contextId = () => fromContext || activeContextId();
  const query = () => (box.current as HTMLInputElement).value.slice(0, QUERY_MAX);

  function ask(): Promise<unknown> {
    const mine = ++s.sequence;
    const q = query();
    setSearchError(null);
    const id = contextId();
    const title = id ? contextTitle(id) : null;
    setScope(id ? 'Searching from “' + (title ?? 'a context') + '”' : 'Searching from no context');
    // Typed over meanwhile: the newer text's own run draws instead.
    const current = () => !gone.current && mine === s.sequence && query() === q;
    const failed = (e: unknown) => {
      if (current()) setSearchError(errorText(e));
    };
    if (q.trim() === '') {
      if (!id) {
        setShown({ kind: 'none' });
        return Promise.resolve();
      }
      return core.lastSearches(id).then((entries) => {
        if (current()) setShown({ kind: 'history', entries: list<HistoryEntry>(entries) });
      }, failed);
    }
    return core.globalSearch(q).then((output) => {
      if (current()) setShown({ kind: 'results', query: q, output: output || {} });
    }, failed);
  }
  // The newest render's ask, whatever render's key started the runs.
  const latestAsk = useRef(ask);
  latestAsk.current = ask;
  const runs = useRef<SerialRuns | null>(null);
  runs.current ??= serialRuns(() => latestAsk.current());
  const run = () => runs.current?.trigger();

  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter') return;
    run();
    const q = query();
    const id = contextId();
    setRecordError(null);
    if (q.trim() === '') return;
    if (!id) return setRecordError('There is no context to keep this search in.');
    db.searchRecord(newId(), id, q).catch((e) => setRecordError(errorText(e)));
  };

  useLayoutEffect(() => {
    run();
    box.current?.focus();
  }, []);
  // The active context decides the scope when the address names none.
  const active = appState.value?.active_context_id;
  const firstActive = useRef(active);
  useLayoutEffect(() => {
    if (firstActive.current === active) return;
    firstActive.current = active;
    if (!fromContext && query().trim() === '') run();
  }, [active]);

  let results: ComponentChildren = null;
  if (shown.kind === 'history') {
    results = [
      <h3>Recent searches</h3>,
      <ul class="history">
        {shown.entries.map((entry) => (
          <li class="history-entry" data-id={entry.id ?? ''}>
            <button
              type="button"
              class="link"
              onClick={() => {
                (box.current as HTMLInputElement).value = entry.query ?? '';
                run();
              }}
            >
              {entry.query ?? ''}
            </button>
          </li>
        ))}
      </ul>,
    ];
  } else if (shown.kind === 'results') {
    const o = shown.output;
    const contextHits = list<Hit>(o.contexts);
    const groups = list<Group>(o.entityGroups);
    const earlier = list<string>(o.searchHistory);
    results = [
      contextHits.length + groups.length === 0 ? (
        <p class="muted no-hits">
          Nothing matches. Search looks through contexts, web apps, split views, notes and chats, not through the files in a context’s
          folder.
        </p>
      ) : null,
      contextHits.length ? <h3>Contexts</h3> : null,
      <ul class="context-hits">
        {contextHits.map((hit) => (
          <li class="hit context-hit" data-id={hit.id}>
            <a href={'#/canvas/' + hit.id}>
              <Marked text={hit.searchText} ranges={hit.ranges} />
            </a>
          </li>
        ))}
      </ul>,
      groups.length ? <h3>Items</h3> : null,
      <div class="entity-groups">
        {groups.map((group) => (
          <section class="entity-group" data-context-id={group.context?.id ?? ''}>
            <h4>{group.context?.title ?? ''}</h4>
            <ul>
              {(group.entities || [])
                .slice()
                .sort((a, b) => kindOrder(a.kind) - kindOrder(b.kind))
                .map((hit) => (
                  <li class="hit entity-hit" data-kind={hit.kind} data-id={hit.id}>
                    <a href={'#/canvas/' + (group.context?.id ?? '')}>
                      <span class="kind">{kindName(hit.kind)}</span> <Marked text={hit.searchText} ranges={hit.ranges} />
                    </a>
                  </li>
                ))}
            </ul>
          </section>
        ))}
      </div>,
      earlier.length ? <h3>Earlier searches</h3> : null,
      <ul class="history-matches">
        {earlier.map((q) => (
          <li class="history-match">
            <button
              type="button"
              class="link"
              onClick={() => {
                (box.current as HTMLInputElement).value = q;
                run();
              }}
            >
              {q}
            </button>
          </li>
        ))}
      </ul>,
    ];
  }

  return (
    <section>
      <h2>Search</h2>
      <p class="scope">{scope}</p>
      <input
        type="search"
        id="search-box"
        maxLength={QUERY_MAX}
        placeholder="Search"
        autocomplete="off"
        ref={box}
        onInput={run}
        onKeyDown={onKey}
      />
      <ErrorSlot name="db_query_global_search" text={searchError} />
      <ErrorSlot name="searchHistory.record" text={recordError} />
      <div class="results" data-view="search" data-query={shown.kind === 'results' ? shown.query : undefined}>
        {results}
      </div>
    </section>
  );
}
