// The agent panel's messages with the main page, the files a drop names, and
// text handed to a context's question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  agentPanelContext, agentPanelHash, droppedFilePaths, droppedPaths, panelMessage, PATH_MAX, PATHS_MAX, readToHost,
  readToPanel, TEXT_MAX,
} from '../../frontend/src/lib/panel';
import { fakeBridge } from './fake_bridge';
import { DRAFTS_MAX, draftList, drafts, draftsChanged, restoreDrafts, takeHandOff } from '../../frontend/src/lib/agent_drafts';

const CTX = 'c0000000-0000-4000-8000-000000000001';

test('agent panel: its page names the context, nothing else', () => {
  assert.equal(agentPanelContext(agentPanelHash(CTX)), CTX);
  for (const hash of ['', '#/agent/' + CTX, '#/agent-panel/', '#/agent-panel/' + CTX + '/x', '#/agent-panel/<b>', '#/agent-panel/' + 'a'.repeat(65)]) {
    assert.equal(agentPanelContext(hash), null, hash);
  }
});

test('agent panel: the main page takes only well-formed, bounded requests', () => {
  const file = new File(['notes'], 'notes.txt');
  const cases: [unknown, unknown][] = [
    [panelMessage({ kind: 'ready' }), { kind: 'ready' }],
    [panelMessage({ kind: 'search' }), { kind: 'search' }],
    [panelMessage({ kind: 'open', hash: '#/preview?path=%2Ftmp%2Fa.md' }), { kind: 'open', hash: '#/preview?path=%2Ftmp%2Fa.md' }],
    [panelMessage({ kind: 'register', requestId: 3, paths: ['/a', '/b c'] }), { kind: 'register', requestId: 3, paths: ['/a', '/b c'] }],
    // Only the preview opens; no other page, no script address.
    [panelMessage({ kind: 'open', hash: '#/settings' }), null],
    [panelMessage({ kind: 'open', hash: 'javascript:alert(1)' }), null],
    [panelMessage({ kind: 'open', hash: '#/preview?path=a#/settings' }), null],
    [panelMessage({ kind: 'register', requestId: -1, paths: ['/a'] }), null],
    [panelMessage({ kind: 'register', requestId: 1.5, paths: ['/a'] }), null],
    [panelMessage({ kind: 'register', requestId: 1, paths: [] }), null],
    [panelMessage({ kind: 'register', requestId: 1, paths: Array(PATHS_MAX + 1).fill('/a') }), null],
    [panelMessage({ kind: 'register', requestId: 1, paths: ['/' + 'a'.repeat(PATH_MAX)] }), null],
    [panelMessage({ kind: 'register', requestId: 1, paths: [7] as never }), null],
    // Files from the desktop travel as the files themselves, only as files.
    [panelMessage({ kind: 'register-files', requestId: 4, files: [file] }), { kind: 'register-files', requestId: 4, files: [file] }],
    [panelMessage({ kind: 'register-files', requestId: 4, files: [] }), null],
    [panelMessage({ kind: 'register-files', requestId: 4, files: Array(PATHS_MAX + 1).fill(file) }), null],
    [panelMessage({ kind: 'register-files', requestId: 4, files: [file, new Blob(['x'])] as never }), null],
    [panelMessage({ kind: 'register-files', requestId: 4, files: ['/etc/passwd'] as never }), null],
    [panelMessage({ kind: 'register-files', requestId: -4, files: [file] }), null],
    [panelMessage({ kind: 'busy', busy: true }), { kind: 'busy', busy: true }],
    [panelMessage({ kind: 'busy', busy: 'yes' } as never), null],
    [panelMessage({ kind: 'released', drafts: [[CTX, 'half a question']] }), { kind: 'released', drafts: [[CTX, 'half a question']] }],
    [panelMessage({ kind: 'released', drafts: [] }), { kind: 'released', drafts: [] }],
    [panelMessage({ kind: 'released', drafts: [['../x', 'q']] }), null],
    [panelMessage({ kind: 'released', drafts: [[CTX, 'x'.repeat(TEXT_MAX + 1)]] }), null],
    [panelMessage({ kind: 'released', drafts: [[CTX, 'q', 'extra']] as never }), null],
    [panelMessage({ kind: 'released', drafts: Array(DRAFTS_MAX + 1).fill([CTX, 'q']) }), null],
    [panelMessage({ kind: 'released', drafts: { [CTX]: 'q' } } as never), null],
    // Not ours: another page's message, or none at all.
    [{ kind: 'ready' }, null],
    [{ tag: 'other', kind: 'ready' }, null],
    ['ready', null],
    [null, null],
    [[panelMessage({ kind: 'ready' })], null],
  ];
  for (const [message, read] of cases) assert.deepEqual(readToHost(message), read, JSON.stringify(message).slice(0, 80));
});

