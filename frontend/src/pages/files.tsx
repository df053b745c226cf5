// A context's file browser: where it stands (its navigation row; without
// one, the context's own folder), the listing and tree of that folder, new
// folders, copy and move jobs (their destination chosen in a dialog of the
// same tree, or an item dropped on a folder of the tree), the context's folder links and trash entries, and the sort
// order saved for the folder.
import { Component } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, rawErrorText, type Row } from '../bridge';
import { commands, mutations, pools, type AnyCall, type RootKind, type SortColumn, type SortDirection } from '../commands';
import { contextTitle, newId, useGone, usePool } from '../shared';
import { FieldDialog } from './dialogs';
import { ErrorSlot } from './error_slot';
import { DestinationDialog, type Item } from './files_dest';
import { Jobs, type Picked } from './files_jobs';
import { fileProblem, nameProblem, PLACE_LABELS, placeOf, placeText, trailOf, type Places } from './files_names';
import { chain, cleanPath, isAbsolute, isInside, joinPath, NAME_MAX, parentOf, PATH_MAX, relativeTo } from './files_paths';
import { sizeText } from './files_size';
import { drawnEntry, fillMetadata } from './files_pages';
import { inGivenOrder, keptOrder, PRINTABLE_RANKS, sortEntries } from './files_sort';
import { rowAfterKey, rowsInHand, rowWindow, scrollToShow } from './files_window';
import { DRAGGED_PATH, FolderTree, type ListedFolder } from './files_tree';
import { core, sendCall } from '../lib/core';
import { previewRoute } from '../lib/preview';
import { pageDrawn } from '../lib/page_left';

export { sizeText };

// `ordered`: the folder and direction whose order the entries already have.
// `filled`: the metadata come so far for a listing drawn from its names,
// by name (see fillMetadata: one map that each page grows). `total`: while
// only the first names of a large folder are in, the count of all of them.
type Listed =
  | { loading: true }
  | { none: true }
  | { entries: readonly unknown[]; ordered?: string; filled?: ReadonlyMap<string, Entry>; total?: number }
  | { error: string; command: string };

interface Entry {
  name?: unknown;
  isFile?: unknown;
  isDirectory?: unknown;
  isSymlink?: unknown;
  size?: unknown;
  systemType?: unknown;
  modifiedTime?: unknown;
}

// A folder's listing is {"files": [...]}.
const entriesOf = (reply: unknown): unknown[] =>
  Array.isArray((reply as { files?: unknown } | null)?.files) ? (reply as { files: unknown[] }).files : [];

// From how many entries a folder is drawn from its names before its metadata.
const NAMES_FIRST = 2000;
// The names of a large folder asked before the rest: more than a first view
// of rows and their spares, so the first draw waits only on what it shows.
const FIRST_ROWS = 100;

// The names listing, {names: [...], kinds: "fdl…"}, as entries without metadata.
function namesOf(reply: unknown): Entry[] {
  const r = reply as { names?: unknown; kinds?: unknown } | null;
  const names = Array.isArray(r?.names) ? r.names : [];
  const kinds = typeof r?.kinds === 'string' ? r.kinds : '';
  return names.map((name, i) => ({ name, isFile: kinds[i] === 'f', isDirectory: kinds[i] === 'd', isSymlink: kinds[i] === 'l' }));
}

interface SortPreference {
  folderKey: string;
  column: SortColumn;
  direction: SortDirection;
}

interface Shown {
  folder: string;
  // The context's folder and the home folder, once known.
  contextFolder: string | null;
  home: string | null;
}

const SORT_COLUMNS: Record<SortColumn, string> = { name: 'Name', type: 'Type', modified: 'Modified' };

// The saved order as a person reads it.
function sortWords(pref: SortPreference | undefined): string {
  if (!pref) return 'Default order';
  const column = (SORT_COLUMNS[pref.column] ?? 'Name').toLowerCase();
  return 'Sorted by ' + column + ', ' + (pref.direction === 'desc' ? 'descending' : 'ascending');
}

