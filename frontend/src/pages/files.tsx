// A context's file browser: where it stands (its navigation row), the
// listing and tree of that folder, the context's folder links and trash
// entries, and the sort order saved for the folder.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { call, commands, mutations, pools, type Call, type RootKind, type SortColumn, type SortDirection } from '../commands';
import { bridge, contextTitle, newId, useGone, usePool } from '../shared';
import { ErrorSlot } from './error_slot';

const PATH_MAX = 4096;
const NAME_MAX = 255;
const SHOWN_ENTRIES = 1000;

type Listed = { loading: true } | { none: true } | { entries: unknown[] } | { error: string; command: string };

interface Entry {
  name?: unknown;
  isDirectory?: unknown;
  isSymlink?: unknown;
  size?: unknown;
}

// Sizes as people read them.
export function sizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return bytes + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + ' ' + units[i];
}

// A folder's listing is {"files": [...]}, its tree a bare list.
const entriesOf = (reply: unknown): unknown[] =>
  Array.isArray(reply) ? reply : Array.isArray((reply as { files?: unknown } | null)?.files) ? (reply as { files: unknown[] }).files : [];

interface SortPreference {
  folderKey: string;
  column: SortColumn;
  direction: SortDirection;
}

function Entries({ listed, tree = false }: { listed: Listed; tree?: boolean }) {
  if ('loading' in listed) return <p>Loading…</p>;
  if ('none' in listed) return <p class="muted">Type a folder's path above and press Go to open it.</p>;
  if ('error' in listed) return <p class="error" role="alert" data-error={listed.command}>{listed.error}</p>;
  if (listed.entries.length === 0) return <p class="muted">{tree ? 'No folders inside.' : 'This folder is empty.'}</p>;
  return (
    <ul class="entries">
      {listed.entries.slice(0, SHOWN_ENTRIES).map((e) => {
        const entry = (e ?? {}) as Entry;
        const kind = tree || entry.isDirectory === true ? 'folder' : entry.isSymlink === true ? 'link' : 'file';
        return (
          <li class="entry" data-kind={kind}>
            <span class="icon" aria-hidden="true">{kind === 'folder' ? '📁' : kind === 'link' ? '🔗' : '📄'}</span>
            <span class="entry-name">{String(entry.name ?? '')}</span>
            <span class="size">{kind === 'file' ? sizeText(entry.size) : ''}</span>
          </li>
        );
      })}
    </ul>
  );
}

function LinkRow({ link, contextId, act }: { link: Row; contextId: string; act: (c: Call) => void }) {
  const name = useRef<HTMLInputElement>(null);
  const target = useRef<HTMLInputElement>(null);
  const id = link.id as string;
  const displayName = String(link.display_name ?? '');
  const targetPath = String(link.target_path ?? '');
  // The fields take the row's texts when the row changes, not at every draw.
  useLayoutEffect(() => { (name.current as HTMLInputElement).value = displayName; }, [displayName]);
  useLayoutEffect(() => { (target.current as HTMLInputElement).value = targetPath; }, [targetPath]);
  const label = String(link.display_name ?? '') + ' → ' + String(link.target_root_kind ?? '') + ':' + String(link.target_path ?? '');
  return (
    <li class="link" data-id={id}>
      <span class="link-label">{label}</span>
      <input type="text" class="link-name" maxLength={NAME_MAX} ref={name} />
      <button type="button" class="rename" onClick={() => act(mutations.linkRename(id, contextId, (name.current as HTMLInputElement).value))}>Rename</button>
      <input type="text" class="link-target" maxLength={PATH_MAX} ref={target} />
      <button type="button" class="retarget"
        onClick={() => act(mutations.linkRetarget(id, contextId, String(link.target_root_kind || 'home'), (target.current as HTMLInputElement).value))}>
        Retarget
      </button>
      <button type="button" class="remove" onClick={() => act(mutations.linkRemove(id, contextId))}>Remove</button>
    </li>
  );
}

interface Job {
  key: number;
  jobId: string | null;
  from: string;
  to: string;
  total: number | null;
  copied: number;
  status: string;
  error: string | null;
}

const FINAL = new Set(['completed', 'cancelled', 'failed']);
const STATUS_WORDS: Record<string, string> = {
  starting: 'Starting', queued: 'Waiting', copying: 'Copying', cancelling: 'Cancelling', finalizing: 'Finishing',
  completed: 'Copied', cancelled: 'Cancelled', failed: 'Failed',
};
const baseName = (path: string) => path.replace(/\/+$/, '').split('/').pop() || path;
let nextChannel = Math.floor(Math.random() * 1e9);

