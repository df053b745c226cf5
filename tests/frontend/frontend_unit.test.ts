// The main window's pure modules: the live-pool mirror, the canvas geometry,
// highlight splitting, the note write debounce and the search's serial runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mirrorPool, type Pool, type Row } from '../../frontend/src/bridge';
import { boxOf, freeSpot, positionOf, readGeometry, reaches, shownRegion, type Box, type BoxKind } from '../../frontend/src/lib/geometry';
import { splitHighlights } from '../../frontend/src/lib/highlight';
import { pendingWrites, serialRuns } from '../../frontend/src/lib/debounce';
import geometryDocument from '../../frontend/canvas_geometry.json';
import { fakeBridge, tick } from './fake_bridge';

const CTX = '11111111-1111-4111-8111-111111111111';
const OTHER = '22222222-2222-4222-8222-222222222222';
const NOTES = 'pool.canvasNote.byContext';

const ins = (id: string, content: string) => ({ __op__: 'INSERT', __source__: 'local', id, content });
const del = (id: string) => ({ __op__: 'DELETE', __source__: 'local', id });
const changes = (sets: [string, string | null, unknown[]][]) =>
  ({ sets: sets.map(([name, contextId, list]) => ({ name, contextId, changes: list })) });
const contents = (pool: Pool<Row>) => pool.rows().map((r) => r.id + '=' + r.content);

// Each case: events before the reply, the reply's rows, events after it, and
// what the mirror then holds.
const cases: { name: string; before: unknown[]; reply: unknown[]; after: unknown[]; rows: string[] }[] = [
  {
    name: 'events before the reply are applied after its rows',
    before: [changes([[NOTES, CTX, [ins('b', 'B2'), ins('c', 'C')]]])],
    reply: [ins('a', 'A'), ins('b', 'B1')],
    after: [],
    rows: ['a=A', 'b=B2', 'c=C'],
  },
  {
    name: 'an insert replaces the row by id and a delete removes it',
    before: [],
    reply: [ins('a', 'A'), ins('b', 'B')],
    after: [changes([[NOTES, CTX, [ins('a', 'A2'), del('b'), del('missing')]]])],
    rows: ['a=A2'],
  },
  {
    name: 'a delete before the reply removes a row of the reply',
    before: [changes([[NOTES, CTX, [del('a')]]])],
    reply: [ins('a', 'A'), ins('b', 'B')],
    after: [],
    rows: ['b=B'],
  },
  {
    name: 'sets of another context or another pool are not applied',
    before: [changes([[NOTES, OTHER, [ins('x', 'X')]]])],
    reply: [ins('a', 'A')],
    after: [changes([[NOTES, OTHER, [del('a')]], ['pool.canvasApp.byContext', CTX, [del('a')]], [NOTES, null, [ins('y', 'Y')]]])],
    rows: ['a=A'],
  },
  {
    name: 'malformed payloads change nothing',
    before: [null, { sets: 'no' }],
    reply: [ins('a', 'A')],
    after: [{}, { sets: [null, { name: NOTES, contextId: CTX, changes: [{ __op__: 'INSERT' }, 7] }] }],
    rows: ['a=A'],
  },
];

// A reply's insert entries in the columns shape the mirror asks for: the
// keys once (in byte order, without the markers), then each row's values.
const inColumns = (entries: unknown[]) => {
  const columns = ['content', 'id'];
  return { initialChanges: [], columns, rows: entries.map((e) => columns.map((k) => (e as Record<string, unknown>)[k])) };
};

for (const c of cases) {
  for (const shape of ['rows', 'columns'] as const) {
    test(`pool mirror (${shape}): ${c.name}`, async () => {
      const bridge = fakeBridge();
      let seen = 0;
      const pool = mirrorPool(bridge, { name: NOTES, contextId: CTX }, () => { seen += 1; });
      assert.deepEqual(bridge.calls.map((x) => [x.cmd, x.args]), [
        ['db_subscribe_pool_changes', { input: { name: NOTES, contextId: CTX, shape: 'columns' } }],
      ]);
      for (const p of c.before) bridge.emit('db-pool-changes-event', p);
      assert.equal(seen, 0);
      bridge.calls[0].resolve(shape === 'rows' ? { initialChanges: c.reply } : inColumns(c.reply));
      await tick();
      for (const p of c.after) bridge.emit('db-pool-changes-event', p);
      assert.deepEqual(contents(pool), c.rows);
      assert.ok(pool.rows().every((r) => !('__op__' in r) && !('__source__' in r)));
      pool.close();
    });
  }
}

