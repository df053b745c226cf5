import { test } from 'node:test';
import assert from 'node:assert/strict';
import type { EventDownloadStatus } from '../../src/bindings/bindings';
import {
  DOWNLOADS_KEPT, actionsOf, applyStatus, bytesText, downloadName, pauseAsked, progressText, type DownloadRow,
} from '../../frontend/src/lib/downloads';

const status = (id: string, extra: Partial<EventDownloadStatus> = {}): EventDownloadStatus => ({
  id, url: 'http://127.0.0.1:8/files/report.bin', context: 'ctx', file_name: 'report.bin', full_path: '/d/report.bin',
  percent: 50, received_bytes: 1024, total_bytes: 2048, download_speed: 512, completed_at: null, state: 'InProgress', ...extra,
});

test('a new download comes first, a status of a known one keeps its place, an ended one stays ended', () => {
  let rows: DownloadRow[] = [];
  rows = applyStatus(rows, status('a'));
  rows = applyStatus(rows, status('b'));
  assert.deepEqual(rows.map((r) => r.id), ['b', 'a']);
  rows = applyStatus(rows, status('a', { state: 'Finished', percent: 100, received_bytes: 2048 }));
  assert.deepEqual(rows.map((r) => [r.id, r.state]), [['b', 'InProgress'], ['a', 'Finished']]);
  // A late progress event of a finished download changes nothing.
  assert.equal(applyStatus(rows, status('a')), rows);
  assert.equal(applyStatus(rows, status('')), rows);
  // A status without its name and path keeps the ones it had.
  rows = applyStatus(rows, status('b', { file_name: '', full_path: '', state: 'Cancel' }));
  assert.deepEqual([rows[0].fileName, rows[0].fullPath], ['report.bin', '/d/report.bin']);
});

test('past the bound the oldest ended download goes, never a running one', () => {
  let rows: DownloadRow[] = [];
  rows = applyStatus(rows, status('old-ended', { state: 'Error' }));
  rows = applyStatus(rows, status('old-running'));
  for (let i = 0; i < DOWNLOADS_KEPT - 1; i += 1) rows = applyStatus(rows, status('n' + i));
  assert.equal(rows.length, DOWNLOADS_KEPT);
  assert.ok(!rows.some((r) => r.id === 'old-ended'));
  assert.ok(rows.some((r) => r.id === 'old-running'));
});

test('what a download offers in each state', () => {
  const cases: [Partial<EventDownloadStatus>, string[]][] = [
    [{ state: 'Pending' }, ['cancel']],
    [{ state: 'InProgress' }, ['pause', 'cancel']],
    [{ state: 'Pause' }, ['resume', 'cancel']],
    [{ state: 'Finished' }, ['open', 'reveal']],
    [{ state: 'Finished', full_path: '' }, []],
    [{ state: 'Error' }, ['retry']],
    [{ state: 'Cancel' }, ['retry']],
    [{ state: 'Cancel', url: '' }, []],
  ];
  for (const [extra, want] of cases) {
    const row = applyStatus([], status('x', extra))[0];
    assert.deepEqual(actionsOf(row), want, JSON.stringify(extra));
  }
});

test('a pause the engine does not make is told once the download goes on', () => {
  let rows = applyStatus([], status('a', { received_bytes: 1000 }));
  rows = pauseAsked(rows, 'a');
  assert.deepEqual(actionsOf(rows[0]), ['cancel']);
  assert.match(progressText(rows[0]), /pausing…$/);
  // A status already on its way with the same bytes still waits.
  rows = applyStatus(rows, status('a', { received_bytes: 1000 }));
  assert.equal(rows[0].unpausable, false);
  rows = applyStatus(rows, status('a', { received_bytes: 1500 }));
  assert.deepEqual([rows[0].unpausable, rows[0].pauseAskedAt], [true, null]);
  assert.deepEqual(actionsOf(rows[0]), ['cancel']);
  // One the engine paused offers to resume.
  let paused = pauseAsked(applyStatus([], status('b')), 'b');
  paused = applyStatus(paused, status('b', { state: 'Pause' }));
  assert.deepEqual([paused[0].unpausable, actionsOf(paused[0])], [false, ['resume', 'cancel']]);
});

test('progress reads as a person says it', () => {
  const cases: [Partial<EventDownloadStatus>, string][] = [
    [{ state: 'Pending' }, 'Starting…'],
    [{ percent: 49.6, received_bytes: 1536, total_bytes: 3 * 1024 * 1024, download_speed: 200 * 1024 }, '50% · 1.5 KB of 3.0 MB · 200 KB/s'],
    [{ received_bytes: 10, total_bytes: 0, download_speed: 0 }, '10 bytes'],
    [{ state: 'Pause', received_bytes: 1, total_bytes: 0 }, 'Paused · 1 byte'],
    [{ state: 'Finished', total_bytes: 5 * 1024 ** 3 }, '5.0 GB · done'],
    [{ state: 'Error' }, 'Failed'],
    [{ state: 'Cancel' }, 'Cancelled'],
    [{ percent: 700, received_bytes: -5, total_bytes: Number.NaN }, '0 bytes · 512 bytes/s'],
  ];
  for (const [extra, want] of cases) assert.equal(progressText(applyStatus([], status('x', extra))[0]), want, JSON.stringify(extra));
  assert.equal(bytesText(1023), '1023 bytes');
  assert.equal(bytesText(150 * 1024 * 1024), '150 MB');
});

test('a download is called by its file, else by its address', () => {
  const name = (extra: Partial<EventDownloadStatus>) => downloadName(applyStatus([], status('x', extra))[0]);
  assert.equal(name({}), 'report.bin');
  assert.equal(name({ file_name: '', url: 'https://a.example/files/r%C3%A9sum%C3%A9.pdf?x=1' }), 'résumé.pdf');
  assert.equal(name({ file_name: '', url: 'not an address' }), 'not an address');
  assert.equal(name({ file_name: '', url: '' }), 'Download');
});
