// What each desktop-wide shortcut does in the main window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SWITCH_CHAIN_MS, ViewHistory, type ShortcutAction, type ShortcutState } from '../../frontend/src/lib/global_shortcuts';

function world() {
  const done: string[] = [];
  let clock = 0;
  let views: ViewHistory;
  const host = {
    go: (to: string) => { done.push('go ' + to); views.visit(to); },
    toggleSearch: () => done.push('search'),
    toggleFullscreen: () => done.push('full screen'),
    now: () => clock,
  };
  views = new ViewHistory(host);
  return {
    views,
    done,
    later: (ms: number) => { clock += ms; },
    press: (action: ShortcutAction, states: ShortcutState[] = ['Pressed', 'Released']) => {
      for (const s of states) views.on(action, s);
    },
  };
}

const CANVAS = '#/canvas/c1';
const MAIL = '#/app/c1/mail';
const DOCS = '#/app/c1/docs';
const FILES = '#/files/c1';

test('each action on the triggers it acts on', () => {
  const cases: { name: string; action: ShortcutAction; state: ShortcutState; done: string[] }[] = [
    { name: 'search on its press', action: 'toggle-search', state: 'Pressed', done: ['search'] },
    { name: 'search not on a release', action: 'toggle-search', state: 'Released', done: [] },
    { name: 'full screen on its release', action: 'toggle-window-mode', state: 'Released', done: ['full screen'] },
    { name: 'reopen with nothing closed', action: 'reopen-closed-window', state: 'Pressed', done: [] },
    { name: 'a switch with one view', action: 'switch-app', state: 'Pressed', done: [] },
  ];
  for (const c of cases) {
    const w = world();
    w.views.visit(CANVAS);
    w.views.on(c.action, c.state);
    assert.deepEqual(w.done, c.done, c.name);
  }
});

test('a switch goes to the view used before, and back on the next one', () => {
  const w = world();
  for (const v of [CANVAS, MAIL, DOCS]) w.views.visit(v);
  w.press('switch-app');
  assert.deepEqual(w.done, ['go ' + MAIL]);
  w.later(SWITCH_CHAIN_MS + 1);
  w.press('switch-app');
  assert.deepEqual(w.done, ['go ' + MAIL, 'go ' + DOCS]);
});

test('switches pressed in a row walk the list, either way, and where they end counts as used', () => {
  const w = world();
  for (const v of [CANVAS, FILES, MAIL, DOCS]) w.views.visit(v);
  w.press('switch-app');
  w.later(100);
  w.press('switch-app');
  w.later(100);
  w.press('switch-app');
  w.later(100);
  w.press('switch-app-forward');
  assert.deepEqual(w.done, ['go ' + MAIL, 'go ' + FILES, 'go ' + CANVAS, 'go ' + FILES]);
  w.later(SWITCH_CHAIN_MS + 1);
  w.press('switch-app');
  // FILES is now the latest: the one before it is DOCS.
  assert.equal(w.done.at(-1), 'go ' + DOCS);
  w.later(SWITCH_CHAIN_MS + 1);
  w.press('switch-app');
  assert.equal(w.done.at(-1), 'go ' + FILES);
});

test('reopen brings back the web app views left, the last first, each once', () => {
  const w = world();
  for (const v of [CANVAS, MAIL, CANVAS, DOCS, FILES]) w.views.visit(v);
  for (let i = 0; i < 3; i++) w.press('reopen-closed-window', ['Pressed']);
  assert.deepEqual(w.done, ['go ' + DOCS, 'go ' + MAIL]);
  // Left by the person again, a view can be reopened again.
  w.views.visit(CANVAS);
  w.press('reopen-closed-window', ['Pressed']);
  assert.deepEqual(w.done, ['go ' + DOCS, 'go ' + MAIL, 'go ' + MAIL]);
  // A view opened by hand is no longer closed.
  w.views.visit(DOCS);
  w.views.visit(FILES);
  w.views.visit(MAIL);
  w.press('reopen-closed-window', ['Pressed']);
  assert.deepEqual(w.done.at(-1), 'go ' + DOCS);
});

test('the lists are bounded', () => {
  const w = world();
  for (let i = 0; i < 100; i++) {
    w.views.visit('#/app/c1/a' + i);
    w.views.visit(CANVAS);
  }
  assert.equal(w.views.recent.length, 20);
  assert.equal(w.views.closed.length, 20);
  assert.equal(w.views.closed.at(-1), '#/app/c1/a99');
});