// The values every row shares come once, under "same": the rows are those
// the full lists would give, keys in the columns' order, and a list that
// still holds a shared column is of the wrong length.
test('pool mirror: a columns reply with shared values gives every row those values in their place', async () => {
  const bridge = fakeBridge();
  const pool = mirrorPool(bridge, { name: NOTES, contextId: CTX });
  const notes = [
    { color: '#F7EECC', content: 'A', context_id: CTX, id: 'a', scale: 0.25, tags: null },
    { color: '#F7EECC', content: 'B', context_id: CTX, id: 'b', scale: 0.25, tags: null },
  ];
  bridge.calls[0].resolve({
    initialChanges: [],
    columns: Object.keys(notes[0]),
    same: { color: '#F7EECC', context_id: CTX, scale: 0.25, tags: null },
    rows: [['A', 'a'], ['B', 'b'], ['#F7EECC', 'C', CTX, 'c', 0.25, null]],
  });
  await tick();
  assert.deepEqual(pool.rows(), notes);
  assert.deepEqual(Object.keys(pool.get('b')!), Object.keys(notes[0]));
  // A live change of one row after the read stands on its own.
  bridge.emit('db-pool-changes-event', { sets: [{ name: NOTES, contextId: CTX, changes: [{ ...notes[0], color: '#000000', __op__: 'INSERT' }] }] });
  assert.deepEqual(pool.get('a'), { ...notes[0], color: '#000000' });
  assert.deepEqual(pool.get('b'), notes[1]);
  // A "same" that is no object is read as none.
  bridge.reconnect();
  bridge.calls[1].resolve({ initialChanges: [], columns: ['content', 'id'], same: ['x'], rows: [['D', 'd']] });
  await tick();
  assert.deepEqual(pool.rows(), [{ content: 'D', id: 'd' }]);
  pool.close();
});

test('pool mirror: a columns reply builds the rows an entry would give, and skips what does not fit', async () => {
  const bridge = fakeBridge();
  const pool = mirrorPool(bridge, { name: NOTES, contextId: CTX });
  const note = { color: null, content: 'A', id: 'a', position_x: 0.5, tags: [1, { k: 'v' }] };
  bridge.calls[0].resolve({
    initialChanges: [],
    columns: Object.keys(note),
    rows: [
      Object.values(note),
      ['short', 'b'], // another length
      [null, 'C', 7, 1, null], // an id that is no text
      'not a row',
    ],
  });
  await tick();
  assert.deepEqual(pool.rows(), [note]);
  assert.deepEqual(Object.keys(pool.get('a')!), Object.keys(note));
  // Columns that are not all texts give no rows at all.
  bridge.reconnect();
  bridge.calls[1].resolve({ initialChanges: [], columns: ['id', 5], rows: [['x', 1]] });
  await tick();
  assert.deepEqual(pool.rows(), []);
  assert.equal(pool.error(), null);
  pool.close();
});

test('pool mirror: invalidation and reconnect read again, a stale reply is dropped, close removes listeners', async () => {
  const bridge = fakeBridge();
  const start = bridge.listenerCount();
  const pool = mirrorPool(bridge, { name: NOTES, contextId: CTX });
  bridge.calls[0].resolve({ initialChanges: [ins('a', 'A')] });
  await tick();
  bridge.emit('db-projection-invalidated-event', { reason: 'DB projection event delivery failed: changes: x' });
  assert.equal(bridge.calls.length, 2);
  bridge.reconnect();
  assert.equal(bridge.calls.length, 3);
  // The second read answers after the third: only the newest read counts.
  bridge.calls[2].resolve({ initialChanges: [ins('c', 'C')] });
  await tick();
  bridge.calls[1].resolve({ initialChanges: [ins('b', 'B')] });
  await tick();
  assert.deepEqual(contents(pool), ['c=C']);
  // A failed read shows its text and keeps the rows.
  bridge.reconnect();
  bridge.calls[3].reject('failed to query embedded DB live snapshot: boom');
  await tick();
  // Said in plain words; the raw text is the log's.
  assert.equal(pool.error(), 'The database could not do this. Try again; if it goes on, see Diagnostics.');
  assert.deepEqual(contents(pool), ['c=C']);
  pool.close();
  assert.equal(bridge.listenerCount(), start);
  bridge.emit('db-projection-invalidated-event', {});
  assert.equal(bridge.calls.length, 4);
});