// Copy jobs, each with its progress bar and a way to cancel it.
function CopyJobs() {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [error, setError] = useState<string | null>(null);
  const from = useRef<HTMLInputElement>(null);
  const to = useRef<HTMLInputElement>(null);
  const gone = useGone();
  const stops = useRef<(() => void)[]>([]);
  useLayoutEffect(() => () => stops.current.forEach((stop) => stop()), []);
  const update = (key: number, patch: Partial<Job>) => {
    if (!gone.current) setJobs((all) => all.map((j) => (j.key === key ? { ...j, ...patch } : j)));
  };

  const start = (e: Event) => {
    e.preventDefault();
    setError(null);
    const source = (from.current as HTMLInputElement).value.trim();
    const destination = (to.current as HTMLInputElement).value.trim();
    if (source === '' || destination === '') {
      setError('Give both the item to copy and the path of the copy.');
      return;
    }
    const key = ++nextChannel;
    setJobs((all) => [...all, { key, jobId: null, from: source, to: destination, total: null, copied: 0, status: 'starting', error: null }]);
    const stop = bridge.channel(key, (data) => {
      const u = data as { jobId?: string; status?: string; copiedBytes?: number; error?: string | null } | null;
      if (!u || typeof u.status !== 'string') return;
      update(key, { jobId: u.jobId ?? null, status: u.status, copied: typeof u.copiedBytes === 'number' ? u.copiedBytes : 0, error: u.error ?? null });
      if (FINAL.has(u.status)) stop();
    });
    stops.current.push(stop);
    call<number>(bridge, commands.folderSize(source)).then((total) => update(key, { total }), () => {});
    call<string>(bridge, commands.startCopyJob(source, destination, key)).then(
      (jobId) => update(key, { jobId }),
      (err) => {
        stop();
        update(key, { status: 'failed', error: errorText(err) });
      });
  };

  return (
    <>
      <h3>Copy</h3>
      <form class="copy-form" onSubmit={start}>
        <input type="text" id="copy-from" maxLength={PATH_MAX} placeholder="Item to copy" aria-label="Item to copy" ref={from} />
        <input type="text" id="copy-to" maxLength={PATH_MAX} placeholder="Path of the copy" aria-label="Path of the copy" ref={to} />
        <button type="submit" id="copy-start">Copy</button>
      </form>
      <ErrorSlot name="copy" text={error} />
      <ul class="copy-jobs">
        {jobs.map((j) => {
          const done = FINAL.has(j.status);
          // Without a known size the bar runs without a value until the end.
          const max = j.total ?? (done ? Math.max(j.copied, 1) : undefined);
          const value = max === undefined ? undefined : j.status === 'completed' ? max : Math.min(j.copied, max);
          return (
            <li key={j.key} class="copy-job" data-status={j.status}>
              <span class="job-name">{baseName(j.from)} → {j.to}</span>
              <progress max={max} value={value} />
              <span class="job-status">{STATUS_WORDS[j.status] ?? j.status}{j.total ? ' · ' + sizeText(j.copied) + ' of ' + sizeText(j.total) : ''}</span>
              {j.error ? <span class="error" role="alert">{j.error}</span> : null}
              {!done && j.jobId ? (
                <button type="button" class="job-cancel" onClick={() => call(bridge, commands.cancelCopyJob(j.jobId as string)).catch((err) => update(j.key, { error: errorText(err) }))}>
                  Cancel
                </button>
              ) : null}
            </li>
          );
        })}
      </ul>
    </>
  );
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
  const [listing, setListing] = useState<Listed>({ loading: true });
  const [tree, setTree] = useState<Listed>({ loading: true });
  const listed = useRef<string | null>(null);
  const pathBox = useRef<HTMLInputElement>(null);
  const rootKind = useRef<HTMLSelectElement>(null);
  const sortColumn = useRef<HTMLSelectElement>(null);
  const sortDirection = useRef<HTMLSelectElement>(null);
  const linkName = useRef<HTMLInputElement>(null);
  const linkTarget = useRef<HTMLInputElement>(null);
  const gone = useGone();

  const nav = navPool.rows()[0] || null;
  // An operating-system folder's key: "os:" and its location, "~/" for home.
  const folderKey = !nav ? 'os:~/' : 'os:' + (nav.os_root_kind === 'absolute' ? String(nav.os_path) : '~/' + String(nav.os_path));
  const pref = prefs.find((p) => p.folderKey === folderKey);

  const readPrefs = () => {
    call(bridge, commands.sortPreferences()).then(
      (list) => {
        if (gone.current) return;
        setSortError(null);
        setPrefs(Array.isArray(list) ? list : []);
      },
      (e) => { if (!gone.current) setSortError(errorText(e)); });
  };
  useLayoutEffect(readPrefs, []);

  // The listing and tree of the folder, read again when the folder changes.
  useLayoutEffect(() => {
    if (navPool.loading() || listed.current === folderKey) return;
    listed.current = folderKey;
    const folderPath = nav ? String(nav.os_path ?? '') : '';
    // Nothing is asked for a folder that has no path.
    if (folderPath === '') {
      setListing({ none: true });
      setTree({ none: true });
      return;
    }
    const reads: [(l: Listed) => void, Call][] = [
      [setListing, commands.filesMetadata(folderPath)],
      [setTree, commands.treeChildren(folderPath, 200)],
    ];
    for (const [show, c] of reads) {
      show({ loading: true });
      call(bridge, c).then(
        (reply) => { if (!gone.current) show({ entries: entriesOf(reply) }); },
        (e) => { if (!gone.current) show({ error: errorText(e), command: c.name }); });
    }
  });

  // The fields show where the browser stands unless the user is typing there.
  useLayoutEffect(() => {
    if (!nav) return;
    if (document.activeElement !== pathBox.current) {
      (pathBox.current as HTMLInputElement).value = String(nav.os_path ?? '');
      (rootKind.current as HTMLSelectElement).value = String(nav.os_root_kind ?? 'home');
    }
  }, [nav?.os_path, nav?.os_root_kind]);
  useLayoutEffect(() => {
    if (!pref) return;
    (sortColumn.current as HTMLSelectElement).value = pref.column;
    (sortDirection.current as HTMLSelectElement).value = pref.direction;
  }, [pref?.column, pref?.direction, folderKey]);

  const act = (c: Call, show: (t: string | null) => void, then?: () => void) => {
    show(null);
    call(bridge, c).then(() => then?.(), (e) => show(errorText(e)));
  };
  const value = (r: { current: HTMLInputElement | HTMLSelectElement | null }) => (r.current as HTMLInputElement).value;

  const where = nav
    ? String(nav.os_root_kind) + ': ' + (String(nav.os_path ?? '') || '(root)') + (nav.context_link_id ? ' via link ' + String(nav.context_link_id) : '')
    : 'No folder chosen yet';

  return (
    <section data-view="files">
      <h2>{contextTitle(contextId) === null ? 'Files' : 'Files of “' + contextTitle(contextId) + '”'}</h2>
      <p class="where" data-path={nav ? String(nav.os_path ?? '') : ''}>{where}</p>
      <p>
        <select id="nav-root" ref={rootKind}><option value="home">home</option><option value="absolute">absolute</option></select>{' '}
        <input type="text" id="nav-path" maxLength={PATH_MAX} placeholder="Folder path" ref={pathBox} />{' '}
        <button type="button" id="nav-go"
          onClick={() => act(mutations.navigationUpsert(contextId, value(rootKind) as RootKind, value(pathBox)), setNavError)}>Go</button>{' '}
        <button type="button" id="nav-reset" onClick={() => act(mutations.navigationReset(contextId), setNavError)}>Reset</button>
      </p>
      <ErrorSlot name="navigation" text={navError ?? navPool.error()} />
      <p>
        <select id="sort-column" ref={sortColumn}>{['name', 'type', 'modified'].map((c) => <option value={c}>{c}</option>)}</select>{' '}
        <select id="sort-direction" ref={sortDirection}>{['asc', 'desc'].map((d) => <option value={d}>{d}</option>)}</select>{' '}
        <button type="button" id="sort-save"
          onClick={() => act(mutations.sortUpsert(folderKey, value(sortColumn) as SortColumn, value(sortDirection) as SortDirection), setSortError, readPrefs)}>
          Sort
        </button>{' '}
        <button type="button" id="sort-clear" onClick={() => act(mutations.sortRemove(folderKey), setSortError, readPrefs)}>Default order</button>{' '}
        <span class="sort-state" data-folder-key={folderKey}>{pref ? pref.column + ' ' + pref.direction : 'default order'}</span>
      </p>
      <ErrorSlot name="sort" text={sortError} />
      <h3>Listing</h3>
      <div class="listing" data-part="listing"><Entries listed={listing} /></div>
      <h3>Tree</h3>
      <div class="tree" data-part="tree"><Entries listed={tree} tree /></div>
      <CopyJobs />
      <h3>Links</h3>
      <p>
        <input type="text" id="link-name" maxLength={NAME_MAX} placeholder="Link name" ref={linkName} />{' '}
        <input type="text" id="link-target" maxLength={PATH_MAX} placeholder="Target path" ref={linkTarget} />{' '}
        <button type="button" id="link-create" onClick={() => act(mutations.linkCreate({
          id: newId(), contextId, targetRootKind: 'home', targetPath: value(linkTarget), displayName: value(linkName),
        }), setLinkError, () => {
          (linkName.current as HTMLInputElement).value = '';
          (linkTarget.current as HTMLInputElement).value = '';
        })}>Add link</button>
      </p>
      <ErrorSlot name="links" text={linkError ?? linkPool.error()} />
      <ul class="links">
        {linkPool.rows().map((link) => <LinkRow key={link.id} link={link} contextId={contextId} act={(c) => act(c, setLinkError)} />)}
      </ul>
      <h3>Trash</h3>
      <ErrorSlot name="trash" text={trashError ?? trashPool.error()} />
      <ul class="trash">
        {trashPool.rows().map((entry) => (
          <li key={entry.id} class="trash-entry" data-id={entry.id}>
            <span>{String(entry.original_relative_path ?? '') + ' (' + String(entry.state ?? '') + ')'}</span>
            <button type="button" class="remove"
              onClick={() => act(mutations.trashRemove(entry.id as string, contextId, entry.state), setTrashError)}>Remove</button>
          </li>
        ))}
      </ul>
    </section>
  );
}
