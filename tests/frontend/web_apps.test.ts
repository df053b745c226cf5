// Web apps on the canvas: the size and place of a new one, the address typed
// for it, the name its page gives it and when its use counts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boxOf, newAppScale, placeBox, readGeometry, viewOfAll, viewShowing, type Box } from '../../frontend/src/lib/geometry';
import { isPrivateHost, notWebAddress, notWebScheme, readWebAddress, typedAddress, TOO_LONG, CONTROLS, TYPE_AN_ADDRESS } from '../../frontend/src/lib/urlbar';
import { cleanTitle, nameFromTitle } from '../../frontend/src/lib/app_names';
import { NAME_MAX } from '../../frontend/src/lib/menus';
import { AppUse, SAME_USE_MS } from '../../frontend/src/lib/app_use';
import { pageEventWords } from '../../frontend/src/lib/page_events';
import geometryDocument from '../../frontend/canvas_geometry.json';

const g = readGeometry(geometryDocument);
const overlapping = (a: Box, b: Box) =>
  a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

test('web apps: a new one is the size of a small browser window at the zoom, never the model card or more than the view', () => {
  const cases: [string, { width: number; height: number }, number, number, number][] = [
    // canvas, zoom, the card's width and height on screen, within a pixel
    ['1280x800 window', { width: 966, height: 604 }, 1, 800, 477],
    ['zoomed out', { width: 966, height: 604 }, 0.5, 400, 238],
    ['a wide canvas', { width: 2000, height: 500 }, 1, 800, 191],
    ['a tall canvas, bounded by the height', { width: 966, height: 1200 }, 1, 506, 600],
    ['smaller than a browser window: the view', { width: 700, height: 438 }, 1, 690, 412],
    ['zoomed in past the view: the model card', { width: 966, height: 604 }, 4, 1295, 773],
  ];
  for (const [name, canvas, zoom, width, height] of cases) {
    const scale = newAppScale(g, canvas, zoom);
    const box = boxOf(g, 'app', { position_x: 0, position_y: 0, scale }, canvas, { scale: zoom });
    assert.ok(Math.abs(box.width - width) <= 1 && Math.abs(box.height - height) <= 1, `${name}: ${box.width}x${box.height}`);
    assert.ok(scale >= 1, name + ': never below the model card');
  }
});

test('web apps: a new one goes to free space in view, else to the nearest free space on the canvas with a view that shows it', () => {
  const canvas = { width: 966, height: 604 };
  const scale = newAppScale(g, canvas);
  const card = (x: number, y: number) => boxOf(g, 'app', { position_x: x, position_y: y, scale }, canvas);
  // Empty: in view, at the top left.
  const empty = placeBox(g, 'app', [], canvas, null, scale);
  assert.equal(empty.inView, true);
  // One full-sized card fills the view: the next goes beside it, out of view.
  const stage = { relative_x: 0, relative_y: 0, scale: 1 };
  const taken = [card(empty.positionX, empty.positionY)];
  // And a full canvas: a grid of cards around the view.
  for (let i = -3; i <= 3; i++) for (let j = -3; j <= 3; j++) if (i || j) taken.push(card(i * 0.9, j * 0.85));
  for (const [name, boxes] of [['one card', taken.slice(0, 1)], ['a full canvas', taken]] as const) {
    const at = placeBox(g, 'app', boxes as Box[], canvas, stage, scale);
    assert.equal(at.inView, false, name);
    const box = card(at.positionX, at.positionY);
    assert.ok(!boxes.some((b) => overlapping(b, box)), name + ': clear of every card');
    const view = viewShowing(g, 'app', at, scale, stage);
    const shown = boxOf(g, 'app', { position_x: at.positionX, position_y: at.positionY, scale }, canvas, view);
    assert.ok(shown.left >= 0 && shown.top >= 0 && shown.left + shown.width <= canvas.width && shown.top + shown.height <= canvas.height,
      name + ': the view moved there shows it whole');
  }
  // Nearest first: with one card in view the next one is just below it (the view is wider than high).
  const beside = card(...((p) => [p.positionX, p.positionY] as const)(placeBox(g, 'app', taken.slice(0, 1), canvas, stage, scale)));
  assert.ok(Math.abs(beside.left - taken[0].left) < 1 && Math.abs(beside.top - (taken[0].top + taken[0].height)) < 20, 'just below the card');
  // In the middle of a canvas packed with 2,000 cards.
  const amid = { relative_x: 20, relative_y: 15, scale: 1 };
  const at = (x: number, y: number) => boxOf(g, 'app', { position_x: x, position_y: y, scale }, canvas, amid);
  const many = Array.from({ length: 2000 }, (_, i) => at((i % 50) * 0.9, Math.floor(i / 50) * 0.85));
  const far = placeBox(g, 'app', many, canvas, amid, scale);
  assert.ok(!many.some((b) => overlapping(b, at(far.positionX, far.positionY))), 'clear of 2,000 cards');
  // A hundred adds at once: each keeps clear of the ones on their way, none squeezed.
  const burst: Box[] = [];
  for (let i = 0; i < 100; i++) {
    const p = placeBox(g, 'app', burst, canvas, stage, scale);
    const box = card(p.positionX, p.positionY);
    assert.ok(!burst.some((b) => overlapping(b, box)), 'add ' + i + ' clear of the others');
    burst.push(box);
  }
});