// A card pool given a part of its canvas asks for that part first and shows
// it while the rest comes; the rest replaces it, keeping each row read the
// same as the very object. Only the first read asks for a part.
test('pool mirror: a part of the canvas comes first, then the whole pool', async () => {
  const bridge = fakeBridge();
  const near = { left: 0, top: 0, right: 1, bottom: 1, width: 0.2, height: 0.1 };
  let seen = 0;
  const pool = mirrorPool(bridge, { name: NOTES, contextId: CTX, near }, () => { seen += 1; });
  await tick();
  assert.deepEqual(bridge.calls.map((x) => x.args), [
    { input: { name: NOTES, contextId: CTX, shape: 'columns', near } },
    { input: { name: NOTES, contextId: CTX, shape: 'columns' } },
  ]);
  assert.equal(pool.near(), null);
  bridge.emit('db-pool-changes-event', changes([[NOTES, CTX, [ins('c', 'C')]]]));
  bridge.calls[0].resolve(inColumns([ins('a', 'A'), ins('b', 'B')]));
  await tick();
  assert.equal(seen, 1);
  assert.ok(pool.loading());
  assert.deepEqual(pool.near(), near);
  assert.deepEqual(contents(pool), ['a=A', 'b=B']);
  const a = pool.get('a');
  bridge.calls[1].resolve(inColumns([ins('a', 'A'), ins('b', 'B2'), ins('d', 'D')]));
  await tick();
  assert.equal(pool.loading(), false);
  assert.equal(pool.near(), null);
  // The change that came meanwhile stands on the whole read.
  assert.deepEqual(contents(pool), ['a=A', 'b=B2', 'd=D', 'c=C']);
  assert.equal(pool.get('a'), a);
  bridge.reconnect();
  assert.equal(bridge.calls.length, 3);
  assert.deepEqual(bridge.calls[2].args, { input: { name: NOTES, contextId: CTX, shape: 'columns' } });
  pool.close();
});

test('pool mirror: a part that fails or comes after the rest is not seen; a pool closed at once asks for no rest', async () => {
  const near = { left: 0, top: 0, right: 1, bottom: 1, width: 0.2, height: 0.1 };
  for (const late of [false, true]) {
    const bridge = fakeBridge();
    const pool = mirrorPool(bridge, { name: NOTES, contextId: CTX, near });
    await tick();
    bridge.calls[1].resolve(inColumns([ins('a', 'A'), ins('b', 'B')]));
    await tick();
    if (late) bridge.calls[0].resolve(inColumns([ins('x', 'X')]));
    else bridge.calls[0].reject('failed to query embedded DB live snapshot: boom');
    await tick();
    assert.deepEqual(contents(pool), ['a=A', 'b=B'], late ? 'late' : 'failed');
    assert.equal(pool.error(), null);
    assert.equal(pool.near(), null);
    pool.close();
  }
  const bridge = fakeBridge();
  mirrorPool(bridge, { name: NOTES, contextId: CTX, near }).close();
  await tick();
  assert.equal(bridge.calls.length, 0);
});

