// Live tabs are asked for after the frame that drew their cards, all
// surfaces measured in one pass, those in view before those out of view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { manualClock } from './manual_clock';
import { tabOpenings, type Place } from '../../frontend/src/lib/tab_openings';

const VIEW = { width: 1000, height: 800 };

// Surfaces at given places; the log says what was read and opened, in order.
function surfaces(places: Record<string, Place>) {
  const log: string[] = [];
  const opened = new Map<string, Place>();
  const opening = (name: string) => ({
    measure: () => (log.push('measure ' + name), places[name]),
    open: (at: Place) => (log.push('open ' + name), opened.set(name, at)),
  });
  return { log, opened, opening };
}

const at = (left: number, top: number, width = 300, height = 200): Place => ({ left, top, width, height });

test('tab openings: none while the cards mount; those in view after the frame, the rest a frame later, each measured once a pass', () => {
  const c = manualClock();
  const places = { a: at(10, 10), off: at(10, 2000), b: at(900, 700), left: at(-400, 0), c: at(-100, -100) };
  const s = surfaces(places);
  const o = tabOpenings(c.clock, () => VIEW);
  for (const name of Object.keys(places)) o.add(s.opening(name));
  assert.deepEqual(s.log, [], 'nothing is read or opened while mounting');
  c.frame();
  // One read pass before any opening: no layout forced between them.
  assert.deepEqual(s.log, ['measure a', 'measure off', 'measure b', 'measure left', 'measure c', 'open a', 'open b', 'open c']);
  assert.deepEqual(s.opened.get('b'), places.b, 'opened where it was measured');
  assert.equal(o.waiting(), 2);
  s.log.length = 0;
  // Scrolled meanwhile: the rest are measured again where they now stand.
  places.off = at(10, 500);
  c.frame();
  assert.deepEqual(s.log, ['measure off', 'measure left', 'open off']);
  s.log.length = 0;
  c.frame();
  assert.deepEqual(s.log, ['measure left', 'open left'], 'out of view, still opened once nothing in view waits');
  assert.equal(o.waiting(), 0);
  assert.equal(c.armed(), 0, 'nothing stays scheduled');
});

test('tab openings: a dropped surface is never read or opened, a hidden page opens after the fallback, a late one joins the next pass', () => {
  const c = manualClock();
  const s = surfaces({ a: at(0, 0), gone: at(0, 0), hidden: at(0, 0, 0, 0), late: at(50, 50) });
  const o = tabOpenings(c.clock, () => VIEW);
  o.add(s.opening('a'));
  const drop = o.add(s.opening('gone'));
  o.add(s.opening('hidden'));
  drop();
  drop();
  // No frames come (the page is hidden): the fallback counts as one.
  c.fallback();
  assert.deepEqual(s.log, ['measure a', 'measure hidden', 'open a']);
  o.add(s.opening('late'));
  s.log.length = 0;
  c.frame();
  assert.deepEqual(s.log, ['measure hidden', 'measure late', 'open late']);
  s.log.length = 0;
  c.frame();
  assert.deepEqual(s.log, ['measure hidden', 'open hidden'], 'a surface of no size opens last');
  const last = o.add(s.opening('a'));
  last();
  assert.equal(c.armed(), 0, 'dropping the only one waiting leaves nothing scheduled');
});
