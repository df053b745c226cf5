import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkEntry, conflictChoice, failureLine, identity, importSummary, matching, operationText, readEntries, upsert, without,
} from '../../frontend/src/lib/passwords';
import { hasExceptions, permissionName, permissionNote, readPermissions } from '../../frontend/src/lib/permissions';

const entry = (url: string, username = 'me', password = 's3cret', note = '') => ({ url, username, password, note });

test('a conflict screen answers with what was ticked: none keeps all, every one replaces all, some by their places', () => {
  const cases: [boolean[], string, number[] | null][] = [
    [[false, false, false], 'skipAll', null],
    [[true, true, true], 'replaceAll', null],
    [[true], 'replaceAll', null],
    [[false, true, false, true], 'replace', [1, 3]],
    [[true, false], 'replace', [0]],
    [[], 'skipAll', null],
  ];
  for (const [ticked, action, indices] of cases) {
    assert.deepEqual(conflictChoice(ticked), { action, indices }, JSON.stringify(ticked));
  }
});

test('the form refuses what the store would refuse, by field, with its reason', () => {
  const saved = [entry('https://mail.example/login', 'me')];
  const long = (n: number) => 'x'.repeat(n);
  const cases: [string, ReturnType<typeof entry>, 'add' | 'edit', Record<string, string>][] = [
    ['an empty site', entry(''), 'add', { url: 'Enter the address of the site.' }],
    ['blanks only', entry('   '), 'add', { url: 'Enter the address of the site.' }],
    ['no scheme', entry('mail.example'), 'add', { url: 'Enter a web address that starts with http:// or https://.' }],
    ['another scheme', entry('ftp://mail.example/'), 'add', { url: 'Enter a web address that starts with http:// or https://.' }],
    ['a script', entry('javascript:alert(1)'), 'add', { url: 'Enter a web address that starts with http:// or https://.' }],
    ['an address of 2,049 bytes', entry('https://a.example/' + long(2049 - 18)), 'add', { url: 'The address is longer than 2,048 bytes.' }],
    ['an empty password', entry('https://a.example/', 'me', ''), 'add', { password: 'Enter the password.' }],
    // 342 three-byte letters are 1,026 bytes, though 342 characters.
    ['a password over 1,024 bytes', entry('https://a.example/', 'me', '€'.repeat(342)), 'add', { password: 'The password is longer than 1,024 bytes.' }],
    ['a note over 1,024 bytes', entry('https://a.example/', 'me', 'p', long(1025)), 'add', { note: 'The note is longer than 1,024 bytes.' }],
    ['the same login at another path', entry('https://mail.example/other', 'me'), 'add', { username: 'A password for this site and username is already saved.' }],
    ['the same site, another username', entry('https://mail.example/', 'you'), 'add', {}],
    ['an edit of a login no longer saved', entry('https://gone.example/', 'me'), 'edit', { username: 'This password is no longer saved.' }],
    ['an edit of a saved one', entry('https://mail.example/login', 'me', 'n3w'), 'edit', {}],
    ['exactly the bounds', entry('https://a.example/' + long(2048 - 18), long(1024), long(1024), long(1024)), 'add', {}],
  ];
  for (const [what, e, mode, errors] of cases) {
    assert.deepEqual(checkEntry(e, saved, mode), errors, what);
  }
  // 'ж' is two bytes: 512 of them fit, 513 do not.
  assert.deepEqual(checkEntry(entry('https://a.example/', 'ж'.repeat(513)), [], 'add'), { username: 'The username is longer than 1,024 bytes.' });
  assert.deepEqual(checkEntry(entry('https://a.example/', 'ж'.repeat(512)), [], 'add'), {});
  const full = Array.from({ length: 10000 }, (_, i) => entry('https://s' + i + '.example/'));
  assert.deepEqual(checkEntry(entry('https://new.example/'), full, 'add'), { url: 'The store is full: 10,000 passwords are saved.' });
});