// A part still to be known (the view a canvas's stage will give) holds
// the first read back until it is; none known means the whole pool at once.
test('pool mirror: a part to come is asked for once known, and none known asks for the whole pool', async () => {
  const near = { left: 0, top: 0, right: 1, bottom: 1, width: 0.2, height: 0.1 };
  for (const known of [near, null]) {
    const bridge = fakeBridge();
    let give: (n: typeof near | null) => void = () => {};
    const pool = mirrorPool(bridge, { name: NOTES, contextId: CTX, near: new Promise((r) => (give = r)) });
    await tick();
    assert.equal(bridge.calls.length, 0);
    give(known);
    await tick();
    const whole = { input: { name: NOTES, contextId: CTX, shape: 'columns' } };
    assert.deepEqual(bridge.calls.map((x) => x.args), known ? [{ input: { ...whole.input, near } }, whole] : [whole]);
    pool.close();
  }
});

test('pool mirror: the snapshot pool keeps the newest image', async () => {
  const bridge = fakeBridge();
  const pool = mirrorPool(bridge, { name: 'pool.appState' });
  assert.deepEqual(bridge.calls.map((x) => [x.cmd, x.args]), [['db_subscribe_pool_snapshot', { input: { name: 'pool.appState' } }]]);
  bridge.emit('db-pool-snapshot-event', { name: 'pool.appState', rows: [{ active_context_id: OTHER, last_authenticated_user_id: null }] });
  bridge.calls[0].resolve({ initialRows: [{ active_context_id: CTX, last_authenticated_user_id: null }] });
  await tick();
  assert.deepEqual(pool.rows(), [{ active_context_id: OTHER, last_authenticated_user_id: null }]);
  bridge.emit('db-pool-snapshot-event', { name: 'pool.other', rows: [] });
  bridge.emit('db-pool-snapshot-event', { name: 'pool.appState', rows: [{ active_context_id: null, last_authenticated_user_id: null }] });
  assert.deepEqual(pool.rows(), [{ active_context_id: null, last_authenticated_user_id: null }]);
  pool.close();
});

const geometry = readGeometry(geometryDocument);

test('geometry: the model sizes are fractions of the reference viewport', () => {
  assert.deepEqual(geometry.app, { x: 0.3351851851851852, y: 0.32 });
  assert.deepEqual(geometry.note, { x: 0.16666666666666666, y: 0.16666666666666666 });
  assert.deepEqual(geometry.file, { x: 0.08333333333333333, y: 0.08333333333333333 });
  assert.deepEqual(geometry.gap, { x: 0.006944444444444444, y: 0.011111111111111112 });
});

test('geometry: boxes and positions', () => {
  const canvas = { width: 1440, height: 900 };
  const rows: [BoxKind, Record<string, unknown>, Record<string, unknown> | null, unknown][] = [
    // kind, row, stage, box
    ['app', { position_x: 0.5, position_y: 0.25, scale: 1 }, null, { left: 720, top: 225, width: 482.6666666666667, height: 288 }],
    ['note', { position_x: 0, position_y: 0, scale: 2 }, null, { left: 0, top: 0, width: 480, height: 300 }],
    ['file', { position_x: 0.1, position_y: 0.2, scale: 0.5 }, { relative_x: 0.1, relative_y: 0.1, scale: 2 }, { left: 0, top: 180, width: 120, height: 75 }],
    ['note', { position_x: 'x', position_y: null, scale: -1 }, { scale: 0 }, { left: 0, top: 0, width: 0, height: 0 }],
  ];
  for (const [kind, row, stage, box] of rows) {
    assert.deepEqual(boxOf(geometry, kind, row, canvas, stage), box, kind + ' ' + JSON.stringify(row));
  }
  assert.deepEqual(positionOf(720, 225, canvas, null), { positionX: 0.5, positionY: 0.25 });
  assert.deepEqual(positionOf(0, 180, canvas, { relative_x: 0.1, relative_y: 0.1, scale: 2 }), { positionX: 0.1, positionY: 0.2 });
  assert.throws(() => readGeometry({ canvas: { referenceViewport: { width: 0, height: 900 }, objects: {} } }), /reference viewport/);
});

