// Diagnostics as a person reads it: the database's status in words, failures
// marked, and the copied details as one line a row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dbRows, detailsText, laneText } from '../../frontend/src/pages/status';
import type { DbEmbeddedStatus, DbSchedulerTickStatus } from '../../src/bindings/bindings';

const idle: DbSchedulerTickStatus = { running: false, nextRunAt: null, lastRunAt: null, lastStatus: null, lastMessage: null };
const base: DbEmbeddedStatus = {
  storagePath: '/data/db', workerRunning: true, startupError: null,
  sync: { authConfigured: false, schedulerRunning: false, blockedMutations: { rejected: 0, failedTerminal: 0 }, read: idle, write: idle },
};

test('the database status reads as words, its failures marked', () => {
  const cases: [string, DbEmbeddedStatus, Record<string, [string, boolean]>][] = [
    ['a fresh start', base, {
      'db-status': ['running', false], 'data-folder': ['/data/db', false], 'sync': ['off: not signed in', false],
      'sync-read': ['not yet run', false],
    }],
    ['a failed start', { ...base, workerRunning: false, startupError: 'the data folder is not writable' }, {
      'db-status': ['did not start: the data folder is not writable', true],
    }],
    ['a stopped worker', { ...base, workerRunning: false }, { 'db-status': ['stopped', true] }],
    ['signed in with refused changes', {
      ...base, sync: { ...base.sync, authConfigured: true, schedulerRunning: true, blockedMutations: { rejected: 2, failedTerminal: 1 } },
    }, { 'sync': ['on · 3 changes the server refused', true] }],
    ['one refused change', {
      ...base, sync: { ...base.sync, authConfigured: true, schedulerRunning: true, blockedMutations: { rejected: 1, failedTerminal: 0 } },
    }, { 'sync': ['on · 1 change the server refused', true] }],
    ['a lane that failed for good', {
      ...base, sync: { ...base.sync, write: { ...idle, lastRunAt: 'not a date', lastStatus: 'terminal_failure', lastMessage: 'HTTP 500' } },
    }, { 'sync-write': ['not a date · failed · HTTP 500', true] }],
  ];
  for (const [name, status, expected] of cases) {
    const rows = dbRows(status) as Record<string, { text: string; failed: boolean }>;
    for (const [key, [text, failed]] of Object.entries(expected)) {
      assert.deepEqual([rows[key].text, rows[key].failed], [text, failed], `${name}: ${key}`);
    }
  }
  assert.equal(laneText({ ...idle, running: true, lastRunAt: '2026-01-01T00:00:00Z' }), 'running now');
});

test('the copied details hold every row as a line', () => {
  const shown = Object.fromEntries(['version', 'locale', 'log-level', 'db-status', 'data-folder', 'sync', 'sync-read', 'sync-write',
    'db-probe', 'overlay'].map((k) => [k, { text: 'v-' + k, failed: false }]));
  const text = detailsText(shown as Parameters<typeof detailsText>[0]);
  const lines = text.trimEnd().split('\n');
  assert.equal(lines[0], 'Brindlecourt diagnostics');
  assert.equal(lines.length, 11);
  assert.ok(lines.includes('Database: v-db-status'), text);
  assert.ok(lines.includes('Data folder: v-data-folder'), text);
});
