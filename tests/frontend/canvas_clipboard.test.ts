// The canvas clipboard's decisions and the context folder's path rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boxOf, readGeometry, type Box } from '../../frontend/src/lib/geometry';
import {
  EMPTY_CLIPBOARD, MIXED_PICK, NOTHING_PICKED, PASTE_APPS_MAX, PASTE_NOTES_MAX, PASTE_TEXT_MAX, SPLIT_PICKED, TEXT_TOO_LONG, TOO_MANY_PICKED,
  completesCut, copyPlan, pastePlan, placeAll, textPlan, type ClipContent, type Pick,
} from '../../frontend/src/lib/canvas_clipboard';
import { insideFolder } from '../../frontend/src/lib/canvas_paths';
import geometryDocument from '../../frontend/canvas_geometry.json';

const geometry = readGeometry(geometryDocument);
const size = { width: 1200, height: 800 };

const many = (kind: 'app' | 'note', n: number): Pick[] => Array.from({ length: n }, (_, i) => ({ kind, id: kind + i }));

test('what the picked cards put on the clipboard', () => {
  const cases: { name: string; picked: Pick[]; want: unknown }[] = [
    { name: 'nothing picked', picked: [], want: { kind: 'refused', text: NOTHING_PICKED } },
    { name: 'a split', picked: [{ kind: 'app', id: 'a' }, { kind: 'split', id: 's' }], want: { kind: 'refused', text: SPLIT_PICKED } },
    { name: 'notes and apps', picked: [{ kind: 'note', id: 'n' }, { kind: 'app', id: 'a' }], want: { kind: 'refused', text: MIXED_PICK } },
    { name: 'notes in picking order', picked: [{ kind: 'note', id: 'n2' }, { kind: 'note', id: 'n1' }], want: { kind: 'notes', ids: ['n2', 'n1'] } },
    { name: 'apps', picked: [{ kind: 'app', id: 'a' }], want: { kind: 'apps', ids: ['a'] } },
    { name: 'as many notes as a paste places', picked: many('note', PASTE_NOTES_MAX), want: { kind: 'notes', ids: many('note', PASTE_NOTES_MAX).map((p) => p.id) } },
    { name: 'more notes', picked: many('note', PASTE_NOTES_MAX + 1), want: { kind: 'refused', text: TOO_MANY_PICKED } },
    { name: 'more apps', picked: many('app', PASTE_APPS_MAX + 1), want: { kind: 'refused', text: TOO_MANY_PICKED } },
  ];
  for (const c of cases) assert.deepEqual(copyPlan(c.picked), c.want, c.name);
});

const overlap = (a: Box, b: Box) => a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
const boxesOf = (kind: 'app' | 'note', spots: { positionX: number; positionY: number }[], scales: number[]) =>
  spots.map((s, i) => boxOf(geometry, kind, { position_x: s.positionX, position_y: s.positionY, scale: scales[i] }, size));

test('pasted cards land clear of every card and of each other', () => {
  const taken = [boxOf(geometry, 'app', { position_x: 0, position_y: 0, scale: 1 }, size), boxOf(geometry, 'note', { position_x: 0.5, position_y: 0.4, scale: 2 }, size)];
  const scales = [1, 1.5, 0.5];
  const spots = placeAll(geometry, 'note', scales, taken, size);
  assert.ok(spots && spots.length === 3);
  const made = boxesOf('note', spots, scales);
  for (const [i, m] of made.entries()) {
    for (const t of taken) assert.equal(overlap(m, t), false, `pasted ${i} is over a card`);
    for (const [j, o] of made.entries()) if (i !== j) assert.equal(overlap(m, o), false, `pasted ${i} is over pasted ${j}`);
  }
});

test('a full view sends a pasted card beside it, or nowhere when it may not leave the view', () => {
  const full = [{ left: 0, top: 0, width: size.width, height: size.height }];
  assert.equal(placeAll(geometry, 'note', [1], full, size, null, 1), null);
  const spots = placeAll(geometry, 'note', [1, 1], full, size);
  assert.ok(spots);
  const made = boxesOf('note', spots, [1, 1]);
  for (const m of made) assert.equal(overlap(m, full[0]), false);
  assert.equal(overlap(made[0], made[1]), false);
});

