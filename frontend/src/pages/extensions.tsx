// The browser's extensions in the settings: each with its icon, name,
// version, description, its action's badge, the profile it is installed in
// and a switch that turns it on or off; removed after a question. The
// browser's refusals are said in plain words.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ExtensionInfo } from '../../../src/bindings/bindings';
import { errorText } from '../bridge';
import {
  assetUrl,
  calls,
  disabledText,
  ExtensionList,
  extensionName,
  profileOf,
  removeExtension,
  switchExtension,
} from '../lib/extensions';
import { bridge, contextRows, useGone } from '../shared';
import { AddExtension } from './add_extension';
import { ConfirmDialog } from './dialogs';
import { ErrorSlot } from './error_slot';
import { sendCall } from '../lib/core';

const TEXT_MAX = 500;
const cut = (v: unknown, max: number) =>
  Array.from(String(v ?? ''))
    .slice(0, max)
    .join('');

// What the browser knows of the extension now: its folder, its home page and its pages.
function Details({ id }: { id: string }) {
  const gone = useGone();
  const [info, setInfo] = useState<ExtensionInfo | null | undefined>(undefined);
  const [failure, setFailure] = useState<string | null>(null);
  useLayoutEffect(() => {
    sendCall(calls.get(id)).then(
      (v) => {
        if (!gone.current) setInfo(v ?? null);
      },
      (e) => {
        if (!gone.current) setFailure(errorText(e));
      },
    );
  }, [id]);
  if (failure) return <ErrorSlot name={'extension-details-' + id} text={failure} />;
  if (info === undefined) return <p class="muted extension-details">Loading…</p>;
  if (info === null) return <p class="extension-details">This extension is no longer installed.</p>;
  const pages = Array.isArray(info.pages) ? info.pages.slice(0, 20) : [];
  return (
    <dl class="extension-details">
      <dt>Id</dt>
      <dd>{cut(info.id, 200)}</dd>
      <dt>Folder</dt>
      <dd>{cut(info.path, TEXT_MAX)}</dd>
      {info.homepageUrl ? (
        <>
          <dt>Home page</dt>
          <dd>{cut(info.homepageUrl, TEXT_MAX)}</dd>
        </>
      ) : null}
      {disabledText(info) ? (
        <>
          <dt>State</dt>
          <dd>{disabledText(info)}</dd>
        </>
      ) : null}
      {pages.length ? (
        <>
          <dt>Pages</dt>
          <dd>{pages.map((p) => cut(p.title || p.url, 200)).join(', ')}</dd>
        </>
      ) : null}
    </dl>
  );
}

// The contexts whose profile holds the extension, as a person knows them.
function profileText(ext: ExtensionInfo): string {
  const profile = profileOf(String(ext.path ?? ''));
  if (profile === null) return 'Every profile';
  const titles = contextRows()
    .filter((r) => r.cef_profile_id === profile && r.archived !== true)
    .map((r) => cut(r.title, 60));
  return titles.length
    ? 'Profile of ' + titles.slice(0, 5).join(', ') + (titles.length > 5 ? ' and ' + (titles.length - 5) + ' more' : '')
    : 'A profile no context uses';
}

function Extension({ ext, list, onChanged }: { ext: ExtensionInfo; list: ExtensionList; onChanged: () => void }) {
  const gone = useGone();
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState(false);
  const [removing, setRemoving] = useState(false);
  const name = extensionName(ext);
  const { badge } = list.state(ext.id);
  const toggle = () => {
    if (busy) return;
    setFailure(null);
    setBusy(true);
    switchExtension(bridge, ext).then((text) => {
      if (gone.current) return;
      setBusy(false);
      setFailure(text);
      if (!text) onChanged();
    });
  };
  // The dialog shows a refusal and stays; it closes once the extension is gone.
  const remove = () => removeExtension(bridge, ext.id).then(onChanged);
  return (
    <li class="extension" data-id={ext.id} data-enabled={ext.enabled ? 'true' : 'false'}>
      {ext.iconPath ? (
        <img class="extension-icon" src={assetUrl(ext.iconPath)} alt="" width={32} height={32} />
      ) : (
        <span class="extension-icon" aria-hidden="true">
          🧩
        </span>
      )}
      <span class="extension-text">
        <span class="extension-name">
          {name} <span class="muted extension-version">{cut(ext.version, 50)}</span>
          {badge ? (
            <span class="extension-badge" title="Its badge" style={{ color: badge.textColor, background: badge.backgroundColor }}>
              {badge.text}
            </span>
          ) : null}
        </span>
        <span class="extension-description">{cut(ext.description, TEXT_MAX)}</span>
        <span class="muted extension-profile">
          {profileText(ext)}
          {ext.enabled ? '' : ' · ' + disabledText(ext)}
        </span>
      </span>
      <span class="extension-buttons">
        <label class="extension-switch">
          <input
            type="checkbox"
            role="switch"
            class="extension-toggle"
            checked={ext.enabled}
            disabled={busy}
            aria-label={(ext.enabled ? 'Turn off ' : 'Turn on ') + name}
            onChange={toggle}
          />
          {ext.enabled ? 'On' : 'Off'}
        </label>
        <button type="button" class="extension-more" aria-expanded={open} onClick={() => setOpen(!open)}>
          Details
        </button>
        <button type="button" class="extension-remove" onClick={() => setRemoving(true)}>
          Remove
        </button>
      </span>
      {open ? <Details id={ext.id} /> : null}
      <ErrorSlot name={'extension-' + ext.id} text={failure} />
      {removing ? (
        <ConfirmDialog
          id="extension-remove-dialog"
          danger
          confirmLabel="Remove"
          cancelLabel="Keep it"
          text={`Remove “${name}”? Its files and what it kept are deleted from this profile.`}
          onConfirm={remove}
          onClose={() => setRemoving(false)}
        />
      ) : null}
    </li>
  );
}

export function Extensions() {
  const [, redraw] = useState(0);
  const list = useRef<ExtensionList | null>(null);
  if (list.current === null) list.current = new ExtensionList(bridge, '', () => redraw((n) => n + 1));
  const l = list.current;
  useLayoutEffect(() => l.start(), []);
  const all = l.extensions();
  return (
    <div class="extensions" data-section="extensions">
      <div class="extensions-head">
        <h3>Extensions</h3>
      </div>
      <ErrorSlot name="extensions" text={l.error()} />
      <AddExtension onAdded={() => l.load()} />
      {!l.ready() ? (
        <p class="muted">Loading…</p>
      ) : all.length === 0 ? (
        <p class="extensions-empty">No extension is installed.</p>
      ) : (
        <ul class="extensions-list">
          {all.map((e) => (
            <Extension key={e.id} ext={e} list={l} onChanged={() => l.load()} />
          ))}
        </ul>
      )}
    </div>
  );
}
