// The file browser's names and words: which folder names are refused, the
// free name a copy beside its original takes, and the core's refusals read
// without their absolute paths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COPY_NAME_TRIES, copyName, fileProblem, freeName, nameProblem, placeText, trailOf, type Places } from '../../frontend/src/pages/files_names';
import { fakeBridge, tick } from './fake_bridge';

const places = { contextFolder: '/h/u/.local/share/app/ctx', home: '/h/u' };

test('a folder name is refused in words for each thing a name cannot hold', () => {
  const cases: [string, string | null][] = [
    ['Plans', null],
    ['Über 2027 — draft', null],
    ['a'.repeat(255), null],
    ['é'.repeat(127), null],
    ['', 'Give the folder a name.'],
    ['   ', 'Give the folder a name.'],
    ['a/b', 'A name cannot contain “/”.'],
    ['/', 'A name cannot contain “/”.'],
    ['a\u0000b', 'A name cannot contain the NUL character.'],
    ['.', '“.” cannot be a name.'],
    ['..', '“..” cannot be a name.'],
    ['.hidden', 'A name that starts with “.” makes a hidden item, which the file browser does not show. Choose another name.'],
    ['bad\uD800', 'The name has a broken character in it.'],
    ['a'.repeat(256), 'The name is too long: a name takes at most 255 bytes, and this one takes 256.'],
    // Counted in bytes, as the disk counts them: 128 two-byte letters.
    ['é'.repeat(128), 'The name is too long: a name takes at most 255 bytes, and this one takes 256.'],
  ];
  for (const [name, problem] of cases) assert.equal(nameProblem(name), problem, JSON.stringify(name.slice(0, 20)));
});

test('a copy is named after its original, before the extension of a file', () => {
  const cases: [string, number, boolean, string][] = [
    ['notes.txt', 1, false, 'notes copy.txt'],
    ['notes.txt', 2, false, 'notes copy 2.txt'],
    ['archive.tar.gz', 1, false, 'archive.tar copy.gz'],
    ['README', 3, false, 'README copy 3'],
    ['v1.2', 1, true, 'v1.2 copy'],
    ['Plans', 1, true, 'Plans copy'],
  ];
  for (const [name, n, folder, want] of cases) assert.equal(copyName(name, n, folder), want, name + ' ' + n);
  // A long name is cut in front of " copy", whole characters only.
  const long = copyName('ж'.repeat(127) + '.txt', 12, false);
  assert.ok(long.endsWith(' copy 12.txt'), long);
  assert.ok(new TextEncoder().encode(long).length <= 255, long);
  assert.equal(nameProblem(long), null);
});

test('the free name is the first one the folder does not hold', async () => {
  const bridge = fakeBridge();
  const taken = new Set(['/h/u/notes copy.txt', '/h/u/notes copy 2.txt']);
  const got = freeName(bridge, '/h/u', 'notes.txt', false);
  for (let i = 0; i < 3; i += 1) {
    await tick();
    const c = bridge.calls[i];
    assert.equal(c.cmd, 'plugin:fs|exists');
    c.resolve(taken.has((c.args as { path: string }).path));
  }
  assert.equal(await got, 'notes copy 3.txt');
  assert.deepEqual(bridge.calls.map((c) => (c.args as { path: string }).path), ['/h/u/notes copy.txt', '/h/u/notes copy 2.txt', '/h/u/notes copy 3.txt']);
  // At the top of the computer the path has one separator.
  const top = freeName(bridge, '/', 'srv', true);
  await tick();
  assert.equal((bridge.calls[3].args as { path: string }).path, '/srv copy');
  bridge.calls[3].resolve(false);
  assert.equal(await top, 'srv copy');
});

test('the free name gives up after its bound, and passes the core refusal on', async () => {
  const bridge = fakeBridge();
  const full = freeName(bridge, '/h/u', 'a.txt', false);
  for (let i = 0; i < COPY_NAME_TRIES; i += 1) {
    await tick();
    bridge.calls[i].resolve(true);
  }
  await assert.rejects(full, { message: 'There are already 100 copies of “a.txt” in this folder. Rename some of them, then copy again.' });
  assert.equal(bridge.calls.length, COPY_NAME_TRIES);
  const refused = freeName(bridge, '/h/u', 'b', true);
  await tick();
  bridge.calls[COPY_NAME_TRIES].reject('forbidden path: /h/u/b copy');
  await assert.rejects(refused, (e) => e === 'forbidden path: /h/u/b copy');
});