// The height of one row of the listing, in pixels: the drawn window's
// maths and the rows' own style both take it from here.
const ROW_HEIGHT = 30;
// Rows drawn above and below the view, so a scroll rarely meets a blank.
const SPARE_ROWS = 12;
// The listing's view is at most this share of the window's height (its
// max-height in app.css): before it is measured, rows are drawn for that.
const VIEW_SHARE = 0.6;

interface RowActs {
  open: (path: string) => void;
  pick: (item: Item) => void;
}

interface RowProps {
  entry: Entry;
  index: number;
  count: number;
  folder: string;
  acts: RowActs;
}

// One row of the listing, drawn again only when one of its props changes:
// a page of metadata redraws the rows it brought, not every row in view.
class EntryRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    const was = this.props;
    return (
      next.entry !== was.entry ||
      next.index !== was.index ||
      next.count !== was.count ||
      next.folder !== was.folder ||
      next.acts !== was.acts
    );
  }

  render({ entry, index, count, folder, acts }: RowProps) {
    const name = String(entry.name ?? '');
    const kind = entry.isDirectory === true ? 'folder' : entry.isSymlink === true ? 'link' : 'file';
    const path = joinPath(folder, name);
    return (
      <li
        class="entry"
        data-kind={kind}
        data-index={index}
        aria-posinset={index + 1}
        aria-setsize={count}
        style={{ height: ROW_HEIGHT + 'px' }}
        draggable
        onDragStart={(e) => {
          e.dataTransfer?.setData(DRAGGED_PATH, path);
          if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
        }}
      >
        <span class="icon" aria-hidden="true">
          {kind === 'folder' ? '📁' : kind === 'link' ? '🔗' : '📄'}
        </span>
        {kind === 'folder' ? (
          <button type="button" class="entry-name entry-open" title={'Open ' + name} onClick={() => acts.open(path)}>
            {name}
          </button>
        ) : (
          <a class="entry-name entry-preview" href={previewRoute(path)} title={'Preview ' + name}>
            {name}
          </a>
        )}
        <span class="size">{kind === 'file' ? sizeText(entry.size) : ''}</span>
        <button
          type="button"
          class="entry-pick"
          aria-label={'Copy or move ' + name}
          onClick={() => acts.pick({ path, name, isFolder: kind === 'folder' })}
        >
          Copy or move…
        </button>
      </li>
    );
  }
}

