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

export interface Pager<E extends Named> {
  // The metadata of the names still in the folder: {files: [...]}.
  ask: (names: string[]) => Promise<unknown>;
  // The row the view starts at, in the order drawn.
  viewRow: () => number;
  // The order drawn, when it is not that of `entries`.
  order?: () => readonly Named[];
  // The listing after each page.
  show: (entries: E[]) => void;
  // False once the listing is no longer wanted (another folder, a refresh).
  wanted: () => boolean;
  // Between pages, so input and frames run in between.
  pause?: () => Promise<void>;
  first?: number;
  page?: number;
}

const nameOf = (e: Named) => String(e.name ?? '');

// The next names without metadata, from the view's row on and then from the top.
function nextNames(entries: readonly Named[], from: number, done: ReadonlySet<string>, size: number): string[] {
  const n = entries.length;
  const start = Number.isFinite(from) ? Math.min(Math.max(0, Math.floor(from)), Math.max(0, n - 1)) : 0;
  const out: string[] = [];
  for (let k = 0; k < n && out.length < size; k += 1) {
    const name = nameOf(entries[(start + k) % n]);
    if (!done.has(name)) out.push(name);
  }
  return out;
}

// Fills `entries` (names and kinds only) with their metadata, page by page,
// until every name was asked or the listing is not wanted. A failed page
// rejects: the caller reads the whole listing, which tells the failure.
export async function fillMetadata<E extends Named>(entries: readonly E[], pager: Pager<E>): Promise<void> {
  const pause = pager.pause ?? (() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  let list = entries.slice();
  const done = new Set<string>();
  let size = pager.first ?? FIRST_PAGE;
  while (pager.wanted()) {
    const order = pager.order?.() ?? list;
    const names = nextNames(order.length > 0 ? order : list, pager.viewRow(), done, size);
    if (names.length === 0) return;
    const reply = await pager.ask(names);
    if (!pager.wanted()) return;
    const files = (reply as { files?: unknown } | null)?.files;
    const got = new Map<string, E>();
    for (const f of Array.isArray(files) ? files : []) {
      if (f && typeof f === 'object') got.set(nameOf(f as Named), f as E);
    }
    const asked = new Set(names);
    for (const name of names) done.add(name);
    const next: E[] = [];
    for (const e of list) {
      const name = nameOf(e);
      if (!asked.has(name)) next.push(e);
      else if (got.has(name)) next.push(got.get(name)!);
    }
    list = next;
    pager.show(list);
    size = pager.page ?? PAGE;
    await pause();
  }
}