test('one login per origin and username: a change takes its place, a removal only its own', () => {
  assert.equal(identity('https://Mail.Example:443/a?b', 'me'), identity('https://mail.example/', 'me'));
  assert.notEqual(identity('http://mail.example/', 'me'), identity('https://mail.example/', 'me'));
  let list = [entry('https://a.example/', 'me', 'one'), entry('https://b.example/', 'me', 'two')];
  list = upsert(list, entry('https://a.example/login', 'me', 'new'));
  assert.deepEqual(list.map((e) => [e.url, e.password]), [['https://a.example/login', 'new'], ['https://b.example/', 'two']]);
  list = upsert(list, entry('https://c.example/', 'me', 'three'));
  assert.deepEqual(list.map((e) => e.url), ['https://a.example/login', 'https://b.example/', 'https://c.example/']);
  assert.deepEqual(without(list, 'https://b.example/x', 'me').map((e) => e.url), ['https://a.example/login', 'https://c.example/']);
  assert.equal(without(list, 'https://b.example/', 'you'), list);
  assert.deepEqual(readEntries([{ url: 'https://a.example/', username: 'u' }, { url: 5 }, null, 'x']),
    [{ url: 'https://a.example/', username: 'u', password: '', note: '' }]);
  assert.deepEqual(readEntries({ not: 'a list' }), []);
});

test('the store\'s answers and an import\'s end read as sentences, without a password in them', () => {
  assert.equal(operationText({ status: 'success', rawStatus: 0, accepted: true }), null);
  assert.match(operationText({ status: 'invalidEntry', rawStatus: 1, accepted: false })!, /refused this entry/);
  assert.match(operationText({ status: 'pmNotInitialized', rawStatus: 4294967295, accepted: false })!, /not available/);
  assert.equal(operationText(null), 'The password store did not answer.');
  assert.equal(importSummary({ imported: 2, failed: 0, failures: [] }), '2 passwords imported.');
  assert.equal(importSummary({ imported: 1, failed: 1, failures: [] }), '1 password imported, 1 row not imported.');
  assert.equal(failureLine({ url: 'https://a.example/', username: 'me', reason: 'conflict' }), 'https://a.example/ · me kept the password already saved');
  assert.equal(failureLine({ url: '', username: '', reason: 'missingUrl' }), '(no address) has no address');
});

test('a site\'s permissions: rows that are not permissions are left out, notes say where a value comes from', () => {
  const list = readPermissions([
    { key: 'geolocation', value: 'allow', values: ['allow', 'block', 'ask'], isDefault: false, isManaged: false, isEmbargoed: false },
    { key: 'sound', value: 'ask', values: ['allow', 'block'], isDefault: true, isManaged: false, isEmbargoed: false },
    { key: 'camera', value: 'maybe', values: [] },
    { key: '', value: 'allow' },
    'x',
  ]);
  assert.deepEqual(list.map((p) => [p.key, p.value, p.values]), [['geolocation', 'allow', ['allow', 'block', 'ask']], ['sound', 'ask', ['allow', 'block', 'ask']]]);
  assert.deepEqual(list.map(permissionNote), ['Set for this site', 'Default']);
  assert.equal(permissionNote({ ...list[0], isManaged: true }), 'Set by policy');
  assert.equal(permissionNote({ ...list[1], isEmbargoed: true }), 'Blocked for a while after repeated refusals');
  assert.equal(hasExceptions(list), true);
  assert.equal(hasExceptions(list.slice(1)), false);
  assert.equal(permissionName('mediastreamMic'), 'Microphone');
  assert.equal(permissionName('somethingNew'), 'somethingNew');
});

test('a search keeps the logins whose site or username has every word, and the list drawn is bounded', () => {
  const list = [entry('https://mail.example/', 'Ana'), entry('https://shop.example/', 'ana'), entry('https://bank.example/', 'bob')];
  const sites = (q: string, limit = 10) => { const m = matching(list, q, limit); return [m.shown.map((e) => e.url), m.more]; };
  assert.deepEqual(sites(''), [list.map((e) => e.url), 0]);
  assert.deepEqual(sites('ANA'), [['https://mail.example/', 'https://shop.example/'], 0]);
  assert.deepEqual(sites('ana  shop'), [['https://shop.example/'], 0]);
  assert.deepEqual(sites('carol'), [[], 0]);
  assert.deepEqual(sites('example', 2), [['https://mail.example/', 'https://shop.example/'], 1]);
});