function Entries({
  listed,
  folder,
  pref,
  open,
  pick,
  viewRow,
  drawnOrder,
}: {
  listed: Listed;
  folder: string;
  pref: SortPreference | undefined;
  open: (path: string) => void;
  pick: (item: Item) => void;
  // Told the rows in their drawn order and the first in view, for the
  // metadata of a large folder to come there first.
  viewRow: { current: number };
  drawnOrder: { current: readonly Entry[] };
}) {
  const view = useRef<HTMLDivElement>(null);
  // The view's scroll and height; before it is measured, the most it can be.
  const [at, setAt] = useState({ top: 0, height: Math.ceil((typeof window === 'undefined' ? 800 : window.innerHeight) * VIEW_SHARE) });
  const focusRow = useRef<number | null>(null);
  const raw = 'entries' in listed ? listed.entries : null;
  const ordered = 'entries' in listed ? listed.ordered : undefined;
  const filled = 'entries' in listed ? listed.filled : undefined;
  const total = 'entries' in listed ? listed.total : undefined;
  const byName = (pref?.column ?? 'name') === 'name';
  // Sorted once per listing and order, never at a scroll's draw nor at a
  // page of metadata that moves no row. The metadata of a folder drawn from
  // its names keeps the names' order; another column sorts what came.
  const sortedFor = useRef<{ key: string; entries: readonly Entry[] } | null>(null);
  const entries = useMemo(() => {
    if (!raw) return [];
    const key = folder + '\u0000' + (pref?.direction ?? 'asc');
    const was = sortedFor.current;
    // Rows given in the drawn order are the listing's own entries already.
    const inTurn = byName && ordered === key;
    const list = inTurn ? (raw as Entry[]) : raw.map((e) => drawnEntry((e ?? {}) as Entry, byName ? undefined : filled));
    const given = inTurn ? list : null;
    const sorted =
      given ?? (byName && was?.key === key ? keptOrder(was.entries, list) : null) ?? sortEntries(list, pref?.column, pref?.direction);
    sortedFor.current = byName ? { key, entries: sorted } : null;
    return sorted;
  }, [raw, ordered, pref?.column, pref?.direction, byName ? 0 : filled?.size]);
  // The rows' actions stay the same functions, so a row is drawn again only
  // when its own entry or place changes.
  const latest = useRef({ open, pick });
  latest.current = { open, pick };
  const acts = useMemo<RowActs>(() => ({ open: (p) => latest.current.open(p), pick: (i) => latest.current.pick(i) }), []);
  // Rows past the first names of a folder still coming stand as space.
  const count = Math.max(entries.length, total ?? 0);
  const win = rowWindow(count, ROW_HEIGHT, at.top, at.height, SPARE_ROWS);
  const inHand = rowsInHand(win, entries.length, count, ROW_HEIGHT);
  viewRow.current = Math.floor(at.top / ROW_HEIGHT);
  drawnOrder.current = entries;

  // A new folder is shown from its top.
  useLayoutEffect(() => {
    if (view.current) view.current.scrollTop = 0;
    setAt((a) => ({ top: 0, height: view.current?.clientHeight || a.height }));
  }, [folder]);
  // A row reached by a key takes the focus once it is drawn, which may wait
  // for the rest of a large folder's names.
  useLayoutEffect(() => {
    if (focusRow.current === null) return;
    const row = view.current?.querySelector<HTMLElement>(`.entry[data-index="${focusRow.current}"] .entry-name`);
    if (!row && total !== undefined) return;
    focusRow.current = null;
    row?.focus();
  });

  if ('loading' in listed) return <p>Loading…</p>;
  if ('none' in listed) return <p class="muted">Loading the context's folder…</p>;
  if ('error' in listed)
    return (
      <p class="error" role="alert" data-error={listed.command}>
        {listed.error}
      </p>
    );
  if (entries.length === 0) return <p class="muted">This folder is empty. Copy or move something here, or make a new folder.</p>;

  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLDivElement;
    const next = rowWindow(count, ROW_HEIGHT, el.scrollTop, el.clientHeight, SPARE_ROWS);
    // Drawn again only when another row comes into the window.
    if (next.start !== win.start || next.end !== win.end) setAt({ top: el.scrollTop, height: el.clientHeight });
  };
  // Up, down, a page, the first and the last row: the focus moves there and
  // the view follows, through rows that were not drawn.
  const onKeyDown = (e: KeyboardEvent) => {
    const el = view.current;
    const from = (e.target as HTMLElement | null)?.closest<HTMLElement>('.entry[data-index]');
    if (!el || !from || e.altKey || e.ctrlKey || e.metaKey) return;
    const height = el.clientHeight;
    const to = rowAfterKey(e.key, Number(from.dataset.index), count, Math.floor(height / ROW_HEIGHT));
    if (to === null) return;
    e.preventDefault();
    const top = scrollToShow(to, ROW_HEIGHT, el.scrollTop, height);
    el.scrollTop = top;
    focusRow.current = to;
    setAt({ top, height });
  };

  return (
    <div class="entries-view" ref={view} onScroll={onScroll} onKeyDown={onKeyDown}>
      <ul
        class="entries"
        aria-busy={total !== undefined ? 'true' : undefined}
        style={{ paddingTop: win.before + 'px', paddingBottom: inHand.after + 'px' }}
      >
        {entries.slice(win.start, inHand.end).map((entry, i) => {
          const name = String(entry.name ?? '');
          return <EntryRow key={name} entry={drawnEntry(entry, filled)} index={win.start + i} count={count} folder={folder} acts={acts} />;
        })}
      </ul>
    </div>
  );
}

// Where a link leads, in the words of the places.
function linkPlace(link: Row, places: Places): string {
  const path = String(link.target_path ?? '');
  if (link.target_root_kind === 'absolute') return placeText(path, places, contextTitle);
  const parts = path.split('/').filter((p) => p !== '');
  return [PLACE_LABELS.home, ...parts].join(' › ');
}

