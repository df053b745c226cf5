// The browser's address bar, menus and sound without a page: the address as
// shown and its connection, what a typed text opens or why it is refused,
// the order of suggestions, the items each menu offers, a tab's sound, and
// the notice of the application's own file pickers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addressText, ADDRESS_MAX, CONTROLS, NOT_AN_ADDRESS, rankSuggestions, readTyped, refusedScheme, SEARCH_TOO_LONG, SEARCH_URL,
  securityOf, TOO_LONG, TYPE_SOMETHING,
} from '../../frontend/src/lib/urlbar';
import { cardMenu, menuPlace, NAME_EMPTY, NAME_TOO_LONG, NAME_CONTROLS, nextItem, nextSound, pageMenu, readName, SILENT, soundButton, splitMenu, splitViewMenu } from '../../frontend/src/lib/menus';
import { nextPickers, pickerNotices } from '../../frontend/src/lib/menus_file_dialogs';

test('url bar: the address shows the presented origin and the readable rest, never a control or a reordering mark', () => {
  const p = (origin: string, encodedTail: string, readableTail: string) => ({ origin, encodedTail, readableTail });
  const cases: [string, string, ReturnType<typeof p> | null, string][] = [
    ['plain', 'https://mail.example/', p('https://mail.example', '/', '/'), 'https://mail.example/'],
    ['decoded for reading', 'https://a.example/a%20b?q=%C3%A9', p('https://a.example', '/a%20b?q=%C3%A9', '/a b?q=é'), 'https://a.example/a b?q=é'],
    ['a look-alike host shown as the browser shows it', 'https://xn--pple-43d.com/', p('https://xn--pple-43d.com', '/', '/'), 'https://xn--pple-43d.com/'],
    ['user info is not part of the origin', 'https://bank.example@evil.example/p', p('https://evil.example', '/p', '/p'), 'https://evil.example/p'],
    ['a decoded newline stays encoded', 'https://a.example/%0Ax', p('https://a.example', '/%0Ax', '/\nx'), 'https://a.example/%0Ax'],
    ['a decoded bidi override stays encoded', 'https://a.example/%E2%80%AEgpj', p('https://a.example', '/%E2%80%AEgpj', '/\u202egpj'), 'https://a.example/%E2%80%AEgpj'],
    ['no presentation: as it is', 'file:///tmp/a.html', null, 'file:///tmp/a.html'],
    ['no presentation with a control: encoded', 'about:blank\u202e', null, 'about:blank%E2%80%AE'],
  ];
  for (const [name, url, presentation, want] of cases) assert.equal(addressText(url, presentation), want, name);
  const long = addressText('https://a.example/' + 'x'.repeat(5000), null);
  assert.equal(Array.from(long).length, 2000);
  assert.ok(long.endsWith('…'));
});

test('url bar: the connection follows the scheme, and a failed load wins', () => {
  const cases: [string, string | null, string, string][] = [
    ['https://a.example/', null, 'secure', 'Secure connection'],
    ['HTTP://a.example/', null, 'insecure', 'Not secure'],
    ['file:///tmp/a.html', null, 'file', 'Local file'],
    ['about:blank', null, 'none', ''],
    ['', null, 'none', ''],
    ['https://a.example/', 'net::ERR_NAME_NOT_RESOLVED', 'error', 'Could not load: net::ERR_NAME_NOT_RESOLVED'],
    ['https://a.example/', '  ', 'error', 'Could not load: unknown error'],
  ];
  for (const [url, error, kind, label] of cases) assert.deepEqual(securityOf(url, error), { kind, label }, url + ' ' + error);
  assert.equal(Array.from(securityOf('x', 'e'.repeat(1000)).label).length, 'Could not load: '.length + 200);
});

test('url bar: a typed text opens a web or file address or a search, and anything else is refused with its reason', () => {
  const open = (url: string) => ({ kind: 'address', url });
  const search = (text: string) => ({ kind: 'search', url: SEARCH_URL + encodeURIComponent(text) });
  const refused = (text: string) => ({ kind: 'refused', text });
  const cases: [string, object][] = [
    ['https://a.example/x?y', open('https://a.example/x?y')],
    ['  HTTP://A.example  ', open('http://a.example/')],
    ['a.example/path', open('https://a.example/path')],
    ['localhost:8080/x', open('http://localhost:8080/x')],
    ['127.0.0.1:5000', open('http://127.0.0.1:5000/')],
    ['file:///tmp/page.html', open('file:///tmp/page.html')],
    ['about:blank', open('about:blank')],
    ['https://a.exa\nmple/', open('https://a.example/')],
    ['cats and dogs', search('cats and dogs')],
    ['what is a.example', search('what is a.example')],
    ['javascript:alert(document.cookie)', refused(refusedScheme('javascript'))],
    ['  JavaScript:alert(1)', refused(refusedScheme('javascript'))],
    ['java\nscript:alert(1)', refused(refusedScheme('javascript'))],
    ['data:text/html,<script>alert(1)</script>', refused(refusedScheme('data'))],
    ['chrome://settings', refused(refusedScheme('chrome'))],
    ['view-source:https://a.example/', refused(refusedScheme('view-source'))],
    ['mailto:someone@a.example', refused(refusedScheme('mailto'))],
    ['http://', refused(NOT_AN_ADDRESS)],
    ['https://a.example/\u0000x', refused(CONTROLS)],
    ['   ', refused(TYPE_SOMETHING)],
    ['https://a.example/' + 'x'.repeat(ADDRESS_MAX), refused(TOO_LONG)],
    ['x'.repeat(ADDRESS_MAX * 10), refused(TOO_LONG)],
    ['word '.repeat(101), refused(SEARCH_TOO_LONG)],
  ];
  for (const [text, want] of cases) {
    const got = readTyped(text) as { kind: string; url?: string; text?: string };
    const shown = { kind: got.kind, ...(got.kind === 'refused' ? { text: got.text } : { url: got.url }) };
    assert.deepEqual(shown, want, JSON.stringify(text.slice(0, 60)));
  }
  const record = (t: string) => (readTyped(t) as { record: string }).record;
  assert.equal(record(' cats '), 'cats', 'a search is kept as typed');
  assert.equal(record('a.example/x'), 'https://a.example/x', 'an address as opened');
  assert.equal(record('a.example/' + 'x'.repeat(600)), 'a.example/' + 'x'.repeat(489) + '…', 'a long one cut to what the history keeps');
});

