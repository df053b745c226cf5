// The browser's extensions: each one turned on or off, removed, and its
// button clicked for a web app of the active context. The browser's answer
// to each is shown as it came, its lack of an extension manager included.
import { useLayoutEffect, useState } from 'preact/hooks';
import type { ExtensionInfo } from '../../../src/bindings/bindings';
import { errorText } from '../bridge';
import { call, command, pools } from '../commands';
import { actionText, disabledText, extensionName, readExtensions, statusText } from '../lib/extensions';
import { activeContextId, bridge, useBridgeEvent, useGone, usePool } from '../shared';
import { AddExtension } from './add_extension';
import { ErrorSlot } from './error_slot';

const calls = {
  list: () => command('list_extensions', {}),
  get: (id: string) => command('get_extension', { id }),
  setEnabled: (id: string, enabled: boolean) => command('set_extension_enabled', { id, enabled }),
  uninstall: (id: string) => command('uninstall_extension', { id }),
  click: (browserId: string, extId: string, r: DOMRect) => command('click_extension_action',
    { browserId, extId, x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) }),
};

function ActionButton({ ext, contextId }: { ext: ExtensionInfo; contextId: string }) {
  const pool = usePool(pools.canvasApp, contextId);
  const apps = pool.rows().filter((r) => typeof r.id === 'string');
  const [app, setApp] = useState('');
  const [said, setSaid] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (apps.length === 0) return null;
  const click = (e: MouseEvent) => {
    setSaid(null);
    setFailure(null);
    call(bridge, calls.click(app, ext.id, (e.currentTarget as HTMLElement).getBoundingClientRect()))
      .then((r) => setSaid(actionText(r)), (err) => setFailure(errorText(err)));
  };
  return (
    <span class="extension-action">
      <select aria-label={'Web app for ' + extensionName(ext)} value={app} onChange={(e) => setApp((e.target as HTMLSelectElement).value)}>
        <option value="">On which web app…</option>
        {apps.map((r) => <option value={r.id as string}>{String(r.name || r.url || r.id).slice(0, 200)}</option>)}
      </select>
      <button type="button" disabled={!app} onClick={click}>Click its button</button>
      <span role="status" class="muted">{said ?? ''}</span>
      <ErrorSlot name="extension-action" text={failure} />
    </span>
  );
}

// What the browser knows of the extension now: its folder, its home page and its pages.
function Details({ id }: { id: string }) {
  const gone = useGone();
  const [info, setInfo] = useState<ExtensionInfo | null | undefined>(undefined);
  const [failure, setFailure] = useState<string | null>(null);
  useLayoutEffect(() => {
    call(bridge, calls.get(id)).then((v) => { if (!gone.current) setInfo(v ?? null); }, (e) => { if (!gone.current) setFailure(errorText(e)); });
  }, [id]);
  if (failure) return <ErrorSlot name={'extension-details-' + id} text={failure} />;
  if (info === undefined) return <p class="muted extension-details">Loading…</p>;
  if (info === null) return <p class="extension-details">The browser no longer knows this extension.</p>;
  const pages = Array.isArray(info.pages) ? info.pages.slice(0, 20) : [];
  return (
    <dl class="extension-details">
      <dt>Version</dt><dd>{String(info.version ?? '').slice(0, 50)}</dd>
      <dt>Folder</dt><dd>{String(info.path ?? '').slice(0, 500)}</dd>
      {info.homepageUrl ? <><dt>Home page</dt><dd>{info.homepageUrl.slice(0, 500)}</dd></> : null}
      {disabledText(info) ? <><dt>State</dt><dd>{disabledText(info)}</dd></> : null}
      {pages.length ? <><dt>Pages</dt><dd>{pages.map((p) => String(p.title || p.url).slice(0, 200)).join(', ')}</dd></> : null}
    </dl>
  );
}

function Extension({ ext, onChanged }: { ext: ExtensionInfo; onChanged: () => void }) {
  const [failure, setFailure] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const contextId = activeContextId();
  const answered = (status: Parameters<typeof statusText>[0]) => {
    const text = statusText(status);
    setFailure(text);
    if (!text) onChanged();
  };
  const toggle = () => {
    setFailure(null);
    call(bridge, calls.setEnabled(ext.id, !ext.enabled)).then(answered, (e) => setFailure(errorText(e)));
  };
  const remove = () => {
    setConfirming(false);
    setFailure(null);
    call(bridge, calls.uninstall(ext.id)).then(answered, (e) => setFailure(errorText(e)));
  };
  return (
    <li class="extension" data-id={ext.id} data-enabled={ext.enabled ? 'true' : 'false'}>
      <span class="extension-name">{extensionName(ext)} <span class="muted">{String(ext.version ?? '').slice(0, 50)}</span></span>
      <span class="extension-description">{String(ext.description ?? '').slice(0, 500)}</span>
      <span class="extension-state" title={disabledText(ext)}>{ext.enabled ? 'On' : 'Off'}</span>
      <span class="extension-buttons">
        <button type="button" class="extension-more" aria-expanded={open} onClick={() => setOpen(!open)}>Details</button>
        <button type="button" class="extension-toggle" onClick={toggle}>{ext.enabled ? 'Turn off' : 'Turn on'}</button>
        {confirming
          ? <>
            <button type="button" class="danger extension-remove-confirm" onClick={remove}>Remove for good</button>
            <button type="button" onClick={() => setConfirming(false)}>Keep</button>
          </>
          : <button type="button" class="extension-remove" onClick={() => setConfirming(true)}>Remove</button>}
      </span>
      {open ? <Details id={ext.id} /> : null}
      {ext.enabled && contextId ? <ActionButton key={contextId} ext={ext} contextId={contextId} /> : null}
      <ErrorSlot name={'extension-' + ext.id} text={failure} />
    </li>
  );
}

export function Extensions() {
  const gone = useGone();
  const [list, setList] = useState<ExtensionInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    call(bridge, calls.list()).then((v) => {
      if (gone.current) return;
      setList(readExtensions(v));
      setError(null);
    }, (e) => {
      if (gone.current) return;
      setList([]);
      setError(errorText(e));
    });
  };
  useLayoutEffect(load, []);
  // The browser's own changes (an install, a removal, a crash that turned one off).
  useBridgeEvent('extension-installed-event', load);
  useBridgeEvent('extension-uninstalled-event', load);
  useBridgeEvent('extension-enabled-event', load);
  useBridgeEvent('extension-disabled-event', load);
  return (
    <div class="extensions" data-section="extensions">
      <h3>Extensions</h3>
      <ErrorSlot name="extensions" text={error} />
      <AddExtension onAdded={load} />
      {list === null ? <p class="muted">Loading…</p>
        : list.length === 0 ? <p class="extensions-empty">No extensions are installed in this browser.</p>
          : <ul class="extensions-list">{list.map((e) => <Extension key={e.id} ext={e} onChanged={load} />)}</ul>}
    </div>
  );
}