function LinkRow({ link, contextId, where, act }: { link: Row; contextId: string; where: string; act: (c: AnyCall) => void }) {
  const name = useRef<HTMLInputElement>(null);
  const target = useRef<HTMLInputElement>(null);
  const id = link.id as string;
  const displayName = String(link.display_name ?? '');
  const targetPath = String(link.target_path ?? '');
  // The fields take the row's texts when the row changes, not at every draw.
  useLayoutEffect(() => {
    (name.current as HTMLInputElement).value = displayName;
  }, [displayName]);
  useLayoutEffect(() => {
    (target.current as HTMLInputElement).value = targetPath;
  }, [targetPath]);
  const label = displayName + ' → ' + where;
  return (
    <li class="link" data-id={id}>
      <span class="link-label">{label}</span>
      <input type="text" class="link-name" maxLength={NAME_MAX} ref={name} />
      <button
        type="button"
        class="rename"
        onClick={() => act(mutations.linkRename(id, contextId, (name.current as HTMLInputElement).value))}
      >
        Rename
      </button>
      <input type="text" class="link-target" maxLength={PATH_MAX} ref={target} />
      <button
        type="button"
        class="retarget"
        onClick={() =>
          act(
            mutations.linkRetarget(
              id,
              contextId,
              link.target_root_kind === 'absolute' ? 'absolute' : 'home',
              (target.current as HTMLInputElement).value,
            ),
          )
        }
      >
        Retarget
      </button>
      <button type="button" class="remove" onClick={() => act(mutations.linkRemove(id, contextId))}>
        Remove
      </button>
    </li>
  );
}

// A field's value written only when it differs: each write of a field's
// value has the browser's form filler look over the page's fields in a task
// of its own, and the canvas Files was opened from, still in the page for a
// moment, holds many of them.
function showIn(field: HTMLInputElement | HTMLSelectElement | null, value: string) {
  if (field && field.value !== value) field.value = value;
}

// Where the navigation row stands, as an absolute folder; null while it
// cannot be told (the home folder not known yet).
function folderOf(nav: Row | null, shown: Omit<Shown, 'folder'>): string | null {
  if (!nav) return shown.contextFolder;
  const path = String(nav.os_path ?? '');
  if (nav.os_root_kind === 'absolute') return isAbsolute(path) ? cleanPath(path) : null;
  if (shown.home === null) return null;
  return cleanPath(path === '' ? shown.home : joinPath(shown.home, path));
}

