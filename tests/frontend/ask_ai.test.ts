// What the front end reads of "Ask AI" from a page's context menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readTextSelection, SELECTION_MAX } from '../../frontend/src/lib/ask_ai';

test('ask ai: the picked text and its tab are read, a pop-up gives no tab', () => {
  const rows: [string, unknown, unknown][] = [
    ['a tab', { tabId: 't1', action: 'askAi', text: 'words' }, { tabId: 't1', text: 'words' }],
    ['a pop-up', { tabId: null, action: 'askAi', text: 'words' }, { tabId: null, text: 'words' }],
    ['an empty tab id', { tabId: '', action: 'askAi', text: 'words' }, { tabId: null, text: 'words' }],
    ['a tab id of another type', { tabId: 7, action: 'askAi', text: 'words' }, { tabId: null, text: 'words' }],
    ['white space around', { tabId: 't1', action: 'askAi', text: '\u00a0 two\nlines \u3000' }, { tabId: 't1', text: 'two\nlines' }],
    ['markup stays text', { tabId: 't1', action: 'askAi', text: '<img src=x onerror=alert(1)>' }, { tabId: 't1', text: '<img src=x onerror=alert(1)>' }],
    ['another action', { tabId: 't1', action: 'summarise', text: 'words' }, null],
    ['no text', { tabId: 't1', action: 'askAi' }, null],
    ['only white space', { tabId: 't1', action: 'askAi', text: ' \n\u2003 ' }, null],
    ['not an object', 'askAi', null],
    ['null', null, null],
  ];
  for (const [name, payload, expected] of rows) assert.deepEqual(readTextSelection(payload), expected, name);
});

test('ask ai: a text over the bound is cut at a whole character', () => {
  const emoji = '😀'.repeat(SELECTION_MAX + 10);
  const read = readTextSelection({ tabId: 't1', action: 'askAi', text: emoji });
  assert.equal(Array.from(read?.text ?? '').length, SELECTION_MAX);
  assert.equal(read?.text, '😀'.repeat(SELECTION_MAX));
});
