// The file listing's long folders: which rows are drawn for a scroll, where
// a key moves the focus, and an order that agrees with the collator while
// sorting 20,000 entries in a few milliseconds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { collator, inGivenOrder, keptOrder, nameKey, PRINTABLE_RANKS, sortEntries } from '../../frontend/src/pages/files_sort';
import { rowAfterKey, rowsInHand, rowWindow, scrollToShow } from '../../frontend/src/pages/files_window';
import { childFolders, TREE_LIMIT } from '../../frontend/src/pages/files_tree';

test('the drawn window covers the view and its spare rows, and the spaces stand for the rest', () => {
  const cases: [string, [number, number, number, number, number], [number, number, number, number]][] = [
    // [what, [count, rowHeight, scrollTop, viewHeight, spare], [start, end, before, after]]
    ['the top of a long listing', [20000, 30, 0, 300, 5], [0, 16, 0, (20000 - 16) * 30]],
    ['scrolled into the middle', [20000, 30, 3000, 300, 5], [95, 116, 95 * 30, (20000 - 116) * 30]],
    ['between two rows', [20000, 30, 3015, 300, 0], [100, 111, 3000, (20000 - 111) * 30]],
    ['at the very end', [20000, 30, 20000 * 30 - 300, 300, 5], [19985, 20000, 19985 * 30, 0]],
    ['scrolled past the end (overscroll)', [100, 30, 1e9, 300, 2], [98, 100, 98 * 30, 0]],
    ['a short folder: every row', [3, 30, 0, 800, 5], [0, 3, 0, 0]],
    ['a negative scroll', [50, 30, -400, 300, 0], [0, 11, 0, 39 * 30]],
    ['an empty folder', [0, 30, 0, 300, 5], [0, 0, 0, 0]],
    ['a view not measured yet', [50, 30, 0, 0, 0], [0, 1, 0, 49 * 30]],
    ['no usable row height: every row', [7, 0, 100, 300, 5], [0, 7, 0, 0]],
    ['numbers that are not', [Number.NaN, 30, Number.NaN, Number.NaN, Number.NaN], [0, 0, 0, 0]],
  ];
  for (const [what, [count, h, top, view, spare], [start, end, before, after]] of cases) {
    const w = rowWindow(count, h, top, view, spare);
    assert.deepEqual(w, { start, end, before, after }, what);
    // The drawn rows and the two spaces make up the whole listing's height.
    if (h > 0 && count > 0) assert.equal(w.before + (w.end - w.start) * h + w.after, count * h, what);
  }
});

test('a listing with only its first rows in hand draws those and keeps its whole height', () => {
  const cases: [string, [number, number, number], [number, number]][] = [
    // [what, [count, in hand, scrollTop], [drawn end, space after]] for rows of 30, a view of 300, 5 spare
    ['the first rows cover the window', [20000, 100, 0], [16, (20000 - 16) * 30]],
    ['the window reaches past them', [20000, 10, 0], [10, (20000 - 10) * 30]],
    ['scrolled past them: nothing drawn', [20000, 100, 30000], [995, (20000 - 995) * 30]],
    ['all of them in hand', [40, 40, 0], [16, (40 - 16) * 30]],
    ['none in hand', [500, 0, 0], [0, 500 * 30]],
  ];
  for (const [what, [count, have, top], [end, after]] of cases) {
    const w = rowWindow(count, 30, top, 300, 5);
    const drawn = rowsInHand(w, have, count, 30);
    assert.deepEqual(drawn, { end, after }, what);
    assert.equal(w.before + (drawn.end - w.start) * 30 + drawn.after, count * 30, what);
  }
});

test('every scroll position draws the rows the view shows', () => {
  const [count, h, view] = [1000, 30, 317];
  for (let top = 0; top <= count * h - view; top += 7) {
    const w = rowWindow(count, h, top, view, 0);
    assert.ok(w.start * h <= top, `top ${top}`);
    assert.ok(w.end * h >= Math.min(count * h, top + view), `top ${top}`);
  }
});

test('a key moves the focus within the rows, and the view moves as little as it must', () => {
  const moves: [string, number, number | null][] = [
    ['ArrowDown', 5, 6], ['ArrowUp', 5, 4], ['ArrowUp', 0, 0], ['ArrowDown', 99, 99],
    ['PageDown', 5, 15], ['PageUp', 5, 0], ['PageDown', 95, 99], ['Home', 50, 0], ['End', 3, 99], ['a', 5, null], ['Enter', 5, null],
  ];
  for (const [key, from, to] of moves) assert.equal(rowAfterKey(key, from, 100, 10), to, key + ' from ' + from);
  assert.equal(rowAfterKey('ArrowDown', 0, 0, 10), null);
  assert.equal(rowAfterKey('PageDown', 0, 100, 0), 1, 'a view shorter than a row still pages by one');
  const shows: [number, number, number][] = [
    // [row, scrollTop before, after] for rows of 30 in a view of 300
    [5, 0, 0], [10, 0, 30], [40, 0, 930], [3, 300, 90], [12, 300, 300],
  ];
  for (const [row, before, after] of shows) assert.equal(scrollToShow(row, 30, before, 300), after, `row ${row} from ${before}`);
});