test('url bar: suggestions rank starts before words before anywhere before the rest, newer first, each once', () => {
  const h = (...q: string[]) => q.map((query, i) => ({ id: String(i), query, createdAt: '' }));
  const recent = h('weather berlin', 'https://news.example/today', 'Berlin map', 'cats', 'the berlin wall', 'berlin');
  assert.deepEqual(rankSuggestions('berl', recent, ['Berlinale', 'beer']),
    ['Berlin map', 'berlin', 'Berlinale', 'weather berlin', 'the berlin wall', 'beer']);
  assert.deepEqual(rankSuggestions('news', recent, []), ['https://news.example/today'], 'an address matches by its host');
  assert.deepEqual(rankSuggestions('', recent, ['ignored']).slice(0, 3), ['weather berlin', 'https://news.example/today', 'Berlin map'],
    'nothing typed: the newest, without the global matches');
  assert.deepEqual(rankSuggestions('cats', h('Cats', 'cats', 'CATS pictures'), null), ['CATS pictures'], 'not the text itself, nor twice');
  assert.equal(rankSuggestions('a', h(...Array.from({ length: 30 }, (_, i) => 'a' + i)), null).length, 8);
  assert.deepEqual(rankSuggestions('x', [{ id: '1', query: 7 } as never, null as never], [null as never]), []);
});

