// The live surface's pure half: where input lands in the tab and which
// frames get decoded and drawn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameQueue, keyInput, modifierBits, pointerInput, SurfaceKeep, tabPoint, wheelInput } from '../../frontend/src/lib/live';
import { PixelPool } from '../../frontend/src/lib/frame_pixels';

const none = { altKey: false, ctrlKey: false, metaKey: false, shiftKey: false };

test('live surface: a point of the page lands where the tab shows it', () => {
  // A card drawn at half the size its tab lays out at, and one drawn at its own size.
  const half = { left: 100, top: 50, width: 400, height: 300 };
  const tab = { width: 800, height: 600 };
  const cases: [string, number, number, typeof half, typeof tab, { x: number; y: number }][] = [
    ['the top left corner', 100, 50, half, tab, { x: 0, y: 0 }],
    ['the middle, scaled up', 300, 200, half, tab, { x: 400, y: 300 }],
    ['the bottom right corner', 500, 350, half, tab, { x: 800, y: 600 }],
    ['a fraction rounds to the nearest pixel', 100.3, 50.8, half, tab, { x: 1, y: 2 }],
    ['left of and above the surface: its edge', 20, -10, half, tab, { x: 0, y: 0 }],
    ['right of and below the surface: its edge', 900, 700, half, tab, { x: 800, y: 600 }],
    ['a surface at its own size', 110, 60, { left: 10, top: 10, width: 320, height: 200 }, { width: 320, height: 200 }, { x: 100, y: 50 }],
    ['a surface not laid out yet', 10, 10, { left: 0, top: 0, width: 0, height: 0 }, tab, { x: 0, y: 0 }],
  ];
  for (const [name, x, y, area, size, want] of cases) assert.deepEqual(tabPoint(x, y, area, size), want, name);
});

test('live surface: modifier keys are the tab core\'s bits', () => {
  const cases: [Partial<typeof none>, number][] = [
    [{}, 0], [{ altKey: true }, 1], [{ ctrlKey: true }, 2], [{ metaKey: true }, 4], [{ shiftKey: true }, 8],
    [{ ctrlKey: true, shiftKey: true }, 10], [{ altKey: true, ctrlKey: true, metaKey: true, shiftKey: true }, 15],
  ];
  for (const [keys, want] of cases) assert.equal(modifierBits({ ...none, ...keys }), want, JSON.stringify(keys));
});

test('live surface: pointer, wheel and key events as the tab reads them', () => {
  const area = { left: 0, top: 0, width: 200, height: 100 };
  const tab = { width: 400, height: 200 };
  const at = { clientX: 50, clientY: 25, button: 0, detail: 1 };
  assert.deepEqual(pointerInput({ ...none, ...at, type: 'pointermove' }, area, tab), { type: 'pointerMove', x: 100, y: 50, modifiers: 0 });
  assert.deepEqual(pointerInput({ ...none, ...at, type: 'pointerdown', detail: 2, shiftKey: true }, area, tab),
    { type: 'pointerDown', x: 100, y: 50, modifiers: 8, button: 'left', clickCount: 2 });
  assert.deepEqual(pointerInput({ ...none, ...at, type: 'pointerup', button: 2, detail: 0 }, area, tab),
    { type: 'pointerUp', x: 100, y: 50, modifiers: 0, button: 'right', clickCount: 1 });
  assert.deepEqual(pointerInput({ ...none, ...at, type: 'pointerdown', button: 1, detail: 7 }, area, tab),
    { type: 'pointerDown', x: 100, y: 50, modifiers: 0, button: 'middle', clickCount: 3 });
  assert.equal(pointerInput({ ...none, ...at, type: 'pointercancel' }, area, tab), null);

  // Lines and pages become pixels; a huge delta is held to the tab core's bound.
  const wheel = { ...none, clientX: 200, clientY: 100 };
  assert.deepEqual(wheelInput({ ...wheel, deltaX: 0, deltaY: 120.4, deltaMode: 0 }, area, tab), { type: 'wheel', x: 400, y: 200, deltaX: 0, deltaY: 120 });
  assert.deepEqual(wheelInput({ ...wheel, deltaX: -2, deltaY: 3, deltaMode: 1 }, area, tab), { type: 'wheel', x: 400, y: 200, deltaX: -80, deltaY: 120 });
  assert.deepEqual(wheelInput({ ...wheel, deltaX: 0, deltaY: -1e9, deltaMode: 2 }, area, tab), { type: 'wheel', x: 400, y: 200, deltaX: 0, deltaY: -10000 });

  const cases: [string, Parameters<typeof keyInput>[0], unknown][] = [
    ['a letter carries its text', { ...none, type: 'keydown', key: 'a', code: 'KeyA' }, { type: 'keyDown', key: 'a', code: 'KeyA', modifiers: 0, text: 'a' }],
    ['a shifted letter', { ...none, type: 'keydown', key: 'A', code: 'KeyA', shiftKey: true }, { type: 'keyDown', key: 'A', code: 'KeyA', modifiers: 8, text: 'A' }],
    ['an emoji is one character', { ...none, type: 'keydown', key: '😀', code: '' }, { type: 'keyDown', key: '😀', code: '', modifiers: 0, text: '😀' }],
    ['Enter', { ...none, type: 'keydown', key: 'Enter', code: 'Enter' }, { type: 'keyDown', key: 'Enter', code: 'Enter', modifiers: 0, text: '\r' }],
    ['a named key has no text', { ...none, type: 'keydown', key: 'ArrowLeft', code: 'ArrowLeft' }, { type: 'keyDown', key: 'ArrowLeft', code: 'ArrowLeft', modifiers: 0 }],
    ['a shortcut has no text', { ...none, type: 'keydown', key: 'a', code: 'KeyA', ctrlKey: true }, { type: 'keyDown', key: 'a', code: 'KeyA', modifiers: 2 }],
    ['a key up has no text', { ...none, type: 'keyup', key: 'a', code: 'KeyA' }, { type: 'keyUp', key: 'a', code: 'KeyA', modifiers: 0 }],
    ['a key press is not passed', { ...none, type: 'keypress', key: 'a', code: 'KeyA' }, null],
  ];
  for (const [name, e, want] of cases) assert.deepEqual(keyInput(e), want, name);
});

