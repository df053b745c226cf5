// The tabs' rects and the exit: none goes once the exit has begun, the page's
// ready answer waits for the ones on their way, and a cancelled exit or a new
// connection lets them go again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBridge, tick } from './fake_bridge';
import { TabMoves } from '../../frontend/src/lib/tab_moves';

const at = (x: number) => ({ x, y: 40, width: 300, height: 200 });
const rects = (bridge: ReturnType<typeof fakeBridge>) =>
  bridge.calls.filter((c) => c.cmd === 'set_browser_rect').map((c) => c.args);

function moves() {
  const bridge = fakeBridge();
  const before = bridge.listenerCount();
  const tabs = new TabMoves(bridge);
  const stop = tabs.start();
  const errors: unknown[] = [];
  const move = (id: string, x: number) => tabs.move(id, at(x), (e) => errors.push(e));
  return { bridge, before, tabs, stop, errors, move };
}

test('once the exit asks no rect goes, and the page is ready only when the rect on its way is answered', async () => {
  for (const stage of ['save', 'close']) {
    const { bridge, tabs, move } = moves();
    assert.equal(move('t1', 10), true, stage);
    bridge.emit('app-exit-prepare-requested', { requestId: 1, stage });
    assert.equal(move('t1', 20), false, stage);
    assert.equal(move('t2', 30), false, stage);
    assert.deepEqual(rects(bridge), [{ id: 't1', x: 10, y: 40, width: 300, height: 200 }], stage);
    let ready = false;
    void tabs.settled().then(() => { ready = true; });
    await tick();
    assert.equal(ready, false, stage);
    bridge.calls[0].resolve(null);
    await tick();
    assert.equal(ready, true, stage);
  }
});

test('a cancelled exit or a new connection lets the tabs move again and asks each surface for its rect', async () => {
  const cases: [string, (b: ReturnType<typeof fakeBridge>) => void, boolean][] = [
    ['the update exit is cancelled', (b) => b.emit('app-exit-prepare-requested', { requestId: 1, stage: 'cancel' }), true],
    ['the connection comes back', (b) => b.reconnect(), true],
    ['a second request of the same exit', (b) => b.emit('app-exit-prepare-requested', { requestId: 1, stage: 'close' }), false],
    ['a request without a stage', (b) => b.emit('app-exit-prepare-requested', null), false],
  ];
  for (const [name, after, moving] of cases) {
    const { bridge, tabs, move } = moves();
    let asked = 0;
    tabs.onThaw(() => { asked += 1; });
    bridge.emit('app-exit-prepare-requested', { requestId: 1, stage: 'save' });
    after(bridge);
    assert.equal(asked, moving ? 1 : 0, name);
    assert.equal(move('t1', 10), moving, name);
    assert.equal(rects(bridge).length, moving ? 1 : 0, name);
  }
  // Without an exit a new connection asks nobody: no rect changed.
  const { bridge, tabs } = moves();
  let asked = 0;
  tabs.onThaw(() => { asked += 1; });
  bridge.reconnect();
  assert.equal(asked, 0);
});

test('a tab the tab core closed gets no rect until it is opened again; a refused rect is the caller\'s error', async () => {
  const { bridge, before, tabs, stop, errors, move } = moves();
  bridge.emit('close-tab-event', { status: 'ok', data: { id: 't1' } });
  assert.equal(move('t1', 10), false);
  assert.equal(move('t2', 20), true);
  tabs.opened('t1');
  assert.equal(move('t1', 30), true);
  assert.deepEqual(rects(bridge).map((r) => (r as { id: string }).id), ['t2', 't1']);
  bridge.calls[0].reject('tab not found');
  bridge.calls[1].resolve(null);
  await tabs.settled();
  assert.deepEqual(errors, ['tab not found']);
  stop();
  assert.equal(bridge.listenerCount(), before);
  bridge.emit('app-exit-prepare-requested', { requestId: 2, stage: 'close' });
  assert.equal(move('t2', 40), true);
});

test('a tab has one rect on its way: a newer one waits for its answer, the newest replaces any waiting, and none goes once the exit asks', async () => {
  const { bridge, tabs, move } = moves();
  assert.equal(tabs.answered('t1'), null);
  assert.equal(move('t1', 10), true);
  assert.equal(move('t1', 20), true);
  assert.equal(move('t1', 30), true);
  // Another tab's rect does not wait for this one's.
  assert.equal(move('t2', 5), true);
  assert.deepEqual(rects(bridge).map((r) => [(r as { id: string }).id, (r as { x: number }).x]), [['t1', 10], ['t2', 5]]);
  let answered = false;
  void tabs.answered('t1')!.then(() => { answered = true; });
  bridge.calls[0].resolve(null);
  await tick();
  assert.deepEqual(rects(bridge).map((r) => (r as { x: number }).x), [10, 5, 30]);
  assert.equal(answered, false);
  bridge.calls[2].resolve(null);
  await tick();
  assert.equal(answered, true);
  assert.equal(tabs.answered('t1'), null);

  // A rect waiting when the exit asks stays unsent, and the page is ready
  // once the one on its way is answered.
  move('t1', 40);
  move('t1', 50);
  let waited = false;
  void tabs.answered('t1')!.then(() => { waited = true; });
  bridge.emit('app-exit-prepare-requested', { requestId: 1, stage: 'close' });
  let ready = false;
  void tabs.settled().then(() => { ready = true; });
  bridge.calls[3].resolve(null);
  await tick();
  assert.equal(ready, false, 't2 is still on its way');
  bridge.calls[1].resolve(null);
  await tick();
  assert.equal(ready, true);
  assert.equal(waited, true);
  assert.deepEqual(rects(bridge).map((r) => (r as { x: number }).x), [10, 5, 30, 40]);
});

test('a tab is shown again only once its hiding by a card that went is answered, a refused one too', async () => {
  const { bridge, tabs } = moves();
  const waits = (id: string) => {
    const seen = { done: false };
    void tabs.hidden(id).then(() => { seen.done = true; });
    return seen;
  };
  tabs.hide('t1');
  tabs.hide('t1');
  const shown = waits('t1');
  // A tab nobody hides waits for nothing.
  const other = waits('t2');
  await tick();
  assert.equal(other.done, true);
  assert.equal(shown.done, false);
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [
    ['hide_browser_tab', { id: 't1' }],
    ['hide_browser_tab', { id: 't1' }],
  ]);
  // The showing waits for the newest hiding, whose answer may be an error.
  bridge.calls[0].resolve(null);
  await tick();
  assert.equal(shown.done, false);
  bridge.calls[1].reject('tab not found');
  await tick();
  assert.equal(shown.done, true);
  const later = waits('t1');
  await tick();
  assert.equal(later.done, true);
});
