// The saved passwords: the list (each password hidden until asked for), a
// form to add one or change one, removal, and the import of a CSV file with
// its conflict screen. No password is ever written to the log.
import { signal } from '@preact/signals';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ImportConflictAction, PasswordEntryData } from '../../../src/bindings/bindings';
import { errorText } from '../bridge';
import {
  checkEntry,
  conflictChoice,
  failureLine,
  identity,
  importSummary,
  matching,
  operationText,
  readEntries,
  readEntry,
  passwordCalls as calls,
  upsert,
  without,
  type Field,
  type FormErrors,
} from '../lib/passwords';
import { readWebAddress } from '../lib/urlbar';
import { ErrorSlot } from './error_slot';
import { onEvent, sendCall } from '../lib/core';

const entries = signal<PasswordEntryData[]>([]);
const loaded = signal(false);
const listError = signal<string | null>(null);
// The conflicts an import waits on, and whether each is to replace the saved one.
const conflicts = signal<PasswordEntryData[] | null>(null);
const chosen = signal<boolean[]>([]);
const importing = signal(false);
const importResult = signal<{ summary: string; failures: string[]; more: number } | null>(null);
const importError = signal<string | null>(null);

const FAILURES_SHOWN = 100;
// Rows drawn at once; a search narrows the rest.
const ROWS_SHOWN = 500;
const EMPTY: PasswordEntryData = { url: '', username: '', password: '', note: '' };

// The store's changes, for the whole life of the page.
let listening = false;
function startListening() {
  if (listening) return;
  listening = true;
  const saved = ({ payload }: { payload: unknown }) => {
    const e = readEntry(payload);
    if (e) entries.value = upsert(entries.value, e);
  };
  onEvent('password-added-event', saved);
  onEvent('password-changed-event', saved);
  onEvent('password-removed-event', ({ payload }) => {
    const e = readEntry(payload);
    if (e) entries.value = without(entries.value, e.url, e.username);
  });
  onEvent('password-import-conflicts-event', ({ payload }) => {
    const list = readEntries(payload);
    conflicts.value = list;
    chosen.value = list.map(() => false);
  });
  onEvent('password-import-complete-event', () => {
    conflicts.value = null;
  });
}

function load() {
  sendCall(calls.all()).then(
    (list) => {
      entries.value = readEntries(list);
      listError.value = null;
      loaded.value = true;
    },
    (e) => {
      listError.value = errorText(e);
      loaded.value = true;
    },
  );
}

function startImport() {
  importError.value = null;
  importResult.value = null;
  importing.value = true;
  sendCall(calls.importCsv()).then(
    (done) => {
      importing.value = false;
      conflicts.value = null;
      if (!done) {
        importResult.value = { summary: 'No file was chosen (or the desktop’s file window could not open).', failures: [], more: 0 };
        return;
      }
      const failures = Array.isArray(done.failures) ? done.failures : [];
      importResult.value = {
        summary: importSummary(done),
        failures: failures.slice(0, FAILURES_SHOWN).map(failureLine),
        more: Math.max(0, failures.length - FAILURES_SHOWN),
      };
      load();
    },
    (e) => {
      importing.value = false;
      conflicts.value = null;
      importError.value = errorText(e);
    },
  );
}

// A password shown as dots until its button is pressed.
function Secret({ text, label }: { text: string; label: string }) {
  const [shown, setShown] = useState(false);
  return (
    <span class="secret">
      <span class="secret-text" aria-label={shown ? undefined : label + ' hidden'}>
        {shown ? text : '••••••••'}
      </span>
      <button
        type="button"
        class="secret-toggle"
        aria-pressed={shown}
        aria-label={(shown ? 'Hide ' : 'Show ') + label}
        onClick={() => setShown(!shown)}
      >
        {shown ? 'Hide' : 'Show'}
      </button>
    </span>
  );
}

const FIELDS: [Field, string, string][] = [
  ['url', 'Site address', 'url'],
  ['username', 'Username', 'text'],
  ['password', 'Password', 'password'],
  ['note', 'Note', 'text'],
];