test('agent panel: the panel takes only well-formed, bounded answers', () => {
  const pick = { id: 'att-1', name: 'a.txt' };
  const cases: [unknown, unknown][] = [
    [panelMessage({ kind: 'hand', contextId: CTX, text: 'picked' }), { kind: 'hand', contextId: CTX, text: 'picked' }],
    [panelMessage({ kind: 'registered', requestId: 2, picks: [pick] }), { kind: 'registered', requestId: 2, picks: [pick] }],
    [panelMessage({ kind: 'registered', requestId: 2, picks: [] }), { kind: 'registered', requestId: 2, picks: [] }],
    [panelMessage({ kind: 'registered', requestId: 2, error: 'refused' }), { kind: 'registered', requestId: 2, error: 'refused' }],
    // Extra fields are not carried over.
    [{ ...panelMessage({ kind: 'registered', requestId: 2, picks: [{ ...pick, path: '/etc' } as never] }) },
      { kind: 'registered', requestId: 2, picks: [pick] }],
    [panelMessage({ kind: 'release' }), { kind: 'release' }],
    [panelMessage({ kind: 'drafts', drafts: [[CTX, 'q']] }), { kind: 'drafts', drafts: [[CTX, 'q']] }],
    [panelMessage({ kind: 'drafts', drafts: [[CTX, '']] }), null],
    [panelMessage({ kind: 'drafts', drafts: 'q' } as never), null],
    [panelMessage({ kind: 'hand', contextId: '../x', text: 'picked' }), null],
    [panelMessage({ kind: 'hand', contextId: CTX, text: '' }), null],
    [panelMessage({ kind: 'hand', contextId: CTX, text: 'x'.repeat(TEXT_MAX + 1) }), null],
    [panelMessage({ kind: 'registered', requestId: 2, picks: [{ id: 'att-1' }] as never }), null],
    [panelMessage({ kind: 'registered', requestId: 2, picks: Array(PATHS_MAX + 1).fill(pick) }), null],
    [panelMessage({ kind: 'registered', requestId: 'x', picks: [] } as never), null],
  ];
  for (const [message, read] of cases) assert.deepEqual(readToPanel(message), read, JSON.stringify(message).slice(0, 80));
});

test('agent panel: a drop names files from Files and from the desktop, each once', () => {
  const own = 'application/x-brindlecourt-path';
  const drop = (data: Record<string, string>) => droppedPaths(own, (type) => data[type] ?? '');
  assert.deepEqual(drop({ [own]: '/home/u/a.txt' }), ['/home/u/a.txt']);
  assert.deepEqual(drop({ 'text/uri-list': '# comment\r\nfile:///home/u/b%20c.txt\r\nfile://localhost/home/u/d.txt\r\n' }),
    ['/home/u/b c.txt', '/home/u/d.txt']);
  // Another host's files, web addresses, relative and repeated paths are left out.
  assert.deepEqual(drop({ [own]: 'relative.txt', 'text/uri-list': 'file://server/share/x\nhttps://example.com/y\nfile:///a\nfile:///a\nfile:///bad%zz' }), ['/a']);
  assert.equal(drop({ 'text/uri-list': Array.from({ length: 30 }, (_, i) => 'file:///f' + i).join('\n') }).length, PATHS_MAX);
  assert.deepEqual(drop({}), []);
});

