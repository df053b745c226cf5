// The listing's order: folders first, then the chosen column and direction,
// names compared as people read them ("file 2" before "file 10", case and
// accents aside). A folder of 20,000 entries is sorted in a few milliseconds:
// each entry gets its key once, and a plain ASCII name gets a key whose code
// units compare as the collator would, so most comparisons never reach ICU.
import type { SortColumn, SortDirection } from '../commands';

export interface Sortable {
  name?: unknown;
  isDirectory?: unknown;
  systemType?: unknown;
  modifiedTime?: unknown;
}

export const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Languages whose collation orders ASCII one character at a time (no
// contractions such as Czech "ch" or Danish "aa"): only for these is a
// name's key built from the characters' ranks.
const PLAIN_ASCII_LANGUAGES = new Set(['en', 'de', 'fr', 'it', 'nl', 'pt']);

// Each printable ASCII character's place in the collator's order (equal
// places for characters it holds equal, such as "a" and "A"); null when the
// collator's language may not be read this way.
function asciiRanks(c: Intl.Collator): Int16Array | null {
  const language = c.resolvedOptions().locale.split('-')[0];
  if (!PLAIN_ASCII_LANGUAGES.has(language)) return null;
  const chars: string[] = [];
  for (let code = 0x20; code < 0x7f; code += 1) chars.push(String.fromCharCode(code));
  chars.sort((a, b) => c.compare(a, b));
  const ranks = new Int16Array(128).fill(-1);
  let rank = 0;
  chars.forEach((ch, i) => {
    if (i > 0 && c.compare(chars[i - 1], ch) !== 0) rank += 1;
    ranks[ch.charCodeAt(0)] = rank;
  });
  return ranks;
}

const RANKS = asciiRanks(collator);
const ZERO = 0x30;
const NINE = 0x39;

// Appends to `out` the codes of a key whose code-unit order is the
// collator's order of `name`; false when the name is not plain printable
// ASCII (the collator decides then). A run of digits is one number: its
// place as a digit, its length without leading zeros, then its digits.
function pushKey(out: number[], name: string, ranks: Int16Array): boolean {
  const n = name.length;
  for (let i = 0; i < n; i += 1) {
    const code = name.charCodeAt(i);
    if (code < 0x20 || code >= 0x7f) return false;
    if (code >= ZERO && code <= NINE) {
      let end = i;
      while (end < n && name.charCodeAt(end) >= ZERO && name.charCodeAt(end) <= NINE) end += 1;
      let from = i;
      while (from < end - 1 && name.charCodeAt(from) === ZERO) from += 1;
      // A name has at most 255 bytes: the length fits one character.
      out.push(0x21 + ranks[ZERO], Math.min(0xff, end - from));
      for (let d = from; d < end; d += 1) out.push(name.charCodeAt(d));
      i = end - 1;
    } else {
      out.push(0x21 + ranks[code]);
    }
  }
  return true;
}

// Keys are made as one flat string of one-byte characters, which V8
// compares fastest (a string built up piece by piece compares far slower).
const codes: number[] = [];
const flat = (c: number[]) => String.fromCharCode(...c);

// The key of `name` alone (see pushKey), or null.
export function nameKey(name: string, ranks: Int16Array | null = RANKS): string | null {
  codes.length = 0;
  return ranks !== null && pushKey(codes, name, ranks) ? flat(codes) : null;
}

// `n` in `width` codes of 7 bits each, most significant first, onto `out`.
function pushFixedWidth(out: number[], n: number, width: number): void {
  for (let i = width - 1; i >= 0; i -= 1) out.push(Math.floor(n / 128 ** i) % 128);
}

// Places beyond three codes' reach go by the comparator.
const MAX_STRING_SORTED = 128 ** 3;

// When every name has a key and every column value is a whole number from
// 0: one string per entry that holds the whole comparison (folder, value,
// key, then its place so ties keep the listing's order), sorted without a
// comparator, V8's quickest sort. Null when some entry needs the collator.
function sortedByStrings<T>(entries: readonly T[], folder: Uint8Array, by: Float64Array, names: string[], descending: boolean): T[] | null {
  const n = entries.length;
  if (RANKS === null || n > MAX_STRING_SORTED) return null;
  let widest = 0;
  for (let i = 0; i < n; i += 1) {
    if (!Number.isSafeInteger(by[i]) || by[i] < 0) return null;
    if (by[i] > widest) widest = by[i];
  }
  let byWidth = 0;
  for (; widest > 0; widest = Math.floor(widest / 128)) byWidth += 1;
  const strings = new Array<string>(n);
  let folders = 0;
  for (let i = 0; i < n; i += 1) {
    folders += folder[i] === 0 ? 1 : 0;
    codes.length = 0;
    codes.push(0x30 + folder[i]);
    pushFixedWidth(codes, by[i], byWidth);
    if (!pushKey(codes, names[i], RANKS)) return null;
    // Descending, the places count down: read backwards below, ties come out in order.
    codes.push(0);
    pushFixedWidth(codes, descending ? n - 1 - i : i, 3);
    strings[i] = flat(codes);
  }
  strings.sort();
  const order = new Array<T>(n);
  for (let j = 0; j < n; j += 1) {
    const s = strings[j];
    const place = (s.charCodeAt(s.length - 3) * 128 + s.charCodeAt(s.length - 2)) * 128 + s.charCodeAt(s.length - 1);
    const entry = entries[descending ? n - 1 - place : place];
    // Descending: the folders, then the rest, each read backwards.
    order[!descending ? j : j < folders ? folders - 1 - j : folders + (n - 1 - j)] = entry;
  }
  return order;
}

// `entries` in the listing's order (a new array; ties keep their order).
export function sortEntries<T extends Sortable>(entries: readonly T[], column: SortColumn = 'name', direction: SortDirection = 'asc'): T[] {
  const n = entries.length;
  // The type column: each description's place among the few the folder has.
  let typeRank: Map<string, number> | null = null;
  if (column === 'type') {
    const types = [...new Set(entries.map((e) => String(e.systemType ?? '')))].sort((a, b) => collator.compare(a, b));
    typeRank = new Map();
    types.forEach((t, i) => {
      const same = i > 0 && collator.compare(types[i - 1], t) === 0;
      typeRank!.set(t, same ? typeRank!.get(types[i - 1])! : i);
    });
  }
  const folder = new Uint8Array(n);
  const by = new Float64Array(n);
  const names = new Array<string>(n);
  for (let i = 0; i < n; i += 1) {
    const e = entries[i];
    names[i] = String(e.name ?? '');
    folder[i] = e.isDirectory === true ? 0 : 1;
    const v = column === 'modified' ? Number(e.modifiedTime ?? 0) : typeRank ? (typeRank.get(String(e.systemType ?? '')) ?? 0) : 0;
    by[i] = Number.isNaN(v) ? 0 : v;
  }
  const descending = direction === 'desc';
  const quick = sortedByStrings(entries, folder, by, names, descending);
  if (quick) return quick;
  const sign = descending ? -1 : 1;
  const keys = names.map((name) => nameKey(name));
  const order = Array.from({ length: n }, (_, i) => i);
  order.sort((a, b) => {
    if (folder[a] !== folder[b]) return folder[a] - folder[b];
    const byKey = by[a] - by[b];
    if (byKey !== 0) return sign * byKey;
    const ka = keys[a];
    const kb = keys[b];
    return sign * (ka !== null && kb !== null ? (ka < kb ? -1 : ka > kb ? 1 : 0) : collator.compare(names[a], names[b]));
  });
  return order.map((i) => entries[i]);
}

// `next` in the order `shown` already has, when both hold the same names of
// the same kinds (the folder's metadata coming after its names): sorting
// again would give that order, at the cost of a sort. Null when they differ.
export function keptOrder<T extends Sortable>(shown: readonly Sortable[], next: readonly T[]): T[] | null {
  if (shown.length !== next.length) return null;
  const byName = new Map<string, T>();
  for (const e of next) byName.set(String(e.name ?? ''), e);
  if (byName.size !== next.length) return null;
  const order = new Array<T>(shown.length);
  for (let i = 0; i < shown.length; i += 1) {
    const e = byName.get(String(shown[i].name ?? ''));
    if (!e || (e.isDirectory === true) !== (shown[i].isDirectory === true)) return null;
    order[i] = e;
  }
  return order;
}

// The collator's places for the printable characters ' ' to '~', for the
// core to order a folder's plain names as sortEntries would; null when this
// language may not be read that way.
export const PRINTABLE_RANKS: number[] | null = RANKS === null ? null : Array.from(RANKS.subarray(0x20, 0x7f));

// `entries` in sortEntries' order by name, from `order`: the places of
// those with a key (plain printable ASCII names) already in that order, as
// the core gives them. The rest are placed by the collator, equal names in
// the listing's order. Null when `order` is not such a list of places.
export function inGivenOrder<T extends Sortable>(entries: readonly T[], order: unknown, direction: SortDirection = 'asc'): T[] | null {
  const n = entries.length;
  if (!Array.isArray(order) || order.length > n) return null;
  const seen = new Uint8Array(n);
  for (const at of order) {
    if (!Number.isInteger(at) || at < 0 || at >= n || seen[at] === 1) return null;
    seen[at] = 1;
  }
  const placed = order as number[];
  if (placed.length === n) return placed.map((i) => entries[i]);
  const sign = direction === 'desc' ? -1 : 1;
  const folder = (i: number) => (entries[i].isDirectory === true ? 0 : 1);
  const name = (i: number) => String(entries[i].name ?? '');
  const compare = (a: number, b: number) => folder(a) - folder(b) || sign * collator.compare(name(a), name(b)) || a - b;
  const rest: number[] = [];
  for (let i = 0; i < n; i += 1) if (seen[i] === 0) rest.push(i);
  rest.sort(compare);
  // Each of the rest goes before the first placed entry that follows it.
  const out = new Array<T>(n);
  let p = 0;
  let k = 0;
  for (const r of rest) {
    let lo = p;
    let hi = placed.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compare(placed[mid], r) < 0) lo = mid + 1;
      else hi = mid;
    }
    for (; p < lo; p += 1) out[k++] = entries[placed[p]];
    out[k++] = entries[r];
  }
  for (; p < placed.length; p += 1) out[k++] = entries[placed[p]];
  return out;
}