function EntryForm({ editing, onDone }: { editing: PasswordEntryData | null; onDone: () => void }) {
  const [entry, setEntry] = useState<PasswordEntryData>(editing ?? EMPTY);
  const [errors, setErrors] = useState<FormErrors>({});
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [reveal, setReveal] = useState(false);
  const mode = editing ? 'edit' : 'add';
  const submit = (ev: Event) => {
    ev.preventDefault();
    // A new site's address is read as the address bar reads it ("example.com" is https://example.com/).
    const typed = mode === 'add' && entry.url.trim() !== '' ? readWebAddress(entry.url, '') : null;
    const sent = { ...entry, url: typed?.ok ? typed.url : entry.url.trim() };
    const found =
      typed && !typed.ok ? { ...checkEntry(sent, entries.value, mode), url: typed.text } : checkEntry(sent, entries.value, mode);
    setErrors(found);
    setFailure(null);
    if (Object.keys(found).length > 0) return;
    setBusy(true);
    sendCall(mode === 'add' ? calls.add(sent) : calls.update(sent)).then(
      (result) => {
        setBusy(false);
        const refused = operationText(result);
        if (refused) {
          setFailure(refused);
          return;
        }
        entries.value = upsert(entries.value, sent);
        setEntry(EMPTY);
        onDone();
      },
      (e) => {
        setBusy(false);
        setFailure(errorText(e));
      },
    );
  };
  return (
    <form class="password-form" aria-label={editing ? 'Change the saved password' : 'Add a password'} onSubmit={submit} noValidate>
      <h3>{editing ? 'Change the saved password' : 'Add a password'}</h3>
      {FIELDS.map(([field, label, type]) => (
        <label class="password-field">
          <span>{label}</span>
          <span class="password-input">
            <input
              id={'password-' + field}
              name={field}
              value={entry[field]}
              autocomplete="off"
              spellcheck={false}
              type={field === 'password' && reveal ? 'text' : type}
              // Only the password and the note change: the site and the
              // username name the login.
              readOnly={!!editing && (field === 'url' || field === 'username')}
              aria-invalid={errors[field] ? true : undefined}
              aria-describedby={errors[field] ? 'password-' + field + '-error' : undefined}
              onInput={(e) => setEntry({ ...entry, [field]: (e.target as HTMLInputElement).value })}
            />
            {field === 'password' ? (
              <button type="button" class="secret-toggle" aria-pressed={reveal} onClick={() => setReveal(!reveal)}>
                {reveal ? 'Hide' : 'Show'}
              </button>
            ) : null}
          </span>
          <span class="field-error" id={'password-' + field + '-error'} hidden={!errors[field]}>
            {errors[field] ?? ''}
          </span>
        </label>
      ))}
      <ErrorSlot name="password-form" text={failure} />
      <p class="dialog-buttons">
        {editing ? (
          <button type="button" onClick={onDone}>
            Cancel
          </button>
        ) : null}
        <button type="submit" id="password-save" disabled={busy}>
          {editing ? 'Save the change' : 'Add'}
        </button>
      </p>
    </form>
  );
}

function Entry({ entry, onEdit }: { entry: PasswordEntryData; onEdit: () => void }) {
  const [confirming, setConfirming] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const remove = () => {
    setFailure(null);
    sendCall(calls.remove(entry.url, entry.username)).then(
      (result) => {
        const refused = operationText(result);
        if (refused) setFailure(refused);
        else entries.value = without(entries.value, entry.url, entry.username);
      },
      (e) => setFailure(errorText(e)),
    );
  };
  return (
    <li class="password-entry" data-site={entry.url} data-username={entry.username}>
      <span class="password-site" title={entry.url}>
        {entry.url}
      </span>
      <span class="password-username">{entry.username || '(no username)'}</span>
      {/* A changed password is hidden again. */}
      <Secret key={entry.password} text={entry.password} label={'password for ' + (entry.username || entry.url)} />
      <span class="password-note">{entry.note}</span>
      <span class="password-actions">
        {confirming ? (
          <>
            <span>Remove this password?</span>
            <button type="button" class="danger password-remove-confirm" onClick={remove}>
              Remove
            </button>
            <button type="button" onClick={() => setConfirming(false)}>
              Keep
            </button>
          </>
        ) : (
          <>
            <button type="button" class="password-edit" onClick={onEdit}>
              Edit
            </button>
            <button type="button" class="password-remove" onClick={() => setConfirming(true)}>
              Remove
            </button>
          </>
        )}
      </span>
      <ErrorSlot name="password-entry" text={failure} />
    </li>
  );
}