test('menus: each card, the split screen and the page offer their items', () => {
  const ids = (items: { id: string }[]) => items.map((i) => i.id);
  const cases: [string, string[], string[]][] = [
    ['app', ids(cardMenu('app')), ['open', 'rename', 'copy', '-', 'remove']],
    ['app with sound', ids(cardMenu('app', { playing: true, muted: false })), ['open', 'rename', 'copy', 'mute', '-', 'remove']],
    ['note', ids(cardMenu('note')), ['open', 'copy', '-', 'remove']],
    ['file', ids(cardMenu('file')), ['open', 'reveal', 'rename', '-', 'remove']],
    ['split card', ids(splitMenu('Mail', 'Docs')), ['open', 'open-left', 'open-right', '-', 'undo']],
    ['split view side by side', ids(splitViewMenu('split', 'Mail', 'Docs')), ['split', 'left', 'right', '-', 'undo']],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
  assert.ok(cardMenu('app').find((i) => i.id === 'remove')?.confirm, 'a removal asks first');
  assert.deepEqual(splitMenu('Mail', 'x'.repeat(100)).slice(1, 3).map((i) => i.label), ['Open Mail (left)', `Open ${'x'.repeat(39)}… (right)`]);
  const layouts: [string, string[]][] = [['split', ['split']], ['left', ['left']], ['right', ['right']]];
  for (const [layout, disabled] of layouts) {
    assert.deepEqual(splitViewMenu(layout as 'split', 'Mail', 'Docs').filter((i) => i.disabled).map((i) => i.id), disabled, 'the layout shown: ' + layout);
  }
  assert.deepEqual(splitViewMenu('left', 'Mail', 'Docs').slice(0, 3).map((i) => i.label), ['Side by side', 'Mail alone', 'Docs alone']);

  const page = (over: Partial<Parameters<typeof pageMenu>[0]>) => pageMenu({ canBack: false, canForward: true, loading: false, link: null, sound: SILENT, ...over });
  assert.deepEqual(page({}).map((i) => [i.id, i.label, !!i.disabled]),
    [['back', 'Back', true], ['forward', 'Forward', false], ['reload', 'Reload', false], ['-', '', false],
      ['copy-address', 'Copy page address', false], ['-', '', false], ['mute', 'Mute tab', false]]);
  assert.deepEqual(ids(page({ loading: true, link: 'https://a.example/', sound: { playing: true, muted: true } })),
    ['back', 'forward', 'stop', '-', 'copy-link', 'copy-address', '-', 'mute']);
  assert.equal(page({ sound: { playing: false, muted: true } }).at(-1)?.label, 'Unmute tab');
});

test('menus: arrow keys skip separators and disabled items around the ends, and a menu stays inside the window', () => {
  const items = pageMenu({ canBack: false, canForward: false, loading: false, link: null, sound: SILENT });
  assert.equal(nextItem(items, -1, 1), 2, 'back and forward are disabled');
  assert.equal(nextItem(items, 2, 1), 4);
  assert.equal(nextItem(items, 6, 1), 2, 'around the end');
  assert.equal(nextItem(items, 2, -1), 6, 'around the start');
  assert.equal(nextItem([{ id: 'a', label: 'A', disabled: true }], -1, 1), -1);
  const view = { width: 800, height: 600 };
  assert.deepEqual(menuPlace(100, 100, { width: 200, height: 150 }, view), { left: 100, top: 100 });
  assert.deepEqual(menuPlace(750, 590, { width: 200, height: 150 }, view), { left: 600, top: 450 });
  assert.deepEqual(menuPlace(NaN, -5, { width: 900, height: 10 }, view), { left: 0, top: 0 });
});

test('sound: a tab follows its own audio events, and its button shows while it plays or is muted', () => {
  const ev = (data: object) => ({ status: 'ok', data: { id: 't', context_id: 'c', ...data } });
  let s = SILENT;
  const steps: [string, unknown, { label: string; icon: string } | null][] = [
    ['starts playing', ev({ is_started: true, is_muted: false }), { label: 'Mute tab', icon: '🔊' }],
    ['another tab\'s change', { status: 'ok', data: { id: 'u', context_id: 'c', is_started: false, is_muted: true } }, { label: 'Mute tab', icon: '🔊' }],
    ['a malformed one', ev({ is_started: 'no', is_muted: true }), { label: 'Mute tab', icon: '🔊' }],
    ['an error envelope', { status: 'err', data: { id: 't', is_started: false, is_muted: true } }, { label: 'Mute tab', icon: '🔊' }],
    ['muted', ev({ is_started: true, is_muted: true }), { label: 'Unmute tab', icon: '🔇' }],
    ['stops, still muted', ev({ is_started: false, is_muted: true }), { label: 'Unmute tab', icon: '🔇' }],
    ['unmuted and silent', ev({ is_started: false, is_muted: false }), null],
  ];
  for (const [name, payload, want] of steps) {
    s = nextSound(s, payload, 't');
    assert.deepEqual(soundButton(s), want, name);
  }
});

test('rename: a name is trimmed, and an empty, over-long or control-holding one is refused', () => {
  const cases: [string, ReturnType<typeof readName>][] = [
    ['  Mail  ', { ok: true, name: 'Mail' }],
    ['😀'.repeat(255), { ok: true, name: '😀'.repeat(255) }],
    ['   ', { ok: false, text: NAME_EMPTY }],
    ['x'.repeat(256), { ok: false, text: NAME_TOO_LONG }],
    ['a\u0007b', { ok: false, text: NAME_CONTROLS }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(readName(raw), want, JSON.stringify(raw.slice(0, 20)));
});

test('file pickers: the application\'s own are told across the window while open, a page\'s are left to its tab', () => {
  const ev = (tabId: unknown, open: unknown) => ({ tabId, open });
  let open: ReadonlyMap<string, number> = new Map();
  const steps: [string, unknown, string[]][] = [
    ['the passwords file', ev('passwords-csv', true), ['Choose the passwords file in the file window of your desktop']],
    ['a page\'s chooser', ev('0b7c1f52-3a5e-4c44-9a0e-4f1b2f7d9e10', true), ['Choose the passwords file in the file window of your desktop']],
    ['the attachments too', ev('agent-attachments', true),
      ['Choose the passwords file in the file window of your desktop', 'Choose the files to attach in the file window of your desktop']],
    ['a malformed event', ev('passwords-csv', 'no'),
      ['Choose the passwords file in the file window of your desktop', 'Choose the files to attach in the file window of your desktop']],
    ['the passwords file closed', ev('passwords-csv', false), ['Choose the files to attach in the file window of your desktop']],
    ['a close never opened', ev('passwords-csv', false), ['Choose the files to attach in the file window of your desktop']],
    ['an unknown picker', ev('other', true), ['Choose the files to attach in the file window of your desktop', 'Choose in the file window of your desktop']],
    ['an over-long owner', ev('x'.repeat(65), true), ['Choose the files to attach in the file window of your desktop', 'Choose in the file window of your desktop']],
    ['both closed', ev('agent-attachments', false), ['Choose in the file window of your desktop']],
    ['all closed', ev('other', false), []],
  ];
  for (const [name, payload, want] of steps) {
    open = nextPickers(open, payload);
    assert.deepEqual(pickerNotices(open), want, name);
  }
  for (let i = 0; i < 40; i += 1) open = nextPickers(open, ev('p' + i, true));
  assert.equal(open.size, 16, 'at most 16 owners are kept');
});
