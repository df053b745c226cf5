// The saved passwords as the front end keeps them: one entry per site and
// username, the checks the password store would make before it is asked,
// the texts of its answers, and the choices of an import's conflict screen.
import type {
  EventPasswordImportComplete,
  ImportConflictAction,
  PasswordEntryData,
  PasswordImportFailureReasonData,
  PasswordOperationResult,
} from '../../../src/bindings/bindings';
import { command } from '../commands';

// The store's own bounds, in UTF-8 bytes, and its size.
export const URL_MAX_BYTES = 2048;
export const FIELD_MAX_BYTES = 1024;
export const STORE_MAX_ENTRIES = 10000;

const bytes = (text: string) => new TextEncoder().encode(text).length;

// A login is its site's origin plus its username: two addresses of one site
// with the same username are the same login.
export function identity(url: string, username: string): string {
  let site = url;
  try {
    const u = new URL(url);
    if (u.protocol === 'http:' || u.protocol === 'https:') site = u.origin;
  } catch {
    // Not an address: the text as it is.
  }
  return site + '\n' + username;
}

// An entry as the core sent it, or null for anything else.
export function readEntry(v: unknown): PasswordEntryData | null {
  const e = v as Partial<PasswordEntryData> | null;
  if (!e || typeof e !== 'object') return null;
  if (typeof e.url !== 'string' || typeof e.username !== 'string') return null;
  return {
    url: e.url,
    username: e.username,
    password: typeof e.password === 'string' ? e.password : '',
    note: typeof e.note === 'string' ? e.note : '',
  };
}

export function readEntries(v: unknown): PasswordEntryData[] {
  if (!Array.isArray(v)) return [];
  const out: PasswordEntryData[] = [];
  for (const item of v.slice(0, STORE_MAX_ENTRIES)) {
    const e = readEntry(item);
    if (e) out.push(e);
  }
  return out;
}

// The list with `entry` saved: in its login's place, or last when new.
export function upsert(list: PasswordEntryData[], entry: PasswordEntryData): PasswordEntryData[] {
  const key = identity(entry.url, entry.username);
  const at = list.findIndex((e) => identity(e.url, e.username) === key);
  if (at < 0) return [...list, entry];
  return list.map((e, i) => (i === at ? entry : e));
}

export function without(list: PasswordEntryData[], url: string, username: string): PasswordEntryData[] {
  const key = identity(url, username);
  const next = list.filter((e) => identity(e.url, e.username) !== key);
  return next.length === list.length ? list : next;
}

export type Field = 'url' | 'username' | 'password' | 'note';
export type FormErrors = Partial<Record<Field, string>>;

// What the store would refuse, by field, before it is asked. An added login
// must be new; an edited one must still be there.
export function checkEntry(entry: PasswordEntryData, list: PasswordEntryData[], mode: 'add' | 'edit'): FormErrors {
  const errors: FormErrors = {};
  const url = entry.url.trim();
  if (url === '') errors.url = 'Enter the address of the site.';
  else if (bytes(url) > URL_MAX_BYTES) errors.url = 'The address is longer than 2,048 bytes.';
  else {
    let web = false;
    try {
      const u = new URL(url);
      web = (u.protocol === 'http:' || u.protocol === 'https:') && u.host !== '';
    } catch {
      web = false;
    }
    if (!web) errors.url = 'Enter a web address that starts with http:// or https://.';
  }
  if (bytes(entry.username) > FIELD_MAX_BYTES) errors.username = 'The username is longer than 1,024 bytes.';
  if (entry.password === '') errors.password = 'Enter the password.';
  else if (bytes(entry.password) > FIELD_MAX_BYTES) errors.password = 'The password is longer than 1,024 bytes.';
  if (bytes(entry.note) > FIELD_MAX_BYTES) errors.note = 'The note is longer than 1,024 bytes.';
  if (!errors.url && !errors.username) {
    const key = identity(url, entry.username);
    const known = list.some((e) => identity(e.url, e.username) === key);
    if (mode === 'add' && known) errors.username = 'A password for this site and username is already saved.';
    if (mode === 'add' && !known && list.length >= STORE_MAX_ENTRIES) errors.url = 'The store is full: 10,000 passwords are saved.';
    if (mode === 'edit' && !known) errors.username = 'This password is no longer saved.';
  }
  return errors;
}

