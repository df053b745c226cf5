// A large folder's metadata a page of names at a time: the rows in view come
// first, every later page is drawn, and a folder that changes between pages
// shows what is there now.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawnEntry, fillMetadata, type Filled } from '../../frontend/src/pages/files_pages';

interface E {
  name: string;
  isDirectory?: boolean;
  size?: number;
}

// A folder on which names come and go while pages are read; `ask` answers
// as the core does, for the names still there, in the order asked.
function folder(names: string[]) {
  const there = new Map<string, E>(names.map((n) => [n, { name: n, isDirectory: false, size: n.length }]));
  const asked: string[][] = [];
  return {
    there,
    asked,
    ask: async (page: string[]) => {
      asked.push(page);
      return { files: page.filter((n) => there.has(n)).map((n) => ({ ...there.get(n)! })) };
    },
  };
}

// The rows as a page leaves them drawn.
const drawn = (page: Filled<E>): E[] => page.entries.map((e) => drawnEntry(e, page.filled));

const listing = (n: number): E[] => Array.from({ length: n }, (_, i) => ({ name: 'f-' + i, isDirectory: false }));

test('the view is filled first, then the rest from the top, and each page is drawn', async () => {
  const f = folder(listing(25).map((e) => e.name));
  const shown: E[][] = [];
  await fillMetadata(listing(25), { ask: f.ask, viewRow: () => 20, show: (p) => shown.push(drawn(p)), wanted: () => true, pause: async () => {}, first: 3, page: 10 });
  assert.deepEqual(f.asked[0], ['f-20', 'f-21', 'f-22']);
  assert.deepEqual(f.asked[1], ['f-23', 'f-24', 'f-0', 'f-1', 'f-2', 'f-3', 'f-4', 'f-5', 'f-6', 'f-7']);
  assert.equal(f.asked.flat().length, 25, 'every name asked once');
  assert.equal(new Set(f.asked.flat()).size, 25);
  assert.equal(shown.length, f.asked.length, 'each page drawn');
  // After the first page the rows in view have their sizes, the others not yet.
  assert.equal(shown[0][21].size, 4);
  assert.equal(shown[0][0].size, undefined);
  // The last drawn listing holds every entry with its metadata, in the order given.
  const last = shown[shown.length - 1];
  assert.deepEqual(last.map((e) => e.name), listing(25).map((e) => e.name));
  assert.ok(last.every((e) => e.size === e.name.length));
});

test('a folder changing between pages: a name gone leaves, a file become a folder is drawn as one', async () => {
  const f = folder(listing(12).map((e) => e.name));
  let pages = 0;
  const shown: E[][] = [];
  await fillMetadata(listing(12), {
    ask: async (page) => {
      pages += 1;
      // Before the second page: f-9 is deleted, f-11 is now a folder; f-1 goes
      // after its page was read (it stays until the listing is read again).
      if (pages === 2) {
        f.there.delete('f-9');
        f.there.set('f-11', { name: 'f-11', isDirectory: true });
        f.there.delete('f-1');
      }
      return f.ask(page);
    },
    viewRow: () => 0,
    show: (p) => shown.push(drawn(p)),
    wanted: () => true,
    pause: async () => {},
    first: 4,
    page: 4,
  });
  const last = shown[shown.length - 1];
  assert.deepEqual(
    last.map((e) => e.name),
    ['f-0', 'f-1', 'f-2', 'f-3', 'f-4', 'f-5', 'f-6', 'f-7', 'f-8', 'f-10', 'f-11'],
  );
  assert.deepEqual(last.find((e) => e.name === 'f-11'), { name: 'f-11', isDirectory: true });
  assert.equal(f.asked.flat().length, 12);
});

test('a listing no longer wanted asks nothing more and draws nothing more, and a failed page rejects', async () => {
  const f = folder(listing(30).map((e) => e.name));
  let wanted = true;
  const shown: E[][] = [];
  await fillMetadata(listing(30), {
    ask: async (page) => {
      const answer = await f.ask(page);
      if (f.asked.length === 2) wanted = false; // another folder opened while the second page was read
      return answer;
    },
    viewRow: () => 0,
    show: (p) => shown.push(drawn(p)),
    wanted: () => wanted,
    pause: async () => {},
    first: 5,
    page: 5,
  });
  assert.equal(f.asked.length, 2);
  assert.equal(shown.length, 1);

  await assert.rejects(
    fillMetadata(listing(3), {
      ask: () => Promise.reject({ code: 502, message: 'Path not exist' }),
      viewRow: () => 0,
      show: () => assert.fail('nothing drawn'),
      wanted: () => true,
      pause: async () => {},
    }),
  );
  // The names are taken in the order drawn when it is not the listing's.
  const h = folder(['c', 'a', 'b']);
  await fillMetadata([{ name: 'c' }, { name: 'a' }, { name: 'b' }], {
    ask: h.ask,
    viewRow: () => 1,
    order: () => [{ name: 'a' }, { name: 'b' }, { name: 'c' }],
    show: () => {},
    wanted: () => true,
    pause: async () => {},
    first: 2,
  });
  assert.deepEqual(h.asked, [['b', 'c'], ['a']]);
  // An empty listing and a view row past the end ask sensibly.
  const g = folder(['a', 'b']);
  await fillMetadata([{ name: 'a' }, { name: 'b' }], { ask: g.ask, viewRow: () => 99, show: () => {}, wanted: () => true, pause: async () => {} });
  assert.deepEqual(g.asked, [['b', 'a']]);
  await fillMetadata([], { ask: g.ask, viewRow: () => 0, show: () => {}, wanted: () => true });
  assert.equal(g.asked.length, 1);
});

test('a page that moves no row leaves the listing as it is and changes only the rows it brought', async () => {
  // A folder of 20,000 names, read as the page reads it; the last page but
  // one finds a name gone, which makes the listing anew once.
  const names = listing(20000);
  const f = folder(names.map((e) => e.name));
  const pages: { entries: readonly E[]; rows: E[]; asked: string[] }[] = [];
  await fillMetadata(names, {
    ask: async (page) => {
      if (f.asked.length === 9) f.there.delete(page[5]);
      return f.ask(page);
    },
    viewRow: () => 0,
    show: (p) => pages.push({ entries: p.entries, rows: drawn(p), asked: f.asked[f.asked.length - 1] }),
    wanted: () => true,
    pause: async () => {},
  });
  assert.equal(pages.length, 11, 'a page of 200, then pages of 2,000');
  let before = names;
  for (const [i, page] of pages.entries()) {
    const gone = i === 9 ? 1 : 0;
    if (gone === 0) assert.equal(page.entries, i === 0 ? names : pages[i - 1].entries, `page ${i}: the same listing`);
    else assert.notEqual(page.entries, pages[i - 1].entries, `page ${i}: a name gone makes the listing anew`);
    assert.equal(page.rows.length, before.length - gone, `page ${i}`);
    // The rows this page redraws: those whose drawn entry is another object.
    const kept = new Map(before.map((e) => [e.name, e]));
    const redrawn = page.rows.filter((e) => kept.get(e.name) !== e).map((e) => e.name);
    assert.deepEqual(redrawn, page.asked.filter((name) => f.there.has(name)), `page ${i}: only its own rows`);
    before = page.rows;
  }
  assert.ok(before.every((e) => e.size === e.name.length), 'every row drawn with its metadata at the end');
});
