// The file browser's path steps: where "up" goes, which place a folder
// belongs to and the way down the tree keeps open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseName, chain, cleanPath, isInside, joinPath, parentOf, relativeTo } from '../../frontend/src/pages/files_paths';

test('paths are cleaned, and up stops at the root', () => {
  const cases: [string, string, string | null, string][] = [
    // [given, cleaned, parent, base name]
    ['/', '/', null, '/'],
    ['//', '/', null, '/'],
    ['/a', '/a', '/', 'a'],
    ['/a/b/', '/a/b', '/a', 'b'],
    ['/a//b///c', '/a/b/c', '/a/b', 'c'],
    ['relative/x', 'relative/x', null, 'x'],
    ['', '', null, ''],
  ];
  for (const [given, cleaned, parent, base] of cases) {
    assert.equal(cleanPath(given), cleaned, given);
    assert.equal(parentOf(given), parent, given);
    assert.equal(baseName(given), base, given);
  }
});

test('a folder is inside a place only below its own name', () => {
  const cases: [string, string, boolean, string][] = [
    ['/home/u/ctx', '/home/u/ctx', true, ''],
    ['/home/u/ctx/a/b', '/home/u/ctx', true, 'a/b'],
    ['/home/u/ctx2', '/home/u/ctx', false, ''],
    ['/home/u', '/home/u/ctx', false, ''],
    ['/etc', '/', true, 'etc'],
    ['etc', '/', false, ''],
  ];
  for (const [path, root, inside, rel] of cases) {
    assert.equal(isInside(path, root), inside, path + ' in ' + root);
    if (inside) assert.equal(relativeTo(path, root), rel, path + ' below ' + root);
  }
});

test('the way down runs from the place to the folder, each step once', () => {
  assert.deepEqual(chain('/home/u/ctx', '/home/u/ctx'), ['/home/u/ctx']);
  assert.deepEqual(chain('/home/u/ctx/a/b', '/home/u/ctx'), ['/home/u/ctx', '/home/u/ctx/a', '/home/u/ctx/a/b']);
  assert.deepEqual(chain('/tmp/x', '/'), ['/', '/tmp', '/tmp/x']);
  assert.equal(joinPath('/', 'a'), '/a');
  assert.equal(joinPath('/a', 'b'), '/a/b');
});
