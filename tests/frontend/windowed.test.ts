import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RowHeights, rowAt, rowTops, slices, visibleRange, type Slice } from '../../frontend/src/lib/windowed';

// A thousand rows of 40 px, one of them (row 500) 200 px: a context with its editor open.
const heights = Array.from({ length: 1000 }, (_, i) => (i === 500 ? 200 : 40));
const tops = rowTops(heights);
const total = (drawn: Slice[]) => drawn.reduce((sum, s) => sum + ('gap' in s ? s.gap : heights[s.row]), 0);
const rows = (drawn: Slice[]) => drawn.filter((s): s is { row: number } => 'row' in s).map((s) => s.row);

test('the rows in view and the overscan either side, at the ends and past them', () => {
  const cases: [string, number, number, number, [number, number]][] = [
    ['the top', 0, 400, 2, [0, 12]],
    ['a row cut at the top is in view', 50, 400, 0, [1, 12]],
    ['a view ending on a row boundary does not take the next row', 400, 400, 0, [10, 20]],
    ['across the tall row', 19_900, 300, 1, [496, 502]],
    ['the bottom', tops[1000] - 400, 400, 3, [987, 1000]],
    ['scrolled past the end (an elastic scroll)', tops[1000] + 500, 400, 2, [997, 1000]],
    ['above the top', -300, 400, 0, [0, 3]],
    ['no height yet', 0, 0, 0, [0, 1]],
  ];
  for (const [name, top, height, overscan, want] of cases) {
    assert.deepEqual(visibleRange(tops, top, height, overscan), want, name);
  }
  assert.deepEqual(visibleRange(rowTops([]), 0, 400, 5), [0, 0], 'an empty list');
  assert.equal(rowAt(tops, 20_000 + 199), 500, 'inside the tall row');
  assert.equal(rowAt(tops, 20_000 + 200), 501, 'the row after it');
});

test('the drawn list keeps the whole height, in order, with kept rows far from the view', () => {
  const plain = slices(tops, [10, 20], []);
  assert.deepEqual(plain[0], { gap: 400 });
  assert.deepEqual(rows(plain), Array.from({ length: 10 }, (_, i) => 10 + i));
  assert.equal(total(plain), tops[1000]);

  // The focused row at the end and the edited one at the top, out of view.
  const kept = slices(tops, [10, 20], [999, 3, 15, -1, 1000, 2.5]);
  assert.deepEqual(rows(kept), [3, ...Array.from({ length: 10 }, (_, i) => 10 + i), 999]);
  assert.deepEqual(kept.slice(0, 3), [{ gap: 120 }, { row: 3 }, { gap: 240 }]);
  assert.equal(total(kept), tops[1000]);
  assert.ok(!kept.some((s, i) => 'gap' in s && i > 0 && 'gap' in kept[i - 1]), 'no two gaps in a row');

  assert.deepEqual(slices(tops, [0, 1000], []).length, 1000, 'all rows, no gap');
  assert.deepEqual(slices(rowTops([]), [0, 0], [0]), [], 'an empty list');
});

test('unmeasured rows take the mean of the measured; a row gone is forgotten', () => {
  const h = new RowHeights(40);
  assert.equal(h.get('a'), 40);
  assert.equal(h.set('a', 30), true);
  assert.equal(h.set('b', 70), true);
  assert.equal(h.get('c'), 50);
  assert.equal(h.set('a', 30.2), false, 'under half a pixel is no change');
  assert.equal(h.set('a', Number.NaN), false);
  assert.equal(h.set('a', 50), true);
  assert.equal(h.get('c'), 60);
  h.keepOnly(['b']);
  assert.equal(h.size(), 1);
  assert.equal(h.get('a'), 70);
});