// The text of a refused change, or null when the store took it.
export function operationText(result: PasswordOperationResult | null | undefined): string | null {
  if (result && result.accepted && result.status === 'success') return null;
  switch (result?.status) {
    case 'invalidEntry':
      return 'The password store refused this entry (an empty password, a field too long, a login saved twice or no longer there, or a full store).';
    case 'invalidUrl':
      return 'The password store refused the address: it is not a web address.';
    case 'noStores':
      return 'There is no password store to save to.';
    case 'pmNotInitialized':
      return 'Saved passwords are not available: the password store could not be opened.';
    default:
      return 'The password store did not answer.';
  }
}

// An import's conflicts, each one chosen (replace the saved one) or not.
// Every conflict chosen is "replace all", none is "skip all".
export function conflictChoice(chosen: readonly boolean[]): { action: ImportConflictAction; indices: number[] | null } {
  const indices = chosen.flatMap((c, i) => (c ? [i] : []));
  if (indices.length === 0) return { action: 'skipAll', indices: null };
  if (indices.length === chosen.length) return { action: 'replaceAll', indices: null };
  return { action: 'replace', indices };
}

const REASONS: Record<PasswordImportFailureReasonData, string> = {
  unknown: 'could not be imported',
  missingPassword: 'has no password',
  missingUrl: 'has no address',
  invalidUrl: 'is not a web address',
  longUrl: 'has an address that is too long',
  longPassword: 'has a password that is too long',
  longUsername: 'has a username that is too long',
  longNote: 'has a note that is too long',
  longConcatenatedNote: 'has a note that is too long',
  conflict: 'kept the password already saved',
  cancelled: 'was not imported: the import was cancelled',
};
export const reasonText = (reason: PasswordImportFailureReasonData) => REASONS[reason] ?? REASONS.unknown;

const count = (n: number, one: string, many: string) => (n === 1 ? '1 ' + one : n + ' ' + many);

// The line that sums an import up.
export function importSummary(done: EventPasswordImportComplete): string {
  const imported = count(done.imported, 'password imported', 'passwords imported');
  if (done.failed === 0) return imported + '.';
  return imported + ', ' + count(done.failed, 'row', 'rows') + ' not imported.';
}

// A failed row as a person reads it: its site and username, then why.
export function failureLine(f: { url: string; username: string; reason: PasswordImportFailureReasonData }): string {
  const who = [f.url || '(no address)', f.username].filter(Boolean).join(' · ');
  return who + ' ' + reasonText(f.reason);
}

// The entries whose site or username has every word of `query`, without
// case; at most `limit` of them, and how many more there are.
export function matching(list: PasswordEntryData[], query: string, limit: number): { shown: PasswordEntryData[]; more: number } {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean).slice(0, 20);
  const hits =
    words.length === 0
      ? list
      : list.filter((e) => {
          const text = (e.url + ' ' + e.username).toLowerCase();
          return words.every((w) => text.includes(w));
        });
  return { shown: hits.slice(0, limit), more: Math.max(0, hits.length - limit) };
}

// The calls the page sends.
export const passwordCalls = {
  all: () => command('get_all_passwords', {}),
  add: (e: PasswordEntryData) => command('add_password_entry', { url: e.url, username: e.username, password: e.password, note: e.note }),
  update: (e: PasswordEntryData) =>
    command('update_password_entry', { url: e.url, username: e.username, password: e.password, note: e.note }),
  remove: (url: string, username: string) => command('remove_password_entry', { url, username }),
  importCsv: () => command('pick_and_import_passwords_csv', {}),
  resolve: (action: ImportConflictAction, indices: number[] | null) => command('resolve_password_import_conflicts', { action, indices }),
};