test('a paste moves the pending cut and copies anything else', () => {
  const content: ClipContent = {
    app: 'brindlecourt', operationId: 'op-1', roots: [{ kind: 'note', id: 'n1' }],
    entities: [{ kind: 'note', id: 'n1', position: { x: 0, y: 0 }, scale: 1, content: 'x', color: '#FFEB3B' }],
  };
  const spots = [{ positionX: 0.25, positionY: 0.5 }];
  let n = 0;
  const fresh = () => 'new-' + ++n;
  const cases = [
    { name: 'the pending cut', pending: 'op-1', asCopy: false, want: { operationId: 'op-1', id: 'n1' } },
    { name: 'another cut pending', pending: 'op-2', asCopy: false, want: { operationId: null, id: 'new-1' } },
    { name: 'no cut pending', pending: null, asCopy: false, want: { operationId: null, id: 'new-2' } },
    { name: 'the cut changed since', pending: 'op-1', asCopy: true, want: { operationId: null, id: 'new-3' } },
  ];
  for (const c of cases) {
    const plan = pastePlan(content, c.pending, spots, fresh, c.asCopy);
    assert.deepEqual(plan, { operationId: c.want.operationId, placements: [{ entityId: 'n1', id: c.want.id, position: { x: 0.25, y: 0.5 } }] }, c.name);
  }
});

test('what plain clipboard text becomes', () => {
  const urls = (k: number) => Array.from({ length: k }, (_, i) => `https://a${i}.example/`).join('\n');
  const cases: { name: string; text: string | null; want: unknown }[] = [
    { name: 'nothing', text: null, want: { kind: 'refused', text: EMPTY_CLIPBOARD } },
    { name: 'blank', text: ' \n\t', want: { kind: 'refused', text: EMPTY_CLIPBOARD } },
    { name: 'one address', text: ' https://mail.example/inbox ', want: { kind: 'apps', urls: ['https://mail.example/inbox'] } },
    { name: 'addresses on lines', text: 'http://127.0.0.1:8080/\r\n\r\nhttps://b.example', want: { kind: 'apps', urls: ['http://127.0.0.1:8080/', 'https://b.example'] } },
    { name: 'an address among words', text: 'see https://b.example', want: { kind: 'note', text: 'see https://b.example' } },
    { name: 'not http', text: 'ftp://files.example/x', want: { kind: 'note', text: 'ftp://files.example/x' } },
    { name: 'no host', text: 'https://', want: { kind: 'note', text: 'https://' } },
    { name: 'line ends', text: 'a\r\nb\rc', want: { kind: 'note', text: 'a\nb\nc' } },
    { name: 'as many addresses as a paste makes', text: urls(PASTE_APPS_MAX), want: { kind: 'apps', urls: urls(PASTE_APPS_MAX).split('\n') } },
    { name: 'more addresses', text: urls(PASTE_APPS_MAX + 1), want: { kind: 'note', text: urls(PASTE_APPS_MAX + 1) } },
    { name: 'too long', text: 'x'.repeat(PASTE_TEXT_MAX + 1), want: { kind: 'refused', text: TEXT_TOO_LONG } },
  ];
  for (const c of cases) assert.deepEqual(textPlan(c.text), c.want, c.name);
  assert.equal(TEXT_TOO_LONG, 'The clipboard\'s text is too long for a note (at most 100,000 characters).');
  assert.equal(TOO_MANY_PICKED, 'Pick at most 50 notes or 20 web apps to cut or copy.');
});

test('a paste of web apps completes only the cut whose text is still on the clipboard', () => {
  const cut = { text: 'https://a.example/', ids: ['a'] };
  assert.equal(completesCut(cut, 'https://a.example/'), true);
  assert.equal(completesCut(cut, 'https://a.example/ '), false);
  assert.equal(completesCut(cut, null), false);
  assert.equal(completesCut(null, 'https://a.example/'), false);
});

test('a typed path is taken only inside the context folder', () => {
  const folder = '/data/ctx';
  const outside = (t: string) => ({ ok: false, text: `“${t}” is outside this context's folder.` });
  const cases: { typed: string; here: string; want: unknown }[] = [
    { typed: 'plan.md', here: '', want: { ok: true, relative: 'plan.md', absolute: '/data/ctx/plan.md' } },
    { typed: 'sub/./a//b.txt', here: '', want: { ok: true, relative: 'sub/a/b.txt', absolute: '/data/ctx/sub/a/b.txt' } },
    { typed: '../plan.md', here: 'sub', want: { ok: true, relative: 'plan.md', absolute: '/data/ctx/plan.md' } },
    { typed: '/data/ctx/sub/x', here: 'other', want: { ok: true, relative: 'sub/x', absolute: '/data/ctx/sub/x' } },
    { typed: '../x.txt', here: '', want: outside('../x.txt') },
    { typed: 'sub/../../x', here: '', want: outside('sub/../../x') },
    { typed: '/etc/passwd', here: '', want: outside('/etc/passwd') },
    { typed: '/data/ctxother/a', here: '', want: outside('/data/ctxother/a') },
    { typed: '.', here: '', want: outside('.') },
    { typed: '/data/ctx', here: '', want: outside('/data/ctx') },
  ];
  for (const c of cases) assert.deepEqual(insideFolder(folder, c.here, c.typed), c.want, c.typed + ' from ' + (c.here || 'the folder'));
});