export function Passwords() {
  const [editing, setEditing] = useState<PasswordEntryData | null>(null);
  const [query, setQuery] = useState('');
  useLayoutEffect(() => {
    startListening();
    load();
  }, []);
  const list = entries.value;
  const { shown, more } = matching(list, query, ROWS_SHOWN);
  const result = importResult.value;
  return (
    <div class="passwords" data-section="passwords">
      <h3>Saved passwords</h3>
      <ErrorSlot name="passwords" text={listError.value} />
      {!loaded.value ? (
        <p class="muted">Loading…</p>
      ) : list.length === 0 && !listError.value ? (
        <p class="passwords-empty">No passwords are saved.</p>
      ) : (
        <>
          <input
            type="search"
            id="passwords-search"
            aria-label="Search the saved passwords"
            placeholder="Search by site or username"
            value={query}
            maxLength={200}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          />
          {shown.length === 0 ? <p class="passwords-none">No saved password matches.</p> : null}
          <ul class="passwords-list">
            {shown.map((e) => (
              <Entry key={identity(e.url, e.username)} entry={e} onEdit={() => setEditing(e)} />
            ))}
          </ul>
          {more > 0 ? <p class="muted">{more} more: search to narrow the list.</p> : null}
        </>
      )}
      <EntryForm
        key={editing ? 'edit ' + identity(editing.url, editing.username) : 'add'}
        editing={editing}
        onDone={() => setEditing(null)}
      />
      <h3>Import</h3>
      <p>
        <button type="button" id="passwords-import" disabled={importing.value} onClick={startImport}>
          Import from a CSV file…
        </button>
      </p>
      <p class="muted" role="status" id="passwords-import-status">
        {importing.value
          ? conflicts.value
            ? 'Some logins are saved already: choose what to keep.'
            : 'Choose the file in your desktop’s file window…'
          : ''}
      </p>
      <ErrorSlot name="passwords-import" text={importError.value} />
      {result ? (
        <div class="passwords-import-result" role="status">
          <p class="passwords-import-summary">{result.summary}</p>
          {result.failures.length > 0 ? (
            <ul class="passwords-import-failures">
              {result.failures.map((f) => (
                <li>{f}</li>
              ))}
              {result.more > 0 ? <li>and {result.more} more</li> : null}
            </ul>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

// Over every page while an import waits on the user's answer.
export function PasswordConflicts() {
  const dialog = useRef<HTMLDialogElement>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const list = conflicts.value;
  const open = list !== null;
  useLayoutEffect(() => {
    const d = dialog.current as HTMLDialogElement;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  const answer = (action: ImportConflictAction, indices: number[] | null) => {
    setFailure(null);
    sendCall(calls.resolve(action, indices)).then(
      (taken) => {
        if (taken) conflicts.value = null;
        else setFailure('The import no longer waits for an answer.');
      },
      (e) => setFailure(errorText(e)),
    );
  };
  const marks = chosen.value;
  return (
    <dialog
      id="password-conflicts"
      class="overlay password-conflicts"
      ref={dialog}
      aria-labelledby="password-conflicts-title"
      onCancel={(e) => {
        e.preventDefault();
        answer('cancel', null);
      }}
    >
      <h2 id="password-conflicts-title">These logins are saved already</h2>
      <p>
        The file has another password for each of them. Tick the ones the file’s password should replace; the others keep the saved one.
      </p>
      {list ? (
        <ul class="password-conflict-list">
          {list.map((e, i) => (
            <li class="password-conflict" data-site={e.url} data-username={e.username}>
              <label>
                <input
                  type="checkbox"
                  checked={marks[i] === true}
                  onChange={(ev) => {
                    chosen.value = marks.map((m, j) => (j === i ? (ev.target as HTMLInputElement).checked : m));
                  }}
                />
                <span class="password-site">{e.url}</span> <span class="password-username">{e.username || '(no username)'}</span>
              </label>
              <Secret text={e.password} label={'new password for ' + (e.username || e.url)} />
            </li>
          ))}
        </ul>
      ) : null}
      <ErrorSlot name="password-conflicts" text={failure} />
      <p class="dialog-buttons">
        <button type="button" id="conflicts-cancel" onClick={() => answer('cancel', null)}>
          Cancel the import
        </button>
        <button type="button" id="conflicts-keep" onClick={() => answer('skipAll', null)}>
          Keep all saved
        </button>
        <button type="button" id="conflicts-replace-all" onClick={() => answer('replaceAll', null)}>
          Replace all
        </button>
        <button
          type="button"
          id="conflicts-replace"
          onClick={() => {
            const c = conflictChoice(marks);
            answer(c.action, c.indices);
          }}
        >
          Replace the ticked ones
        </button>
      </p>
    </dialog>
  );
}
