import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  OFFICE_LIMIT, PATH_LIMIT, TEXT_SHOWN_BYTES, WHOLE_FILE_LIMIT, cardFilePath, convertsToPdf, fromBase64, imageType, nameOf, previewKind, previewRoute,
  previewTarget, shownText, textOrBinary, tooLargeText,
} from '../../frontend/src/lib/preview';
import { PAGE_PIXELS_MAX, pageScale } from '../../frontend/src/lib/preview_pdf_wire';

const utf8 = (s: string) => new TextEncoder().encode(s);

test('a file is previewed by the kind its name gives', () => {
  const cases: [string, string, string | null, boolean][] = [
    ['/d/report.pdf', 'pdf', null, false],
    ['/d/REPORT.PDF', 'pdf', null, false],
    ['/d/photo.JPG', 'image', 'image/jpeg', false],
    ['/d/logo.svg', 'image', 'image/svg+xml', false],
    ['/d/letter.docx', 'office', null, true],
    ['/d/sheet.XLSX', 'office', null, true],
    ['/d/slides.pptx', 'office', null, true],
    ['/d/old.doc', 'office', null, false],
    ['/d/open.odt', 'office', null, false],
    ['/d/notes.txt', 'other', null, false],
    ['/d/.pdf', 'other', null, false],
    ['/d/archive.pdf.gz', 'other', null, false],
    ['/d.pdf/Makefile', 'other', null, false],
  ];
  for (const [path, kind, type, converted] of cases) {
    assert.equal(previewKind(path), kind, path);
    assert.equal(imageType(path), type, path);
    assert.equal(convertsToPdf(path), converted, path);
  }
  assert.equal(nameOf('/d/sub/report.pdf'), 'report.pdf');
});

test('the route carries any absolute path there and back, and refuses what names no file', () => {
  for (const path of ['/tmp/a b/r#1?x=1&y.pdf', '/home/u/شلوم 😀.txt', '/%41/100%.txt']) {
    const route = previewRoute(path);
    assert.match(route, /^#\/preview\?path=[^#?&]*$/);
    assert.deepEqual(previewTarget(route), { path });
  }
  const refused: [string, string][] = [
    ['#/preview', 'This preview names no file.'],
    ['#/preview?path=', 'This preview names no file.'],
    ['#/preview?path=%E0%A4%A', 'This preview\u2019s file is not a readable path.'],
    ['#/preview?path=%2Fa%00b', 'This preview\u2019s file is not a readable path.'],
    ['#/preview?path=etc%2Fpasswd', 'This preview needs an absolute path, not \u201cetc/passwd\u201d.'],
    [previewRoute('/' + 'a'.repeat(PATH_LIMIT)), 'This preview\u2019s path is longer than 4096 characters.'],
  ];
  for (const [hash, error] of refused) assert.deepEqual(previewTarget(hash), { error }, hash);
});

test('text is told from binary, a character cut by the bound is not held against it', () => {
  const euro = utf8('price: 5€');
  const cases: [Uint8Array, boolean, string][] = [
    [utf8('plain text\nwith lines'), false, 'text'],
    [utf8('שלום 😀'), false, 'text'],
    [new Uint8Array(0), false, 'text'],
    [euro.subarray(0, euro.length - 1), true, 'text'],
    [euro.subarray(0, euro.length - 1), false, 'binary'],
    [Uint8Array.of(0x25, 0x50, 0x00, 0x41), false, 'binary'],
    [Uint8Array.of(0xff, 0xd8, 0xff, 0xe0), true, 'binary'],
    [Uint8Array.of(0x41, 0x80, 0x80, 0x80, 0x80), true, 'binary'],
  ];
  for (const [bytes, cut, kind] of cases) assert.equal(textOrBinary(bytes, cut), kind, Array.from(bytes).join(','));
});

test('only the first part of a huge text is shown, and the page says so', () => {
  const whole = shownText(utf8('all of it'), 9);
  assert.deepEqual(whole, { text: 'all of it', note: null });
  const start = utf8('a'.repeat(TEXT_SHOWN_BYTES - 1) + '€');
  const part = shownText(start.subarray(0, TEXT_SHOWN_BYTES), 10 * 1024 * 1024);
  assert.equal(part.text, 'a'.repeat(TEXT_SHOWN_BYTES - 1));
  assert.equal(part.note, 'Only the first 256 KB of 10 MB are shown.');
  assert.equal(tooLargeText(WHOLE_FILE_LIMIT + 1), 'This file is 32 MB; files over 32 MB are not previewed here.');
  assert.equal(tooLargeText(13 * 1024 * 1024, OFFICE_LIMIT), 'This file is 13 MB; files over 10 MB are not previewed here.');
});

test('a card names its file inside its context\'s folder, never outside it', () => {
  const cases: [unknown, string, string | null, string | null][] = [
    ['absolute', '/tmp/report.pdf', null, '/tmp/report.pdf'],
    ['absolute', 'report.pdf', null, null],
    ['context', 'Docs/report.pdf', '/data/ctx/', '/data/ctx/Docs/report.pdf'],
    ['context', './Docs//report.pdf', '/data/ctx', '/data/ctx/Docs/report.pdf'],
    ['context', '../other/secret.txt', '/data/ctx', null],
    ['context', 'Docs/report.pdf', null, null],
    ['context', '', '/data/ctx', null],
    ['cloud', 'Docs/report.pdf', '/data/ctx', null],
  ];
  for (const [source, filePath, folder, path] of cases) assert.equal(cardFilePath(source, filePath, folder), path, String(source) + ' ' + filePath);
});

test('the core\'s base64 becomes the same bytes', () => {
  const bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.deepEqual(fromBase64(Buffer.from(bytes).toString('base64')), bytes);
});

test('a PDF page is drawn as wide as asked, but never past the pixel bound', () => {
  // [width, height, css width, ratio, drawn width, drawn height]
  const cases: [number, number, number, number, number, number][] = [
    [612, 792, 900, 1, 900, 1164.7],
    [612, 792, 900, 2, 1800, 2329.4],
    [420, 200, 200, 1, 200, 95.2],
    // A page a hundred times taller than wide: its height is the bound.
    [100, 10000, 900, 2, 81.9, PAGE_PIXELS_MAX],
    [100000, 10, 900, 1, 900, 0.09],
    // A page of no size still gets a finite scale.
    [0, 0, 900, 1, 0, 0],
  ];
  for (const [w, h, css, ratio, dw, dh] of cases) {
    const s = pageScale(w, h, css, ratio);
    assert.ok(Number.isFinite(s) && s > 0, `${w}x${h}`);
    assert.ok(Math.abs(w * s - dw) < 0.1 && Math.abs(h * s - dh) < 0.1, `${w}x${h}: ${w * s}x${h * s}`);
    assert.ok(Math.max(w, h) * s <= PAGE_PIXELS_MAX + 1e-9, `${w}x${h}`);
  }
});