test('web apps: an address is read as the address bar reads it, and anything else gets a clear answer', () => {
  const ok = (url: string) => ({ ok: true, url });
  const no = (text: string) => ({ ok: false, text });
  const cases: [string, object][] = [
    ['example.com/app', ok('https://example.com/app')],
    ['  Example.COM  ', ok('https://example.com/')],
    ['127.0.0.1:8080/x', ok('http://127.0.0.1:8080/x')],
    ['localhost:3000', ok('http://localhost:3000/')],
    ['192.168.1.20/board', ok('http://192.168.1.20/board')],
    ['10.0.0.7', ok('http://10.0.0.7/')],
    ['172.20.1.1:81', ok('http://172.20.1.1:81/')],
    ['172.32.1.1', ok('https://172.32.1.1/')],
    ['printer.local/status', ok('http://printer.local/status')],
    ['[::1]:8080/x', ok('http://[::1]:8080/x')],
    ['8.8.8.8', ok('https://8.8.8.8/')],
    ['http://example.com/', ok('http://example.com/')],
    ['', no(TYPE_AN_ADDRESS)],
    ['team board', no(notWebAddress('team board'))],
    ['javascript:alert(1)', no(notWebScheme('javascript'))],
    ['JavaScript:alert(1)', no(notWebScheme('javascript'))],
    ['data:text/html,<b>x</b>', no(notWebScheme('data'))],
    ['file:///etc/passwd', no(notWebScheme('file'))],
    ['about:blank', no(notWebScheme('about'))],
    ['https://a.example/\u0001x', no(CONTROLS)],
    ['x'.repeat(2 * 1024 * 1024), no(TOO_LONG)],
    ['a.example/' + 'x'.repeat(9000), no(TOO_LONG)],
  ];
  for (const [text, want] of cases) assert.deepEqual(readWebAddress(text), want, JSON.stringify(text.slice(0, 40)));
  const hosts: [string, boolean][] = [['LOCALHOST', true], ['169.254.1.1', true], ['[fd00::1]', true], ['[fe80::1]', true],
    ['[::ffff:10.1.2.3]', true], ['[2001:db8::1]', false], ['local', false], ['example.com', false], ['11.0.0.1', false]];
  for (const [host, want] of hosts) assert.equal(isPrivateHost(host), want, host);
  // Where the core judges the address, only a missing scheme is filled in.
  const endpoints: [string, string][] = [['api.example.com/v1', 'https://api.example.com/v1'], ['localhost:11434/v1', 'http://localhost:11434/v1'],
    [' https://api.example.com ', 'https://api.example.com'], ['ftp://x.example', 'ftp://x.example'], ['not one', 'not one']];
  for (const [text, want] of endpoints) assert.equal(typedAddress(text), want, text);
});

test('web apps: a card takes its page\'s title, bounded and cleaned, until the person names it', () => {
  const app = (name: string) => ({ name, url: 'http://127.0.0.1:18457/board' });
  const cases: [string, ReturnType<typeof app>, unknown, string | undefined, string | null][] = [
    ['named by its host until the page says', app('127.0.0.1:18457'), 'Team board', undefined, 'Team board'],
    ['follows the page while it bears its title', app('Team board'), 'Team board (3)', 'Team board', 'Team board (3)'],
    ['a name the person chose stays', app('My board'), 'Team board (3)', 'Team board', null],
    ['a name from an earlier run stays when the page says otherwise first', app('Team board'), 'Invoices', undefined, null],
    ['the name it was made with', app('board.example'), 'Invoices', undefined, 'Invoices'],
    ['a page without a title is reported by its address', app('127.0.0.1:18457'), 'http://127.0.0.1:18457/board', undefined, null],
    ['... without its scheme too', app('127.0.0.1:18457'), '127.0.0.1:18457/board', undefined, null],
    ['an empty title', app('127.0.0.1:18457'), '   ', undefined, null],
    ['not a text', app('127.0.0.1:18457'), 42, undefined, null],
    ['controls and lines become blanks', app('127.0.0.1:18457'), 'Team\n\tboard\u202e', undefined, 'Team board'],
    ['a lone surrogate becomes U+FFFD', app('127.0.0.1:18457'), 'Board \ud800 x \udc00', undefined, 'Board \ufffd x \ufffd'],
    ['only surrogates say nothing', app('127.0.0.1:18457'), '\ud800\ud800', undefined, null],
  ];
  for (const [name, a, title, followed, want] of cases) {
    assert.equal(nameFromTitle(a, title, [followed, name === 'the name it was made with' ? 'board.example' : undefined]), want, name);
  }
  const huge = cleanTitle('T'.repeat(1024 * 1024)) as string;
  assert.equal(Array.from(huge).length, NAME_MAX, 'a title of 1 MiB is cut');
  assert.ok(huge.endsWith('…'));
  const pairs = cleanTitle('😀'.repeat(NAME_MAX + 5)) as string;
  assert.equal(pairs, '😀'.repeat(NAME_MAX - 1) + '…', 'never cut between the halves of a pair');
});