// A decoder the test finishes by hand, one frame at a time.
function queueWithDecoder() {
  const decoding: { frame: { sequence: number }; finish: () => void; fail: () => void }[] = [];
  const drawn: number[] = [];
  const disposed: number[] = [];
  const errors: unknown[] = [];
  const queue = new FrameQueue<{ sequence: number }, number>(
    (frame) => new Promise((resolve, reject) => decoding.push({ frame, finish: () => resolve(frame.sequence), fail: () => reject(new Error('bad JPEG')) })),
    (image) => drawn.push(image), (image) => disposed.push(image), (e) => errors.push(e));
  return { queue, decoding, drawn, disposed, errors };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

test('live surface: frames that come while one decodes wait, and only the newest of them is decoded', async () => {
  const q = queueWithDecoder();
  q.queue.push({ sequence: 1 });
  q.queue.push({ sequence: 2 });
  q.queue.push({ sequence: 3 });
  q.queue.push({ sequence: 4 });
  assert.deepEqual(q.decoding.map((d) => d.frame.sequence), [1], 'one decode at a time');
  q.decoding[0].finish();
  await settle();
  assert.deepEqual(q.drawn, [1]);
  assert.deepEqual(q.decoding.map((d) => d.frame.sequence), [1, 4], 'frames 2 and 3 were dropped');
  q.decoding[1].finish();
  await settle();
  assert.deepEqual(q.drawn, [1, 4]);
  // An older frame than the one drawn is never decoded; a failed decode
  // is reported and the next frame still comes.
  q.queue.push({ sequence: 3 });
  assert.equal(q.decoding.length, 2);
  q.queue.push({ sequence: 5 });
  q.decoding[2].fail();
  await settle();
  assert.equal(q.errors.length, 1);
  assert.equal((q.errors[0] as Error).message, 'bad JPEG');
  q.queue.push({ sequence: 6 });
  q.decoding[3].finish();
  await settle();
  assert.deepEqual(q.drawn, [1, 4, 6]);
});

test('live surface: a closed queue draws nothing more and lets go of what was decoding', async () => {
  const q = queueWithDecoder();
  q.queue.push({ sequence: 1 });
  q.queue.push({ sequence: 2 });
  q.queue.close();
  q.decoding[0].finish();
  await settle();
  assert.deepEqual(q.drawn, []);
  assert.deepEqual(q.disposed, [1]);
  assert.equal(q.decoding.length, 1, 'the waiting frame is not decoded');
  q.queue.push({ sequence: 3 });
  assert.equal(q.decoding.length, 1);
});

test('live surface: a restarted stream counts its frames from the start', async () => {
  const q = queueWithDecoder();
  q.queue.push({ sequence: 9 });
  q.decoding[0].finish();
  await settle();
  q.queue.restart();
  q.queue.push({ sequence: 0 });
  q.decoding[1].finish();
  await settle();
  assert.deepEqual(q.drawn, [9, 0]);
});

// Buffers as the pool makes them, counted.
function countedPool(perSize = 1, sizes = 4) {
  let made = 0;
  const clock = { at: 0 };
  const pool = new PixelPool((width, height) => {
    made += 1;
    return { width, height, n: made };
  }, perSize, sizes, () => clock.at);
  return { pool, made: () => made, clock };
}

test('live surface: frames of one size share the pool\'s buffers, never one at a time', () => {
  const { pool, made } = countedPool();
  // Two cards decoding at once.
  const a = pool.take(800, 420);
  const b = pool.take(800, 420);
  assert.notEqual(a, b);
  pool.give(a);
  pool.give(b);
  assert.equal(pool.kept(), 1, 'one buffer of a size is kept');
  // Many frames after, one after the other, of five cards: no new buffer.
  for (let i = 0; i < 50; i += 1) pool.give(pool.take(800, 420));
  assert.equal(made(), 2);
  assert.equal(pool.take(640, 480).width, 640, 'another size gets a buffer of its size');
});

test('live surface: a buffer given back twice, or never lent, is not lent to two surfaces', () => {
  const { pool } = countedPool(4);
  const a = pool.take(10, 10);
  pool.give(a);
  pool.give(a);
  pool.give({ width: 10, height: 10, n: -1 });
  const first = pool.take(10, 10);
  const second = pool.take(10, 10);
  assert.notEqual(first, second);
  assert.notEqual(second.n, -1);
  assert.equal(pool.kept(), 0);
});

test('live surface: the pool keeps a few buffers of a few sizes', () => {
  const { pool } = countedPool(2, 3);
  const many = Array.from({ length: 6 }, () => pool.take(100, 100));
  many.forEach((b) => pool.give(b));
  assert.equal(pool.kept(), 2, 'two of a size');
  for (const w of [200, 300, 400, 500]) pool.give(pool.take(w, 100));
  assert.equal(pool.kept(), 3, 'the three newest sizes, one each');
});

test('live surface: the pool lets go of a size no frame came at for a while', () => {
  const { pool, clock } = countedPool(2, 4);
  pool.give(pool.take(800, 600));
  pool.give(pool.take(320, 200));
  assert.equal(pool.kept(), 2);
  // Frames keep coming at one size only: the other's buffer goes.
  for (clock.at = 500; clock.at <= 3000; clock.at += 500) pool.give(pool.take(800, 600));
  assert.equal(pool.kept(), 1, 'only the size in use');
  // Nothing at all comes: the next look lets everything go.
  clock.at += 5000;
  pool.trim();
  assert.equal(pool.kept(), 0);
});

test('live surface: a surface out of view or in a hidden window lets its pixels go and draws its last frame when seen', () => {
  const node = { width: 800, height: 600 };
  let redraws = 0;
  const keep = new SurfaceKeep(
    () => node,
    () => {
      redraws += 1;
      node.width = 800;
      node.height = 600;
    },
  );
  // Each step: what changes, then whether frames are drawn, the backing's width, and the redraws so far.
  const steps: [string, () => void, boolean, number, number][] = [
    ['seen at first', () => {}, true, 800, 0],
    ['seen again: nothing changes', () => keep.inView(true), true, 800, 0],
    ['scrolled out of view', () => keep.inView(false), false, 0, 0],
    ['the window hidden as well', () => keep.pageVisible(false), false, 0, 0],
    ['back in view, the window still hidden', () => keep.inView(true), false, 0, 0],
    ['the window shown', () => keep.pageVisible(true), true, 800, 1],
    ['the window hidden', () => keep.pageVisible(false), false, 0, 1],
    ['shown again', () => keep.pageVisible(true), true, 800, 2],
  ];
  for (const [name, change, drawing, width, count] of steps) {
    change();
    assert.equal(keep.drawing(), drawing, name);
    assert.equal(node.width, width, name);
    assert.equal(node.height, width === 0 ? 0 : 600, name);
    assert.equal(redraws, count, name);
  }
  // A surface already gone is left alone.
  const gone = new SurfaceKeep(() => null, () => {});
  gone.inView(false);
  assert.equal(gone.drawing(), false);
});
