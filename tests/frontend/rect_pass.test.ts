// The live tabs' surfaces are measured together once a frame: every rect
// read before any move goes, each surface once however often it was marked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { manualClock } from './manual_clock';
import { rectPass, type RectSync } from '../../frontend/src/lib/rect_pass';

// Surfaces at given widths (null: nothing to measure); the log says what was read and sent, in order.
function surfaces(widths: Record<string, number | null>) {
  const log: string[] = [];
  const sync = (name: string): RectSync<number> => ({
    read: () => (log.push('read ' + name), widths[name]),
    send: (at) => log.push(`send ${name} ${at}`),
  });
  return { log, sync: Object.fromEntries(Object.keys(widths).map((n) => [n, sync(n)])) };
}

test('rect pass: marked surfaces are read together in the frame, then their moves sent, each once', () => {
  const c = manualClock();
  const p = rectPass(c.clock);
  const s = surfaces({ a: 300, b: 200, closed: null });
  // Answers in separate tasks, each re-rendering one card.
  for (const name of ['a', 'b', 'a', 'closed', 'b']) p.mark(s.sync[name]);
  assert.deepEqual(s.log, [], 'nothing is read before the frame');
  assert.equal(p.waiting(), 3);
  c.frame();
  assert.deepEqual(s.log, ['read a', 'read b', 'read closed', 'send a 300', 'send b 200']);
  assert.equal(c.armed(), 0, 'the fallback went with the frame');
  s.log.length = 0;
  c.frame();
  assert.deepEqual(s.log, [], 'a surface not marked again is not read again');
});

test('rect pass: a dropped surface is not read, a hidden page measures after the fallback, a mark during a pass waits for the next', () => {
  const c = manualClock();
  const p = rectPass(c.clock);
  const s = surfaces({ a: 10, gone: 20, again: 30 });
  p.mark(s.sync.a);
  p.mark(s.sync.gone);
  p.drop(s.sync.gone);
  // No frames come (the page is hidden): the fallback counts as one.
  c.fallback();
  assert.deepEqual(s.log, ['read a', 'send a 10']);
  s.log.length = 0;
  // A send that marks a surface (its move changed the layout) measures it next frame.
  const again = s.sync.again;
  const moving: RectSync<number> = { read: again.read, send: (at) => (again.send(at), p.mark(again)) };
  p.mark(moving);
  c.frame();
  assert.deepEqual(s.log, ['read again', 'send again 30']);
  c.frame();
  assert.deepEqual(s.log, ['read again', 'send again 30', 'read again', 'send again 30']);
  p.mark(s.sync.a);
  p.drop(s.sync.a);
  assert.equal(c.armed(), 0, 'dropping the only one waiting leaves nothing scheduled');
});

test('rect pass: a move under every surface marks the ones followed, once each, until they are let go', () => {
  const c = manualClock();
  const p = rectPass(c.clock);
  p.moved();
  assert.equal(c.armed(), 0, 'with none followed a move schedules nothing');
  const s = surfaces({ a: 1, b: 2, other: 3 });
  const stopA = p.follow(s.sync.a);
  const stopB = p.follow(s.sync.b);
  p.mark(s.sync.b);
  p.moved();
  assert.deepEqual(s.log, [], 'nothing is read before the frame');
  c.frame();
  assert.deepEqual(s.log, ['read b', 'read a', 'send b 2', 'send a 1'], 'a surface also marked on its own is read once');
  s.log.length = 0;
  // One let go while it waits: it is neither read now nor marked by the next move.
  p.moved();
  stopA();
  assert.equal(p.waiting(), 1);
  c.frame();
  p.moved();
  c.frame();
  assert.deepEqual(s.log, ['read b', 'send b 2', 'read b', 'send b 2']);
  stopB();
  p.moved();
  assert.equal(c.armed(), 0, 'every surface let go: a move schedules nothing');
});