test('web apps: each turn to an app counts as a use, not each press on it', () => {
  let now = 0;
  const sent: string[] = [];
  const use = new AppUse((id) => sent.push(id), () => now);
  use.use('a');
  use.use('a');
  now += 1000;
  use.use('a');
  use.use('b');
  use.use('a');
  now += SAME_USE_MS;
  use.use('a');
  use.use('a', true);
  assert.deepEqual(sent, ['a', 'b', 'a', 'a', 'a'], 'a turn to it, a long stretch on it and an opening of its view count');
});

test('a web app page\u2019s events read as plain lines, never as their data', () => {
  const ok = (data: object) => ({ status: 'ok', data: { id: 'b0000000-0000-4000-8000-000000000001', ...data } });
  const nav = (loading: boolean, back: boolean, forward: boolean) => ok({ is_loading: loading, can_back: back, can_forward: forward, popup_open: false });
  const cases: [string, unknown, string | null][] = [
    ['nav-state-event', nav(true, true, false), 'Loading the page…'],
    ['nav-state-event', nav(false, false, false), 'The page has loaded.'],
    ['nav-state-event', nav(false, true, true), 'The page has loaded; Back and Forward can be used.'],
    ['address-change-event', ok({ new_url: 'https://mail.example/inbox', presentation: null }), 'Went to https://mail.example/inbox.'],
    ['address-change-event', ok({ new_url: 'https://x.example/' + 'a'.repeat(400), presentation: null }), 'Went to https://x.example/' + 'a'.repeat(181) + '….'],
    ['end-load-event', ok({ url: 'https://mail.example/', status_code: 200, is_main_frame: true }), 'Loaded https://mail.example/.'],
    ['end-load-event', ok({ url: 'https://mail.example/gone', status_code: 404, is_main_frame: true }), 'The site answered https://mail.example/gone with an error (404).'],
    // A frame inside the page, an unknown event and a malformed payload make no line.
    ['end-load-event', ok({ url: 'https://ads.example/', status_code: 200, is_main_frame: false }), null],
    ['favicon-event', ok({ favicon_path: '/tmp/x.png' }), null],
    ['nav-state-event', null, null],
    ['nav-state-event', { status: 'ok', data: 'loading' }, null],
  ];
  for (const [name, payload, line] of cases) assert.equal(pageEventWords(name, payload), line, name);
});

test('canvas: "Whole canvas" shows every card, at 100% when they fit and never past the smallest zoom', () => {
  const canvas = { width: 966, height: 604 };
  const inside = (b: Box) => b.left >= -0.5 && b.top >= -0.5 && b.left + b.width <= canvas.width + 0.5 && b.top + b.height <= canvas.height + 0.5;
  const cases: [string, { kind: 'app' | 'note' | 'file'; row: Record<string, unknown> }[], number | null][] = [
    // name, the cards, the zoom expected (null: below 1, above the least)
    ['nothing: the start at 100%', [], 1],
    ['one note far away: at 100% around it', [{ kind: 'note', row: { position_x: 40, position_y: -12, scale: 1 } }], 1],
    ['three browser-sized apps apart', [0, 1, 2].map((i) => ({ kind: 'app' as const, row: { position_x: i * 0.9, position_y: i * 0.5, scale: newAppScale(g, canvas) } })), null],
    ['two notes a thousand views apart: the least zoom', [{ kind: 'note', row: { position_x: 0, position_y: 0 } }, { kind: 'note', row: { position_x: 1000, position_y: 0 } }], 0.25],
    ['a card at 1e300 is held within the canvas', [{ kind: 'file', row: { position_x: 1e300, position_y: 'x', scale: -1 } }], 1],
  ];
  for (const [name, items, zoom] of cases) {
    const view = viewOfAll(g, items, 0.25);
    assert.ok(Number.isFinite(view.relative_x) && Number.isFinite(view.relative_y), name + ': finite');
    if (zoom === null) assert.ok(view.scale < 1 && view.scale > 0.25, `${name}: ${view.scale}`);
    else assert.equal(view.scale, zoom, name);
    if (items.length === 0) assert.deepEqual(view, { relative_x: 0, relative_y: 0, scale: 1 });
    if (zoom === 0.25) continue; // past the least zoom they cannot all be in view
    for (const { kind, row } of items) assert.ok(inside(boxOf(g, kind, row, canvas, view)), `${name}: ${JSON.stringify(row)} in view`);
  }
});
