// What the front end reads of the core's file-chooser notices: a tab's open
// choosers counted from its paired open and closed notices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nextChoosersOpen } from '../../frontend/src/lib/file_chooser';

test('file chooser: paired notices of a tab open and close its chooser; others change nothing', () => {
  const run = (events: unknown[]) => events.reduce<number>((n, e) => nextChoosersOpen(n, e, 't1'), 0);
  const cases: [string, unknown[], number][] = [
    ['one open', [{ tabId: 't1', open: true }], 1],
    ['open then closed', [{ tabId: 't1', open: true }, { tabId: 't1', open: false }], 0],
    ['two open, one closed', [{ tabId: 't1', open: true }, { tabId: 't1', open: true }, { tabId: 't1', open: false }], 1],
    ['another tab', [{ tabId: 't2', open: true }], 0],
    ['the password import', [{ tabId: 'passwords-csv', open: true }], 0],
    ['a closed notice first never goes below none', [{ tabId: 't1', open: false }, { tabId: 't1', open: true }], 1],
    ['not a notice', [null, 'open', { tabId: 't1' }, { tabId: 't1', open: 'true' }, { status: 'ok', data: { tabId: 't1', open: true } }], 0],
  ];
  for (const [name, events, expected] of cases) assert.equal(run(events), expected, name);
  const flood = Array.from({ length: 1000 }, () => ({ tabId: 't1', open: true }));
  assert.equal(run(flood), 64, 'bounded');
});