test('drawn region: the view and its margins, cards in it or not, extreme coordinates kept finite', () => {
  assert.deepEqual(shownRegion(null, 0.25), { left: -0.25, top: -0.25, right: 1.25, bottom: 1.25 });
  assert.deepEqual(shownRegion({ relative_x: 2, relative_y: 1, scale: 2 }, 0.5), { left: 1.75, top: 0.75, right: 2.75, bottom: 1.75 });
  const view = shownRegion(null, 0.25);
  // A note is 1/6 of the canvas across and down at scale 1.
  const cases: [string, Record<string, unknown>, boolean][] = [
    ['in the view', { position_x: 0.5, position_y: 0.5, scale: 1 }, true],
    ['in the right margin', { position_x: 1.2, position_y: 0.5, scale: 1 }, true],
    ['past the right margin', { position_x: 1.3, position_y: 0.5, scale: 1 }, false],
    ['its right edge in the left margin', { position_x: -0.4, position_y: 0, scale: 1 }, true],
    ['its right edge past the left margin', { position_x: -0.45, position_y: 0, scale: 1 }, false],
    ['below the bottom margin', { position_x: 0.5, position_y: 1.3, scale: 1 }, false],
    ['a large card from far up and left over the view', { position_x: -10, position_y: -10, scale: 1e300 }, true],
    ['a large card far down and right', { position_x: 5, position_y: 5, scale: 1e300 }, false],
    ['at 1e300', { position_x: 1e300, position_y: 1e300, scale: 1 }, false],
    ['at -1e300', { position_x: -1e300, position_y: -1e300, scale: 1 }, false],
    ['no number: at the origin', { position_x: NaN, position_y: Infinity, scale: 'x' }, true],
  ];
  const canvas = { width: 1280, height: 800 };
  for (const [name, row, shown] of cases) {
    assert.equal(reaches(geometry, 'note', row, view), shown, name);
    const box = boxOf(geometry, 'note', row, canvas, null);
    assert.ok(Object.values(box).every(Number.isFinite), name + ': ' + JSON.stringify(box));
  }
  // A view moved to the far card finds it there, its box still finite.
  const far = { position_x: 1e300, position_y: 1e300, scale: 1 };
  const there = { relative_x: 1e300, relative_y: 1e300, scale: 1 };
  const farView = shownRegion(there, 0.25);
  assert.ok(Object.values(farView).every(Number.isFinite));
  assert.equal(reaches(geometry, 'note', far, farView), true);
  const box = boxOf(geometry, 'note', far, canvas, there);
  assert.deepEqual([box.left, box.top, Math.round(box.width), Math.round(box.height)], [0, 0, 213, 133]);
});

test('free spot: a new box keeps the gap to every box in view, or there is none', () => {
  const g = readGeometry(geometryDocument);
  const canvas = { width: 1440, height: 900 };
  // The gap is 10 px at the reference size; a note is 240 x 150.
  const note = (left: number, top: number): Box => ({ left, top, width: 240, height: 150 });
  const cases: { name: string; taken: Box[]; stage?: Record<string, unknown>; want: [number, number] | null }[] = [
    { name: 'empty canvas: the top left corner past the gap', taken: [], want: [10, 10] },
    { name: 'a box there: the next place right of it', taken: [note(10, 10)], want: [270, 10] },
    { name: 'a box a pixel short of the gap pushes on', taken: [note(10, 10), note(259, 10)], want: [510, 10] },
    { name: 'a full first row: the next row', taken: [note(0, 0), { left: 0, top: 0, width: 1440, height: 150 }], want: [10, 170] },
    { name: 'everything taken', taken: [{ left: 0, top: 0, width: 1440, height: 900 }], want: null },
    { name: 'a zoomed stage: the position in stage terms', taken: [], stage: { relative_x: 0.5, relative_y: 0.25, scale: 2 }, want: [10, 10] },
  ];
  for (const c of cases) {
    const spot = freeSpot(g, 'note', c.taken, canvas, c.stage);
    if (c.want === null) {
      assert.equal(spot, null, c.name);
      continue;
    }
    assert.ok(spot, c.name);
    const placed = boxOf(g, 'note', { position_x: spot.positionX, position_y: spot.positionY, scale: 1 }, canvas, c.stage);
    assert.deepEqual([Math.round(placed.left), Math.round(placed.top)], c.want, c.name);
    for (const t of c.taken) {
      const apart = placed.left >= t.left + t.width + 10 || t.left >= placed.left + placed.width + 10
        || placed.top >= t.top + t.height + 10 || t.top >= placed.top + placed.height + 10;
      assert.ok(apart, c.name + ': overlaps ' + JSON.stringify(t));
    }
  }
});