test('agent panel: handed text becomes the end of the context question', () => {
  const before = draftsChanged.value;
  takeHandOff(CTX, 'first');
  assert.equal(drafts.get(CTX), 'first');
  drafts.set(CTX, 'about this:  \n');
  takeHandOff(CTX, 'picked words');
  assert.equal(drafts.get(CTX), 'about this:\n\npicked words');
  drafts.set(CTX, ' \u200b ');
  takeHandOff(CTX, 'again');
  assert.equal(drafts.get(CTX), 'again');
  assert.equal(draftsChanged.value, before + 3);
});

test('agent panel: drafts outlive the frame that goes while closed and come back to the next one', () => {
  const OTHER = 'c0000000-0000-4000-8000-000000000002';
  const BLANK = 'c0000000-0000-4000-8000-000000000003';
  drafts.clear();
  drafts.set(CTX, 'half a question 👋');
  drafts.set(OTHER, 'another');
  drafts.set(BLANK, '  \n');
  // Out of the going frame, through the main page, into a new frame's page.
  const released = readToHost(structuredClone(panelMessage({ kind: 'released', drafts: draftList() })));
  assert.ok(released?.kind === 'released');
  drafts.clear();
  // Typed in the new frame before the kept drafts came: that stays.
  drafts.set(OTHER, 'typed since');
  const kept = readToPanel(structuredClone(panelMessage({ kind: 'drafts', drafts: released.drafts })));
  assert.ok(kept?.kind === 'drafts');
  const before = draftsChanged.value;
  restoreDrafts(kept.drafts);
  assert.deepEqual([...drafts], [[OTHER, 'typed since'], [CTX, 'half a question 👋']]);
  assert.equal(draftsChanged.value, before + 1);

  // Many contexts: the newest DRAFTS_MAX go, and the message takes them.
  drafts.clear();
  for (let i = 0; i < DRAFTS_MAX + 5; i += 1) drafts.set('c0000000-0000-4000-8000-' + String(i).padStart(12, '0'), 'q' + i);
  const list = draftList();
  assert.equal(list.length, DRAFTS_MAX);
  assert.equal(list[list.length - 1][1], 'q' + (DRAFTS_MAX + 4));
  assert.ok(readToHost(panelMessage({ kind: 'released', drafts: list })));
  drafts.clear();
});

test('agent panel: dropped files are held under a key of their own only while the core looks them up', async () => {
  const bridge = fakeBridge();
  const table = () => (globalThis as unknown as { __brindlecourtDrops: Map<string, File[]> }).__brindlecourtDrops;
  const files = Array.from({ length: PATHS_MAX + 3 }, (_, i) => new File(['x'], 'f' + i + '.txt'));
  const asked = droppedFilePaths(bridge, files);
  assert.equal(bridge.calls.length, 1);
  assert.equal(bridge.calls[0].cmd, 'get_dropped_file_paths');
  const key = (bridge.calls[0].args as { key: string }).key;
  assert.match(key, /^[0-9a-f-]{36}$/);
  assert.equal(table().get(key)?.length, PATHS_MAX);
  // The core's answer is taken only as absolute, bounded paths.
  bridge.calls[0].resolve(['/home/u/f0.txt', 'relative.txt', '/' + 'a'.repeat(PATH_MAX)]);
  assert.deepEqual(await asked, ['/home/u/f0.txt']);
  assert.equal(table().has(key), false);

  // A refusal (the page shown outside the application window) lets the files go too.
  const refused = droppedFilePaths(bridge, files.slice(0, 1));
  const second = (bridge.calls[1].args as { key: string }).key;
  assert.notEqual(second, key);
  bridge.calls[1].reject('the places of dropped files are known only in the application window');
  await assert.rejects(refused, /application window/);
  assert.equal(table().size, 0);
});
