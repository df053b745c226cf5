// The agent panel's turn state, history and the files an answer names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addRequest, applyProgress, artifactPaths, chatMessages, chatTitle, dropRequest, EMPTY_PROMPT, endTurn, HISTORY_MAX,
  historyOf, previewHref, promptRefusal, runningTurn, startTurn, stepWords, STEPS_MAX, stopTurn, type OperationRequest, type Turn,
} from '../../frontend/src/lib/agent';

const started = (chatId: string | null, toolName: string) => ({ chatId, toolName, status: 'started' as const });
const finished = (chatId: string | null, toolName: string) => ({ chatId, toolName, status: 'finished' as const });

function running(): Turn[] {
  let turns = startTurn([], { id: 't1', chatId: 'c1', prompt: 'q', attachments: [] });
  turns = startTurn(turns, { id: 't2', chatId: 'c2', prompt: 'other', attachments: [] });
  return turns;
}

test('agent: tool steps follow the progress of their own chat only', () => {
  let turns = running();
  turns = applyProgress(turns, started('c1', 'fs_read_file'));
  turns = applyProgress(turns, started('c1', 'fs_read_file'));
  turns = applyProgress(turns, started('c1', 'db_query_readonly'));
  turns = applyProgress(turns, finished('c1', 'fs_read_file'));
  // Not this turn's: another chat, a one-shot prompt, a finish without a start, an unknown status.
  const before = turns;
  for (const e of [started('c9', 'x'), started(null, 'x'), finished('c1', 'fs_write_file'),
    { chatId: 'c1', toolName: 'x', status: 'paused' }, null, { chatId: 'c1', status: 'started' }]) {
    turns = applyProgress(turns, e as never);
  }
  assert.equal(turns, before);
  assert.deepEqual(turns[0].steps, [
    { toolName: 'fs_read_file', running: false },
    { toolName: 'fs_read_file', running: true },
    { toolName: 'db_query_readonly', running: true },
  ]);
  assert.deepEqual(turns[1].steps, []);
});

test('agent: an answer ends the running steps; a stopped turn keeps its state and takes no answer', () => {
  let turns = applyProgress(running(), started('c1', 'fs_search_files'));
  turns = applyProgress(turns, started('c2', 'fs_read_file'));
  turns = stopTurn(turns, 't1');
  assert.equal(runningTurn(turns, 'c1'), null);
  turns = endTurn(turns, 't1', { answer: 'late' });
  turns = applyProgress(turns, finished('c1', 'fs_search_files'));
  assert.deepEqual([turns[0].state, turns[0].answer, turns[0].steps], ['stopped', null, [{ toolName: 'fs_search_files', running: false }]]);
  turns = endTurn(turns, 't2', { error: 'OpenAI request failed: provider answered 500: boom' });
  assert.deepEqual([turns[1].state, turns[1].error, turns[1].steps[0].running], ['failed', 'OpenAI request failed: provider answered 500: boom', false]);
  const answered = endTurn(running(), 't2', { answer: 'yes' });
  assert.equal(runningTurn(answered, 'c2'), null);
  assert.equal(answered[1].answer, 'yes');
});

test('agent: a new question puts aside its chat\'s failed and stopped turns, not others\'', () => {
  let turns = startTurn([], { id: 'a', chatId: 'c1', prompt: 'q', attachments: [] });
  turns = endTurn(turns, 'a', { error: 'Prompt is empty' });
  turns = startTurn(turns, { id: 'b', chatId: 'c1', prompt: 'q', attachments: [] });
  turns = stopTurn(turns, 'b');
  turns = startTurn(turns, { id: 'c', chatId: 'c2', prompt: 'q', attachments: [] });
  turns = endTurn(turns, 'c', { error: 'x' });
  turns = startTurn(turns, { id: 'd', chatId: 'c1', prompt: 'q', attachments: [] });
  turns = endTurn(turns, 'd', { answer: 'kept' });
  turns = startTurn(turns, { id: 'e', chatId: 'c1', prompt: 'again', attachments: [] });
  assert.deepEqual(turns.map((t) => [t.id, t.state]), [['c', 'failed'], ['d', 'answered'], ['e', 'running']]);
});

test('agent: the steps of one turn are bounded', () => {
  let turns = running();
  for (let i = 0; i < STEPS_MAX + 20; i += 1) turns = applyProgress(turns, started('c1', 'tool' + i));
  assert.equal(turns[0].steps.length, STEPS_MAX);
});

test('agent: a blank or oversized question is refused with the core\'s text', () => {
  const rows: [string, string, string | null][] = [
    ['empty', '', EMPTY_PROMPT],
    ['spaces and lines', ' \n\t ', EMPTY_PROMPT],
    ['wide spaces', '\u00a0\u3000\u2003', EMPTY_PROMPT],
    ['a word', ' what? ', null],
    ['markup', '<img src=x onerror=alert(1)>', null],
    ['too long', 'x'.repeat(100_001), 'The question is too long (at most 100000 characters).'],
    ['at the bound, in emoji', '😀'.repeat(100_000), null],
  ];
  for (const [name, prompt, expected] of rows) assert.equal(promptRefusal(prompt), expected, name);
});

