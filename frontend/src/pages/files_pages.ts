// A large folder drawn from its names gets its metadata a page of names at
// a time, the rows in view first: each answer is a short read of its own,
// where the whole folder's metadata at once was megabytes parsed in one
// long task. The core answers a page for what is in the folder now, so a
// name gone since the listing leaves it and an entry that changed kind is
// drawn as it now is.

// Names in the first page: more than a view of rows and their spares.
export const FIRST_PAGE = 200;
// Names in each later page.
export const PAGE = 2000;

export interface Named {
  name?: unknown;
}

// What a page of metadata leaves drawn. `filled` is one map for the whole
// fill, grown by each page (so a page costs its own names, never the whole
// folder's): a row draws `drawnEntry` of its listing's entry. `entries` is
// the same array as before unless the page moved a row (a name gone, a file
// become a folder), when it is the listing anew, its entries merged.
export interface Filled<E extends Named> {
  entries: readonly E[];
  filled: ReadonlyMap<string, E>;
}

export interface Pager<E extends Named> {
  // The metadata of the names still in the folder: {files: [...]}.
  ask: (names: string[]) => Promise<unknown>;
  // The row the view starts at, in the order drawn.
  viewRow: () => number;
  // The order drawn, when it is not that of `entries`.
  order?: () => readonly Named[];
  // The listing after each page.
  show: (page: Filled<E>) => void;
  // False once the listing is no longer wanted (another folder, a refresh).
  wanted: () => boolean;
  // Between pages, so input and frames run in between.
  pause?: () => Promise<void>;
  first?: number;
  page?: number;
}

const nameOf = (e: Named) => String(e.name ?? '');

// The entry a row of the listing draws: its metadata once a page brought
// them, else the listing's own (a name and a kind).
export function drawnEntry<E extends Named>(entry: E, filled: ReadonlyMap<string, E> | undefined): E {
  return filled?.get(nameOf(entry)) ?? entry;
}

// The next entries without metadata, from the view's row on and then from the top.
function nextNamed<N extends Named>(entries: readonly N[], from: number, done: ReadonlySet<string>, size: number): N[] {
  const n = entries.length;
  const start = Number.isFinite(from) ? Math.min(Math.max(0, Math.floor(from)), Math.max(0, n - 1)) : 0;
  const out: N[] = [];
  for (let k = 0; k < n && out.length < size; k += 1) {
    const e = entries[(start + k) % n];
    if (!done.has(nameOf(e))) out.push(e);
  }
  return out;
}

const isFolder = (e: unknown) => (e as { isDirectory?: unknown } | null)?.isDirectory === true;

// Fills `entries` (names and kinds only) with their metadata, page by page,
// until every name was asked or the listing is not wanted. A failed page
// rejects: the caller reads the whole listing, which tells the failure.
export async function fillMetadata<E extends Named>(entries: readonly E[], pager: Pager<E>): Promise<void> {
  const pause = pager.pause ?? (() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  let list = entries;
  const filled = new Map<string, E>();
  const done = new Set<string>();
  let size = pager.first ?? FIRST_PAGE;
  while (pager.wanted()) {
    const order = pager.order?.() ?? list;
    const named = nextNamed(order.length > 0 ? order : list, pager.viewRow(), done, size);
    if (named.length === 0) return;
    const names = named.map(nameOf);
    const reply = await pager.ask(names);
    if (!pager.wanted()) return;
    const files = (reply as { files?: unknown } | null)?.files;
    const got = new Map<string, E>();
    for (const f of Array.isArray(files) ? files : []) {
      if (f && typeof f === 'object') got.set(nameOf(f as Named), f as E);
    }
    // Only a name gone or a kind changed moves rows: the listing is made
    // again then, and otherwise left as it is.
    let moved = false;
    for (let i = 0; i < names.length; i += 1) {
      const now = got.get(names[i]);
      done.add(names[i]);
      if (now === undefined) {
        moved = true;
        filled.delete(names[i]);
      } else {
        moved ||= isFolder(now) !== isFolder(named[i]);
        filled.set(names[i], now);
      }
    }
    if (moved) {
      const gone = new Set(names.filter((name) => !got.has(name)));
      list = list.filter((e) => !gone.has(nameOf(e))).map((e) => drawnEntry(e, filled));
    }
    pager.show({ entries: list, filled });
    size = pager.page ?? PAGE;
    await pause();
  }
}