test('highlights: ranges in UTF-16 units, clamped, merged, never splitting an emoji', () => {
  const show = (text: string, ranges: unknown) => splitHighlights(text, ranges).map((p) => (p.marked ? '[' + p.text + ']' : p.text)).join('');
  const rows: [string, unknown, string][] = [
    ['hello world', [{ start: 6, end: 11 }], 'hello [world]'],
    ['😀 note', [{ start: 3, end: 7 }], '😀 [note]'],
    ['a😀b', [{ start: 2, end: 3 }], 'a[😀]b'],
    ['abc', [{ start: 1, end: 99 }], 'a[bc]'],
    ['abc', [{ start: 5, end: 9 }, { start: -3, end: 1 }], '[a]bc'],
    ['abcdef', [{ start: 3, end: 5 }, { start: 0, end: 2 }, { start: 1, end: 3 }], '[abcde]f'],
    ['abc', [{ start: 2, end: 1 }, { start: 1.5, end: 2 }, null], 'abc'],
    ['<b>x</b>', [{ start: 3, end: 4 }], '<b>[x]</b>'],
    ['', [{ start: 0, end: 1 }], ''],
  ];
  for (const [text, ranges, want] of rows) assert.equal(show(text, ranges), want, text);
});

function fakeTimers() {
  let now = 0;
  let next = 1;
  const timers = new Map<unknown, { at: number; fn: () => void }>();
  return {
    set: (fn: () => void, ms: number) => { timers.set(next, { at: now + ms, fn }); return next++; },
    clear: (id: unknown) => { timers.delete(id); },
    advance(ms: number) {
      now += ms;
      for (const [id, t] of Array.from(timers)) if (t.at <= now) { timers.delete(id); t.fn(); }
    },
  };
}

test('note writes: debounced to the last value, flushed on demand, failures reported', async () => {
  const sent: string[] = [];
  const timers = fakeTimers();
  const writes = pendingWrites<string, string>((key, value) => {
    sent.push(key + '=' + value);
    return value === 'bad' ? Promise.reject(new Error('refused')) : Promise.resolve();
  }, 400, timers);
  writes.write('n1', 'h');
  timers.advance(300);
  writes.write('n1', 'hi');
  timers.advance(300);
  assert.deepEqual(sent, []);
  timers.advance(100);
  await tick();
  assert.deepEqual(sent, ['n1=hi']);
  writes.write('n1', 'one');
  writes.write('n2', 'bad');
  writes.write('n3', 'three');
  await writes.flush('n3');
  assert.deepEqual(sent, ['n1=hi', 'n3=three']);
  const failures = await writes.flushAll();
  assert.deepEqual(sent, ['n1=hi', 'n3=three', 'n1=one', 'n2=bad']);
  assert.deepEqual(failures.map(([k, e]) => k + ': ' + (e as Error).message), ['n2: refused']);
  assert.equal(writes.pending(), 0);
  timers.advance(1000);
  await tick();
  assert.equal(sent.length, 4);
});

test('search runs: the first trigger runs at once, triggers in flight make one more run, a failure ends its run only', async () => {
  const started: number[] = [];
  const finish: (() => void)[] = [];
  let input = 0;
  const runs = serialRuns(() => {
    started.push(input);
    return new Promise<void>((resolve, reject) => finish.push(input === 3 ? () => reject(new Error('down')) : resolve));
  });
  input = 1;
  runs.trigger();
  await tick();
  assert.deepEqual(started, [1]);
  assert.equal(runs.busy(), true);
  for (input = 2; input <= 3; input++) runs.trigger();
  input = 3;
  await tick();
  assert.deepEqual(started, [1], 'nothing more while one is in flight');
  finish[0]();
  await tick();
  assert.deepEqual(started, [1, 3], 'one more run, reading the newest input');
  finish[1]();
  await tick();
  assert.equal(runs.busy(), false);
  input = 4;
  runs.trigger();
  await tick();
  assert.deepEqual(started, [1, 3, 4], 'a failed run does not stop later ones');
});