test('agent: the chat\'s messages in order and the newest of them as history', () => {
  const rows = [
    { id: 'b', chat_id: 'c1', role: 'assistant', content: 'two', created_at: '2026-01-01T00:00:01+00:00' },
    { id: 'a', chat_id: 'c1', role: 'user', content: 'one', created_at: '2026-01-01T00:00:01+00:00' },
    { id: 'z', chat_id: 'c1', role: 'user', content: 'zero', created_at: '2026-01-01T00:00:00+00:00' },
    { id: 'x', chat_id: 'c2', role: 'user', content: 'elsewhere', created_at: '2026-01-01T00:00:00+00:00' },
    { id: 'y', chat_id: 'c1', role: 'system', content: 'odd', created_at: '2026-01-01T00:00:00+00:00' },
    { id: 'w', chat_id: 'c1', role: 'user', content: 7, created_at: '2026-01-01T00:00:00+00:00' },
  ];
  const messages = chatMessages(rows, 'c1');
  assert.deepEqual(historyOf(messages), [
    { role: 'user', content: 'zero' }, { role: 'user', content: 'one' }, { role: 'assistant', content: 'two' },
  ]);
  const many = Array.from({ length: HISTORY_MAX + 5 }, (_, i) => ({
    id: String(i).padStart(4, '0'), chat_id: 'c1', role: 'user', content: 'm' + i, created_at: 'same',
  }));
  const history = historyOf(chatMessages(many, 'c1'));
  assert.equal(history.length, HISTORY_MAX);
  assert.equal(history[0].content, 'm5');
  assert.equal(history[HISTORY_MAX - 1].content, 'm' + (HISTORY_MAX + 4));
});

test('agent: a chat is titled by its first question on one line', () => {
  assert.equal(chatTitle('  what is\n in   the report? '), 'what is in the report?');
  const long = chatTitle('😀'.repeat(100));
  assert.equal(Array.from(long).length, 80);
  assert.ok(long.endsWith('…'));
});

test('agent: the files an answer names inside the context folder link to the preview', () => {
  const folder = '/data/ctx/';
  const rows: [string, string, string[]][] = [
    ['absolute', 'Wrote /data/ctx/report.md.', ['/data/ctx/report.md']],
    ['relative in backticks', 'See `notes/plan.txt` and `CONTEXT.md`', ['/data/ctx/notes/plan.txt', '/data/ctx/CONTEXT.md']],
    ['a name with spaces', 'The plan is in `Launch plan.txt`.', ['/data/ctx/Launch plan.txt']],
    ['absolute with spaces in backticks', 'Open `/data/ctx/Press kit/brief.pdf`', ['/data/ctx/Press kit/brief.pdf']],
    ['once each', '/data/ctx/a.pdf and (/data/ctx/a.pdf)', ['/data/ctx/a.pdf']],
    ['outside the folder', '/etc/passwd /data/ctxother/x.txt', []],
    ['climbing out', '/data/ctx/../secret.txt `../up.txt`', []],
    ['the folder itself', 'in /data/ctx/ now', []],
    ['no path', 'Nothing was written.', []],
  ];
  for (const [name, answer, expected] of rows) assert.deepEqual(artifactPaths(answer, folder), expected, name);
  assert.deepEqual(artifactPaths('/data/ctx/a.md', null), []);
  assert.equal(previewHref('/data/ctx/a b#?.md'), '#/preview?path=%2Fdata%2Fctx%2Fa%20b%23%3F.md');
});

test('agent: a question of the agent shows until answered or timed out', () => {
  const approval = { type: 'fsApproval', id: 'r1', operation: 'delete', path: '/p', contextRelativePath: 'p', reason: 'r', sourceChatId: 'c1' } as OperationRequest;
  const choice = { type: 'telegramChatChoice', id: 'r2', query: 'mum', chats: [], sourceChatId: null } as OperationRequest;
  let list = addRequest(addRequest([], approval), choice);
  list = addRequest(list, { ...approval, reason: 'again' } as OperationRequest);
  assert.deepEqual(list.map((r) => r.id), ['r2', 'r1']);
  assert.equal(addRequest(list, { type: 'other', id: 'r3' } as never), list);
  assert.deepEqual(dropRequest(list, 'r2').map((r) => r.id), ['r1']);
});

test('agent: each tool step reads in plain words, running and done, an unknown tool as a tool', () => {
  const cases: [string, string, string][] = [
    ['fs_search_files', 'Searching the files…', 'Searched the files'],
    ['fs_read_file', 'Reading a file…', 'Read a file'],
    ['fs_write_file', 'Writing a file…', 'Wrote a file'],
    ['fs_copy_file', 'Copying a file…', 'Copied a file'],
    ['fs_move_file', 'Moving a file…', 'Moved a file'],
    ['fs_delete_file', 'Deleting a file…', 'Deleted a file'],
    ['read_canvas_page_content', 'Reading the pages on the canvas…', 'Read the pages on the canvas'],
    ['db_query_readonly', 'Looking through your canvases…', 'Looked through your canvases'],
    ['db_scheme_with_description', 'Looking through your canvases…', 'Looked through your canvases'],
    ['sync_context_summary', 'Updating the context’s summary…', 'Updated the context’s summary'],
    ['telegram_list_chats', 'Looking at the Telegram chats…', 'Looked at the Telegram chats'],
    ['telegram_list_unread_chats', 'Looking at the unread Telegram chats…', 'Looked at the unread Telegram chats'],
    ['telegram_get_unread_messages', 'Reading the unread Telegram messages…', 'Read the unread Telegram messages'],
    ['telegram_get_chat_messages', 'Reading a Telegram chat…', 'Read a Telegram chat'],
    // Never the internal name, also for one this panel does not know or one
    // named like an object's own property.
    ['new_tool_v2', 'Using a tool…', 'Used a tool'],
    ['constructor', 'Using a tool…', 'Used a tool'],
    ['', 'Using a tool…', 'Used a tool'],
  ];
  for (const [tool, doing, done] of cases) {
    assert.deepEqual([stepWords(tool, true), stepWords(tool, false)], [doing, done], tool);
  }
});
