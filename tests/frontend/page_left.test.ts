// The page left for another: which one is kept hidden for a moment, and
// when those waiting for the page shown to have drawn are told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { leftPageKept, pageDrawn, whenPageDrawn } from '../../frontend/src/lib/page_left';
import type { FrameClock } from '../../frontend/src/lib/frame_batch';

const ID = '1b4e28ba-2fa1-11d2-883f-0016d3cca427';

test('only a canvas left for Files is kept', () => {
  const cases: [string, string, string, string | null][] = [
    ['a canvas for Files', '#/canvas/' + ID, '#/files/' + ID, '#/canvas/' + ID],
    ["a canvas for another context's Files", '#/canvas/' + ID, '#/files/abc', '#/canvas/' + ID],
    ['a canvas for another canvas', '#/canvas/' + ID, '#/canvas/abc', null],
    ['a canvas for search', '#/canvas/' + ID, '#/search', null],
    ['Files for a canvas', '#/files/' + ID, '#/canvas/' + ID, null],
    ['the home page for Files', '#/', '#/files/' + ID, null],
    ['a route that is no canvas', '#/canvas/' + ID + '/x', '#/files/' + ID, null],
    ['Files of no context', '#/canvas/' + ID, '#/files/', null],
    ['an id that is no id', '#/canvas/<img>', '#/files/' + ID, null],
  ];
  for (const [what, from, to, kept] of cases) assert.equal(leftPageKept(from, to), kept, what);
});

// A clock whose frames and timers run when the test says.
function testClock() {
  const frames: (() => void)[] = [];
  const timers: (() => void)[] = [];
  const clock: FrameClock = {
    frame: (fn) => frames.push(fn),
    cancelFrame: () => {},
    later: (fn) => timers.push(fn),
    cancelLater: () => {},
  };
  const runFrame = () => frames.splice(0).forEach((fn) => fn());
  const runTimers = () => timers.splice(0).forEach((fn) => fn());
  return { clock, runFrame, runTimers, idle: () => frames.length === 0 && timers.length === 0 };
}

test('those waiting hear of the drawn page after the frame that draws it and one more, once each', () => {
  const c = testClock();
  const heard: string[] = [];
  const stopA = whenPageDrawn(() => heard.push('a'));
  const stopB = whenPageDrawn(() => heard.push('b'));
  stopB();
  pageDrawn(c.clock);
  c.runFrame();
  c.runTimers();
  assert.deepEqual(heard, [], 'not in the frame that draws it');
  c.runFrame();
  assert.deepEqual(heard, [], 'not inside the next frame either');
  c.runTimers();
  assert.deepEqual(heard, ['a'], 'after it; a wait stopped hears nothing');
  pageDrawn(c.clock);
  assert.ok(c.idle(), 'nobody waits: nothing is scheduled');
  stopA();
});

test('a wait stopped between the page saying it drew and the frames hears nothing', () => {
  const c = testClock();
  const heard: string[] = [];
  const stop = whenPageDrawn(() => heard.push('late'));
  pageDrawn(c.clock);
  stop();
  c.runFrame();
  c.runFrame();
  c.runTimers();
  assert.deepEqual(heard, []);
});