test('a path reads as its place and folders', () => {
  assert.equal(trailOf('/h/u/.local/share/app/ctx', places), 'Context folder');
  assert.equal(trailOf('/h/u/.local/share/app/ctx/Plans/2027', places), 'Context folder › Plans › 2027');
  assert.equal(trailOf('/h/u/Documents', places), 'Home › Documents');
  assert.equal(trailOf('/srv/x', places), 'Computer › srv › x');
  assert.equal(trailOf('/h/u/x', { contextFolder: null, home: null }), 'Computer › h › u › x');
});

test('a file is placed by its context\u2019s title or its place, never by the data folder or a context\u2019s id', () => {
  const data = '/h/u/.local/share/com.brindlecourt.desktop.core';
  const own = '0190a5f2-4f74-7c3e-9d1a-2b3c4d5e6f70';
  const other = '0190a5f2-0000-7c3e-9d1a-2b3c4d5e6f71';
  const gone = '0190a5f2-9999-7c3e-9d1a-2b3c4d5e6f79';
  const titles: Record<string, string> = { [own]: 'Launch plan', [other]: 'Reading list' };
  const titleOf = (id: string) => titles[id] ?? null;
  const known = { contextFolder: data + '/' + own, home: '/h/u' };
  const cases: [string, Places, string][] = [
    [data + '/' + own + '/Press kit/Launch brief.pdf', known, 'Launch plan › Press kit › Launch brief.pdf'],
    [data + '/' + own + '//Launch plan.txt', known, 'Launch plan › Launch plan.txt'],
    [data + '/' + own, known, 'Launch plan'],
    // Another context's folder, by that context's title.
    [data + '/' + other + '/notes.txt', known, 'Reading list › notes.txt'],
    [data + '/' + gone + '/a/b.txt', known, 'Another context’s folder › a › b.txt'],
    // Elsewhere in the data folder, or under a folder named by an id: the name alone.
    [data + '/profiles/cache.db', known, 'cache.db'],
    ['/tmp/x/' + own + '/brief.pdf', known, 'brief.pdf'],
    ['/h/u/Documents/a.pdf', known, 'Home › Documents › a.pdf'],
    ['/srv/share/a.pdf', known, 'Computer › srv › share › a.pdf'],
    // Before the places are known: the name alone.
    [data + '/' + own + '/Press kit/Launch brief.pdf', { contextFolder: null, home: null }, 'Launch brief.pdf'],
    ['/srv/share/a.pdf', { contextFolder: null, home: null }, 'a.pdf'],
    // The context's folder not named by an id: its files still by the title, nothing else placed by it.
    ['/data/ctx/a.txt', { contextFolder: '/data/ctx', home: null }, 'Context folder › a.txt'],
    ['/data/other/a.txt', { contextFolder: '/data/ctx', home: null }, 'Computer › data › other › a.txt'],
  ];
  for (const [path, places, shown] of cases) {
    const said = placeText(path, places, titleOf);
    assert.equal(said, shown, path);
    assert.ok(!said.includes(data) && !said.includes(own) && !said.includes('/'), said);
  }
});

test('the core refusals of file commands read without absolute paths', () => {
  const ctx = places.contextFolder;
  const cases: [string, string][] = [
    [`copy destination already exists: "${ctx}/Plans/notes.txt"`, 'There is already an item named “notes.txt” in Context folder › Plans.'],
    [`destination "${ctx}/Plans/Plans" cannot be inside source "${ctx}/Plans"`, '“Plans” cannot go into itself or into a folder inside it.'],
    [`destination "${ctx}/a/x" resolves inside source "${ctx}/a"`, '“a” cannot go into itself or into a folder inside it.'],
    [`destination "${ctx}/a" contains source "${ctx}/a/b"`, '“a” holds “b”, so it cannot be replaced by it.'],
    [`source and destination paths are equal: "${ctx}/n.txt"`, '“n.txt” is already there.'],
    ['forbidden path: /h/u/.secret/notes.txt', 'The application may not reach Home › .secret › notes.txt.'],
    ['forbidden path: notes-moved.txt', 'The application may not reach “notes-moved.txt”.'],
    [`failed to create folder ${ctx}/Plans: File exists`, 'There is already an item named “Plans” in Context folder.'],
    [`failed to create folder ${ctx}/ro/x: Permission denied (os error 13)`, 'The folder “x” could not be made: Permission denied.'],
    [`failed to copy file "${ctx}/a" to "/srv/b": No space left on device (os error 28)`,
      'Failed to copy file “Context folder › a” to “Computer › srv › b”: No space left on device'],
    [`failed to read directory ${ctx}/closed: Permission denied`, 'Failed to read directory “Context folder › closed”: Permission denied'],
    ['copy queue is unavailable: Application is shutting down', 'Copy queue is unavailable: Application is shutting down'],
  ];
  for (const [raw, words] of cases) {
    const got = fileProblem(raw, places);
    assert.equal(got, words, raw);
    assert.ok(!got.includes(ctx), got);
  }
});