export function Files({ contextId }: { contextId: string }) {
  const navPool = usePool<Row>(pools.fileNavigation, contextId);
  const linkPool = usePool<Row>(pools.fileLink, contextId);
  const trashPool = usePool<Row>(pools.fileTrash, contextId);
  const [navError, setNavError] = useState<string | null>(null);
  const [linkError, setLinkError] = useState<string | null>(null);
  const [trashError, setTrashError] = useState<string | null>(null);
  const [sortError, setSortError] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<SortPreference[]>([]);
  const [places, setPlaces] = useState<{ contextFolder: string | null; home: string | null; error: string | null } | null>(null);
  const [listing, setListing] = useState<Listed>({ none: true });
  const [refresh, setRefresh] = useState(0);
  const [picked, setPicked] = useState<Picked | null>(null);
  const [choosing, setChoosing] = useState<Item | null>(null);
  const [naming, setNaming] = useState(false);
  const listed = useRef<string | null>(null);
  const viewRow = useRef(0);
  const drawnOrder = useRef<readonly Entry[]>([]);
  const pathBox = useRef<HTMLInputElement>(null);
  const rootKind = useRef<HTMLSelectElement>(null);
  const sortColumn = useRef<HTMLSelectElement>(null);
  const sortDirection = useRef<HTMLSelectElement>(null);
  const linkName = useRef<HTMLInputElement>(null);
  const linkTarget = useRef<HTMLInputElement>(null);
  const gone = useGone();

  // The context's own folder (made by the core when missing) and home.
  useLayoutEffect(() => {
    setPlaces(null);
    core.contextFolder(contextId).then(
      (answer) => {
        if (gone.current) return;
        const reply = answer as { path?: unknown; home?: unknown } | null;
        const path = typeof reply?.path === 'string' && isAbsolute(reply.path) ? cleanPath(reply.path) : null;
        const home = typeof reply?.home === 'string' && isAbsolute(reply.home) ? cleanPath(reply.home) : null;
        setPlaces({ contextFolder: path, home, error: null });
      },
      (e) => {
        if (!gone.current)
          setPlaces({ contextFolder: null, home: null, error: fileProblem(rawErrorText(e), { contextFolder: null, home: null }) });
      },
    );
  }, [contextId]);

  const nav = navPool.rows()[0] || null;
  const folder = places && !navPool.loading() ? folderOf(nav, places) : null;
  // An operating-system folder's key: "os:" and its location, "~/" for home.
  const folderKey = !nav ? 'os:~/' : 'os:' + (nav.os_root_kind === 'absolute' ? String(nav.os_path) : '~/' + String(nav.os_path));
  const pref = prefs.find((p) => p.folderKey === folderKey);
  // The folder's names as the listing reads them, for the tree beside it to
  // take its child folders from rather than read the folder again; null
  // when the listing reads no names (the tree reads them then).
  const listedFolder = useMemo<ListedFolder | null>(() => {
    if (folder === null) return null;
    let tell: (reply: unknown) => void = () => {};
    const reply = new Promise<unknown>((resolve) => (tell = resolve));
    return { folder, reply, tell };
  }, [folder, refresh]);

  const readPrefs = () => {
    core.sortPreferences().then(
      (list) => {
        if (gone.current) return;
        setSortError(null);
        setPrefs(Array.isArray(list) ? list : []);
      },
      (e) => {
        if (!gone.current) setSortError(errorText(e));
      },
    );
  };
  useLayoutEffect(readPrefs, []);

  // The listing of the folder, read again when the folder changes or a job
  // has changed what is on disk. Nothing is asked for a folder without a path.
  useLayoutEffect(() => {
    const want = folder === null ? null : folder + '\u0000' + refresh;
    if (listed.current === want) return;
    listed.current = want;
    if (folder === null) {
      setListing({ none: true });
      return;
    }
    const c = commands.filesMetadata(folder);
    const keep = 'entries' in listing && refresh > 0;
    setListing((l) => ('entries' in l && refresh > 0 ? l : { loading: true }));
    const metadata = () =>
      sendCall(c).then(
        (reply) => {
          if (!gone.current && listed.current === want) setListing({ entries: entriesOf(reply) });
        },
        (e) => {
          if (!gone.current && listed.current === want) setListing({ error: fileProblem(rawErrorText(e), known), command: c.name });
        },
      );
    // A large folder's metadata takes a stat of every entry and a large
    // answer to read: its names and kinds (one readdir) are drawn first when
    // the order needs nothing more, and the metadata asked once they are.
    if (keep || (pref?.column ?? 'name') !== 'name') {
      listedFolder?.tell(null);
      void metadata();
      return;
    }
    // The core puts the plain names in the drawn order as it reads them: a
    // large folder's first draw waits on no sort here.
    const direction = pref?.direction ?? 'asc';
    const order = PRINTABLE_RANKS ? { nameRanks: PRINTABLE_RANKS, descending: direction === 'desc', inOrder: true } : undefined;
    // Any refusal is the metadata's to tell.
    const refused = () => {
      listedFolder?.tell(null);
      void metadata();
    };
    const whole = (reply: unknown) => {
      listedFolder?.tell(reply);
      if (gone.current || listed.current !== want) return;
      const names = namesOf(reply);
      if (names.length < NAMES_FIRST) return void metadata();
      // A folder of plain names comes in the drawn order itself ("placed":
      // all of them); else the places of the plain ones say it.
      const r = reply as { order?: unknown; placed?: unknown } | null;
      const given = order && r?.placed === names.length ? names : inGivenOrder(names, r?.order, direction);
      const first = given ?? names;
      setListing(given ? { entries: first, ordered: folder + '\u0000' + direction } : { entries: first });
      const wanted = () => !gone.current && listed.current === want;
      requestAnimationFrame(() =>
        setTimeout(() => {
          fillMetadata(first, {
            ask: (page) => core.namedFilesMetadata(folder, page),
            viewRow: () => viewRow.current,
            order: () => drawnOrder.current,
            // A page that moves no row keeps the listing and its order:
            // only the rows it brought are drawn again.
            show: ({ entries, filled }) => {
              if (!wanted()) return;
              setListing((l) => ({ entries, filled, ordered: 'entries' in l && l.entries === entries ? l.ordered : undefined }));
            },
            wanted,
          }).catch(() => {
            if (wanted()) void metadata();
          });
        }, 0),
      );
    };
    if (!order) return void core.folderEntries(folder).then(whole, refused);
    // A large folder's first names are drawn before the rest are read out
    // and parsed: the first draw costs the rows it shows, not the folder's.
    core.folderEntries(folder, { ...order, first: FIRST_ROWS }).then((reply) => {
      const names = namesOf(reply);
      const total = (reply as { total?: unknown } | null)?.total;
      if (typeof total !== 'number' || total <= names.length) return whole(reply);
      // Folders come first: first names that end in another kind hold all
      // of them, for the tree.
      const kinds = (reply as { kinds?: unknown } | null)?.kinds;
      if (typeof kinds === 'string' && kinds !== '' && !kinds.endsWith('d')) listedFolder?.tell(reply);
      if (gone.current || listed.current !== want) return void listedFolder?.tell(null);
      if (total < NAMES_FIRST) return refused();
      setListing({ entries: names, ordered: folder + '\u0000' + direction, total });
      requestAnimationFrame(() =>
        setTimeout(() => {
          if (!gone.current && listed.current === want) core.folderEntries(folder, order).then(whole, refused);
        }, 0),
      );
    }, refused);
  });

  // A canvas left for this page goes once the first listing, or why there
  // is none, is drawn.
  const drawnOnce = useRef(false);
  useLayoutEffect(() => {
    if (drawnOnce.current || !('entries' in listing || 'error' in listing || places?.error)) return;
    drawnOnce.current = true;
    pageDrawn();
  });

  // The fields show where the browser stands unless the user is typing there.
  // A folder in the context's own is shown from there, never by the data
  // folder's path it lies under.
  useLayoutEffect(() => {
    if (document.activeElement === pathBox.current) return;
    const own = places?.contextFolder ?? null;
    const at = nav ? String(nav.os_path ?? '') : '';
    const inOwn = !nav || (nav.os_root_kind === 'absolute' && own !== null && isInside(cleanPath(at), own));
    showIn(pathBox.current, !nav ? '' : inOwn && own ? relativeTo(cleanPath(at), own) : at);
    showIn(rootKind.current, inOwn ? 'context' : String(nav?.os_root_kind ?? 'home'));
  }, [nav?.os_path, nav?.os_root_kind, places?.contextFolder]);
  useLayoutEffect(() => {
    if (!pref) return;
    showIn(sortColumn.current, pref.column);
    showIn(sortDirection.current, pref.direction);
  }, [pref?.column, pref?.direction, folderKey]);

  const act = (c: AnyCall, show: (t: string | null) => void, then?: () => void) => {
    show(null);
    sendCall(c).then(
      () => then?.(),
      (e) => show(errorText(e)),
    );
  };
  const value = (r: { current: HTMLInputElement | HTMLSelectElement | null }) => (r.current as HTMLInputElement).value;

  // Opening a folder writes the navigation row; the context's own folder is
  // where a context without one stands.
  const open = (path: string) => {
    const target = cleanPath(path);
    if (!isAbsolute(target)) return;
    if (places?.contextFolder && target === places.contextFolder) act(mutations.navigationReset(contextId), setNavError);
    else act(mutations.navigationUpsert(contextId, 'absolute', target), setNavError);
  };
  // The typed folder: in the context's folder, Home, or from the top.
  const go = () => {
    const kind = value(rootKind);
    const typed = value(pathBox);
    if (kind !== 'context') {
      act(mutations.navigationUpsert(contextId, kind as RootKind, typed), setNavError);
      return;
    }
    const own = places?.contextFolder;
    if (!own) return;
    const inside = typed.replace(/^\/+/, '');
    open(inside === '' ? own : joinPath(own, inside));
  };
  const known = { contextFolder: places?.contextFolder ?? null, home: places?.home ?? null };
  const startJob = (kind: Picked['run'], from: string, to: string) =>
    setPicked((p) => ({ from, to, version: (p?.version ?? 0) + 1, run: kind }));
  const changed = () => setRefresh((n) => n + 1);
  const dropInto = (target: string, dragged: string) => {
    const name = dragged.slice(dragged.lastIndexOf('/') + 1);
    if (name === '') return;
    startJob('move', dragged, joinPath(target, name));
  };

  const place = folder ? placeOf(folder, known) : null;
  const crumbs = folder && place ? chain(folder, place.root) : [];
  const up = folder ? parentOf(folder) : null;
  const title = contextTitle(contextId);

  return (
    <section data-view="files">
      <h2>{title === null ? 'Files' : 'Files of “' + title + '”'}</h2>
      <p>
        <a href={'#/canvas/' + contextId} class="files-back">
          Back to the canvas
        </a>
      </p>
      <nav class="where" aria-label="Where you are" data-path={nav ? String(nav.os_path ?? '') : ''} data-folder={folder ?? ''}>
        {place ? (
          crumbs.map((c, i) => (
            <>
              {i > 0 ? (
                <span class="crumb-sep" aria-hidden="true">
                  ›
                </span>
              ) : null}
              <button type="button" class="crumb" aria-current={i === crumbs.length - 1 ? 'page' : undefined} onClick={() => open(c)}>
                {i === 0 ? place.label : relativeTo(c, crumbs[i - 1])}
              </button>
            </>
          ))
        ) : (
          <span class="muted">{places === null || navPool.loading() ? 'Finding the folder…' : 'No folder chosen yet'}</span>
        )}
      </nav>
      <p class="files-bar">
        <button type="button" id="nav-up" disabled={up === null} onClick={() => up && open(up)} aria-label="Up to the folder above">
          ↑ Up
        </button>{' '}
        <button
          type="button"
          id="nav-reset"
          disabled={!places?.contextFolder}
          onClick={() => act(mutations.navigationReset(contextId), setNavError)}
        >
          Context folder
        </button>{' '}
        <select id="nav-root" ref={rootKind} aria-label="The path is relative to">
          <option value="context">in the context folder</option>
          <option value="home">in Home</option>
          <option value="absolute">from the top</option>
        </select>{' '}
        <input
          type="text"
          id="nav-path"
          maxLength={PATH_MAX}
          placeholder="Folder path"
          aria-label="Folder path"
          ref={pathBox}
          onKeyDown={(event) => {
            // Enter goes there, as the Go button does.
            if (event.key === 'Enter') go();
          }}
        />{' '}
        <button type="button" id="nav-go" onClick={go}>
          Go
        </button>{' '}
        <button type="button" id="new-folder" disabled={folder === null} onClick={() => setNaming(true)}>
          New folder
        </button>
      </p>
      {naming && folder ? (
        <FieldDialog
          id="new-folder-dialog"
          label={'New folder in ' + trailOf(folder, known)}
          initial=""
          submitLabel="Create"
          maxLength={NAME_MAX}
          read={(raw) => {
            const problem = nameProblem(raw);
            return problem === null ? { ok: true, value: raw } : { ok: false, text: problem };
          }}
          onSubmit={(name) =>
            core.makeFolder(joinPath(folder, name)).then(changed, (e) => {
              throw new Error(fileProblem(rawErrorText(e), known));
            })
          }
          onClose={() => setNaming(false)}
        />
      ) : null}
      <ErrorSlot name="navigation" text={navError ?? navPool.error()} />
      <div class="files-panes">
        {folder && place ? (
          <FolderTree
            root={place.root}
            rootLabel={place.label}
            current={folder}
            refresh={refresh}
            listed={listedFolder}
            onOpen={open}
            onDropInto={dropInto}
            explain={(t) => fileProblem(t, known)}
          />
        ) : (
          <nav class="tree" data-part="tree" aria-label="Folders" />
        )}
        <div class="listing" data-part="listing" aria-label="Items in this folder">
          <p class="sort-row">
            <select id="sort-column" ref={sortColumn} aria-label="Sort by">
              {Object.entries(SORT_COLUMNS).map(([c, label]) => (
                <option value={c}>{label}</option>
              ))}
            </select>{' '}
            <select id="sort-direction" ref={sortDirection} aria-label="Order">
              {[
                ['asc', 'Ascending'],
                ['desc', 'Descending'],
              ].map(([d, label]) => (
                <option value={d}>{label}</option>
              ))}
            </select>{' '}
            <button
              type="button"
              id="sort-save"
              onClick={() =>
                act(
                  mutations.sortUpsert(folderKey, value(sortColumn) as SortColumn, value(sortDirection) as SortDirection),
                  setSortError,
                  readPrefs,
                )
              }
            >
              Sort
            </button>{' '}
            <button type="button" id="sort-clear" onClick={() => act(mutations.sortRemove(folderKey), setSortError, readPrefs)}>
              Default order
            </button>{' '}
            <span class="sort-state muted" data-folder-key={folderKey}>
              {sortWords(pref)}
            </span>
          </p>
          <ErrorSlot name="sort" text={sortError} />
          <Entries
            listed={places?.error ? { error: places.error, command: 'get_context_folder' } : listing}
            folder={folder ?? '/'}
            pref={pref}
            open={open}
            pick={setChoosing}
            viewRow={viewRow}
            drawnOrder={drawnOrder}
          />
        </div>
      </div>
      {choosing && places ? (
        <DestinationDialog
          item={choosing}
          places={known}
          onChoose={(kind, to) => startJob(kind, choosing.path, to)}
          onChanged={changed}
          onClose={() => setChoosing(null)}
        />
      ) : null}
      <Jobs picked={picked} places={known} onChanged={changed} />
      <h3>Links</h3>
      <p>
        <input type="text" id="link-name" maxLength={NAME_MAX} placeholder="Link name" aria-label="Link name" ref={linkName} />{' '}
        <input
          type="text"
          id="link-target"
          maxLength={PATH_MAX}
          placeholder="Folder in Home"
          aria-label="Folder in Home"
          ref={linkTarget}
        />{' '}
        <button
          type="button"
          id="link-create"
          onClick={() =>
            act(
              mutations.linkCreate({
                id: newId(),
                contextId,
                targetRootKind: 'home',
                targetPath: value(linkTarget),
                displayName: value(linkName),
              }),
              setLinkError,
              () => {
                (linkName.current as HTMLInputElement).value = '';
                (linkTarget.current as HTMLInputElement).value = '';
              },
            )
          }
        >
          Add link
        </button>
      </p>
      <ErrorSlot name="links" text={linkError ?? linkPool.error()} />
      <ul class="links">
        {linkPool.rows().map((link) => (
          <LinkRow key={link.id} link={link} contextId={contextId} where={linkPlace(link, known)} act={(c) => act(c, setLinkError)} />
        ))}
      </ul>
      <h3>Trash</h3>
      <ErrorSlot name="trash" text={trashError ?? trashPool.error()} />
      <ul class="trash">
        {trashPool.rows().map((entry) => (
          <li key={entry.id} class="trash-entry" data-id={entry.id}>
            <span>{String(entry.original_relative_path ?? '') + (entry.state === 'moving' ? ' (being moved)' : '')}</span>
            <button
              type="button"
              class="remove"
              onClick={() =>
                act(mutations.trashRemove(entry.id as string, contextId, entry.state === 'moving' ? 'moving' : 'trashed'), setTrashError)
              }
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