// Names made of what people type, with the characters the collator orders
// oddly against their codes (punctuation, case, digits with leading zeros).
function names(count: number, seed: number): string[] {
  const alphabet = 'aAbBzZ09 1_-.,()[]~!#&\'+=@';
  let s = seed;
  const next = () => { s = (s * 1103515245 + 12345) % 2147483648; return s; };
  const out: string[] = [];
  for (let i = 0; i < count; i += 1) {
    let name = '';
    const length = 1 + (next() % 9);
    for (let j = 0; j < length; j += 1) name += alphabet[next() % alphabet.length];
    out.push(name);
  }
  return out;
}

test('a plain name\'s key orders as the collator does', () => {
  const list = [...names(600, 7), 'file 2', 'file 10', 'File 3', 'file 02', 'a', 'ab', 'a b', 'a-b', 'a_b', 'a.b', '0', '00', '007', 'x9y', 'x10y'];
  const sign = (n: number) => Math.sign(n);
  for (const a of list) {
    for (const b of list.slice(0, 120)) {
      assert.equal(sign(nameKey(a)! < nameKey(b)! ? -1 : nameKey(a)! > nameKey(b)! ? 1 : 0), sign(collator.compare(a, b)), `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
    }
  }
  // What is not plain printable ASCII is left to the collator.
  for (const other of ['café', 'naïve', 'tab\there', 'Ω', '\u0000']) assert.equal(nameKey(other), null, other);
});

test('the listing\'s order: folders first, the column and direction, names as people read them', () => {
  const entries = [
    { name: 'b.txt', systemType: 'Plain text document', modifiedTime: 3 },
    { name: 'Zeta', isDirectory: true, modifiedTime: 9 },
    { name: 'file 10.txt', systemType: 'Plain text document', modifiedTime: 1 },
    { name: 'éclair.pdf', systemType: 'PDF document', modifiedTime: 2 },
    { name: 'alpha', isDirectory: true, modifiedTime: 1 },
    { name: 'file 2.txt', systemType: 'plain text document', modifiedTime: 5 },
    { name: 'Eclair.png', systemType: 'PNG image', modifiedTime: 4 },
  ];
  const order = (column: 'name' | 'type' | 'modified', direction: 'asc' | 'desc') => sortEntries(entries, column, direction).map((e) => e.name);
  assert.deepEqual(order('name', 'asc'), ['alpha', 'Zeta', 'b.txt', 'éclair.pdf', 'Eclair.png', 'file 2.txt', 'file 10.txt']);
  assert.deepEqual(order('name', 'desc'), ['Zeta', 'alpha', 'file 10.txt', 'file 2.txt', 'Eclair.png', 'éclair.pdf', 'b.txt']);
  // Types equal but for case are one type: their names decide.
  assert.deepEqual(order('type', 'asc'), ['alpha', 'Zeta', 'éclair.pdf', 'b.txt', 'file 2.txt', 'file 10.txt', 'Eclair.png']);
  assert.deepEqual(order('modified', 'desc'), ['Zeta', 'alpha', 'file 2.txt', 'Eclair.png', 'b.txt', 'éclair.pdf', 'file 10.txt']);
  // The same order as sorting with the collator itself, for a mixed folder.
  const mixed = [...names(400, 11), 'Ärger', 'arg', 'Zürich', 'zurich 2', 'zurich 10'].map((name, i) => ({ name, isDirectory: i % 5 === 0 }));
  const byCollator = [...mixed].sort((a, b) => (Number(b.isDirectory) - Number(a.isDirectory)) || collator.compare(a.name, b.name));
  assert.deepEqual(sortEntries(mixed).map((e) => e.name), byCollator.map((e) => e.name));
  // Entries without the fields sort without throwing.
  assert.equal(sortEntries([{}, { name: 7 }, { name: null }] as never[], 'modified').length, 3);
});

test('a folder drawn from its names keeps that order when its metadata comes, unless the folder changed', () => {
  // A folder's names are distinct.
  const named = [...new Set([...names(300, 7), 'Ärger', 'arg', 'file 2', 'file 10'])].map((name, i) => ({ name, isDirectory: i % 4 === 0 }));
  const shown = sortEntries(named);
  const withMetadata = [...named].reverse().map((e, i) => ({ ...e, size: i, modifiedTime: 1000 - i }));
  for (const direction of ['asc', 'desc'] as const) {
    const drawn = sortEntries(named, 'name', direction);
    const kept = keptOrder(drawn, withMetadata);
    assert.deepEqual(kept?.map((e) => e.name), sortEntries(withMetadata, 'name', direction).map((e) => e.name), direction);
    assert.equal(kept?.[0], withMetadata.find((e) => e.name === drawn[0].name), 'the metadata entry itself');
  }
  const changed: [string, { name: string; isDirectory: boolean }[]][] = [
    ['one more', [...withMetadata, { name: 'new', isDirectory: false }]],
    ['one fewer', withMetadata.slice(1)],
    ['renamed', withMetadata.map((e, i) => (i === 3 ? { ...e, name: e.name + ' renamed' } : e))],
    ['a file became a folder', withMetadata.map((e, i) => (i === 5 ? { ...e, isDirectory: !e.isDirectory } : e))],
    ['a name twice', withMetadata.map((e, i) => (i === 1 ? { ...e, name: withMetadata[0].name } : e))],
  ];
  for (const [what, next] of changed) assert.equal(keptOrder(shown, next), null, what);
});

test('a folder whose plain names come in order gets the whole order of a sort, the other names placed by the collator', () => {
  // Equal names across the two kinds ("resume" and "résumé" at base strength), case, numbers, folders.
  const special = ['résumé', 'resume', 'Resume', 'RÉSUMÉ', 'Ärger', 'arg', 'Zürich', 'zurich 2', 'zurich 10', 'tab\there', 'Ω', 'file 02', 'file 2', 'naïve', 'naive'];
  const folders: [string, (i: number) => boolean][] = [
    ['no folders', () => false],
    ['some folders', (i) => i % 3 === 0],
    ['all folders', () => true],
  ];
  const lists: [string, string[]][] = [
    ['mixed', [...names(300, 5), ...special]],
    ['plain only', names(200, 9)],
    ['none plain', ['é', 'ü', 'Ω', 'ß', 'æ', 'É']],
    ['one', ['café']],
  ];
  for (const [what, list] of lists) {
    for (const [kinds, isFolder] of folders) {
      const entries = list.map((name, i) => ({ name, isDirectory: isFolder(i) }));
      for (const direction of ['asc', 'desc'] as const) {
        // The core's order: the places of the plain names, in sortEntries' order.
        const place = new Map(entries.map((e, i) => [e, i]));
        const given = sortEntries(entries, 'name', direction).filter((e) => nameKey(e.name) !== null).map((e) => place.get(e)!);
        const got = inGivenOrder(entries, given, direction);
        assert.deepEqual(got?.map((e) => e.name), sortEntries(entries, 'name', direction).map((e) => e.name), `${what}, ${kinds}, ${direction}`);
      }
    }
  }
  // Not a list of places: the page sorts as before.
  const three = [{ name: 'a' }, { name: 'b' }, { name: 'c' }];
  for (const bad of [null, 'x', [0, 0], [0, 3], [-1], [1.5], ['1'], [0, 1, 2, 0]]) assert.equal(inGivenOrder(three, bad), null, JSON.stringify(bad));
  assert.equal(PRINTABLE_RANKS?.length, 95);
});

test('the tree takes the shown folder\'s child folders from its names listing as it would read them itself', () => {
  const listing = (entries: [string, string][]) => ({ names: entries.map(([n]) => n), kinds: entries.map(([, k]) => k).join('') });
  const cases: [string, unknown, { names: string[]; more: boolean } | null][] = [
    ['folders only, sorted', listing([['b', 'd'], ['a.txt', 'f'], ['A', 'd'], ['.git', 'd'], ['to b', 'l'], ['pipe', 'o'], ['é', 'd']]), { names: ['A', 'b', 'é'], more: false }],
    ['no folders', listing([['x', 'f'], ['y', 'l']]), { names: [], more: false }],
    ['empty', listing([]), { names: [], more: false }],
    ['not a names listing', { files: [] }, null],
    ['kinds short of the names', { names: ['a', 'b'], kinds: 'd' }, null],
    ['no reply', null, null],
  ];
  for (const [what, reply, want] of cases) assert.deepEqual(childFolders(reply), want, what);
  // Past the limit: the first folders read, not the first by name.
  const count = 2 * (TREE_LIMIT + 50);
  const many = listing(Array.from({ length: count }, (_, i) => [`f${String(count - i).padStart(4, '0')}`, i % 2 ? 'f' : 'd']));
  const got = childFolders(many)!;
  assert.equal(got.names.length, TREE_LIMIT);
  assert.equal(got.more, true);
  assert.equal(got.names.includes('f0002'), false, 'a folder read after the limit');
  assert.equal(got.names.includes(`f${String(count).padStart(4, '0')}`), true, 'the first folder read');
  // Names in the drawn order: the same folders while all fit, none past the
  // limit, where only readdir's order tells the first ones.
  const drawn = (entries: [string, string][]) => ({ ...listing(entries), placed: entries.length });
  assert.deepEqual(childFolders(drawn([['a', 'd'], ['B', 'd'], ['c.txt', 'f']])), { names: ['a', 'B'], more: false });
  const fits = Array.from({ length: TREE_LIMIT - 1 }, (_, i): [string, string] => [`f${String(i).padStart(4, '0')}`, 'd']);
  assert.equal(childFolders(drawn(fits))?.names.length, TREE_LIMIT - 1);
  assert.equal(childFolders(drawn([...fits, ['zz', 'd']])), null);
  assert.equal(childFolders({ ...many, placed: count }), null);
});
