// A site's permissions: the web apps of the active context to choose from,
// then what the site its tab shows may do, each permission set or all of
// them reset to the browser's defaults.
import { useLayoutEffect, useState } from 'preact/hooks';
import type { SitePermission, SitePermissionValue } from '../../../src/bindings/bindings';
import { errorText } from '../bridge';
import { pools } from '../commands';
import { hasExceptions, permissionCalls as calls, permissionName, permissionNote, readPermissions, valueName } from '../lib/permissions';
import { activeContextId, useGone, usePool } from '../shared';
import { ErrorSlot } from './error_slot';
import { sendCall } from '../lib/core';

function WebApps({ contextId, tabId }: { contextId: string; tabId: string | null }) {
  const pool = usePool(pools.canvasApp, contextId);
  const apps = pool.rows().filter((r) => typeof r.id === 'string');
  if (pool.loading()) return <p class="muted">Loading…</p>;
  // A web app of another context, reached by its address.
  const elsewhere = tabId !== null && !apps.some((r) => r.id === tabId);
  if (apps.length === 0 && !elsewhere) return <p class="permissions-empty">This context has no web apps.</p>;
  return (
    <label class="permissions-app">
      <span>Web app</span>
      <select
        id="permissions-app"
        value={tabId ?? ''}
        onChange={(e) => {
          const id = (e.target as HTMLSelectElement).value;
          window.location.hash = id ? '#/settings/permissions/' + id : '#/settings/permissions';
        }}
      >
        <option value="">Choose a web app…</option>
        {apps.map((r) => (
          <option value={r.id as string}>{String(r.name || r.url || r.id).slice(0, 200)}</option>
        ))}
        {elsewhere ? <option value={tabId}>A web app of another context</option> : null}
      </select>
    </label>
  );
}

function Row({ p, onSet }: { p: SitePermission; onSet: (value: SitePermissionValue) => void }) {
  const id = 'permission-' + p.key;
  return (
    <li class="permission" data-key={p.key} data-default={p.isDefault ? 'true' : 'false'}>
      <label for={id}>{permissionName(p.key)}</label>
      <select
        id={id}
        value={p.value}
        disabled={p.isManaged}
        onChange={(e) => onSet((e.target as HTMLSelectElement).value as SitePermissionValue)}
      >
        {p.values.map((v) => (
          <option value={v}>{valueName(v)}</option>
        ))}
      </select>
      <span class="permission-note">{permissionNote(p)}</span>
    </li>
  );
}

function SiteList({ tabId }: { tabId: string }) {
  const gone = useGone();
  const [list, setList] = useState<SitePermission[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    sendCall(calls.list(tabId)).then(
      (v) => {
        if (!gone.current) setList(readPermissions(v));
      },
      (e) => {
        if (gone.current) return;
        setList([]);
        setError(errorText(e));
      },
    );
  useLayoutEffect(() => {
    void load();
  }, [tabId]);
  const set = (key: string, value: SitePermissionValue) => {
    setError(null);
    sendCall(calls.set(tabId, key, value)).then(
      (applied) => {
        if (!applied)
          setError(
            `The browser did not apply “${permissionName(key)}” for this site (the page may have gone to another site: the list is read again).`,
          );
        return load();
      },
      (e) => setError(errorText(e)),
    );
  };
  const reset = () => {
    setError(null);
    sendCall(calls.reset(tabId)).then(
      (done) => {
        if (!done)
          setError('The browser did not reset this site’s permissions (the page may have gone to another site: the list is read again).');
        return load();
      },
      (e) => setError(errorText(e)),
    );
  };
  if (list === null) return <p class="muted">Loading…</p>;
  return (
    <div class="site-permissions">
      <ErrorSlot name="permissions" text={error} />
      {list.length === 0 ? (
        <p class="permissions-none">No permissions to show: the web app must be open on its canvas and show a web site (http or https).</p>
      ) : (
        <>
          <p>
            <button type="button" id="permissions-reset" disabled={!hasExceptions(list)} onClick={reset}>
              Reset to the defaults
            </button>
          </p>
          <ul class="permissions-list">
            {list.map((p) => (
              <Row key={p.key} p={p} onSet={(v) => set(p.key, v)} />
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export function Permissions({ tabId }: { tabId: string | null }) {
  const contextId = activeContextId();
  return (
    <div class="permissions" data-section="permissions">
      <h3>Site permissions</h3>
      <p class="muted">
        What the site a web app shows may do. A site that asks for a permission left on Ask gets the browser’s own answer; set it here to
        decide.
      </p>
      {contextId ? <WebApps key={contextId} contextId={contextId} tabId={tabId} /> : <p class="permissions-empty">No context is open.</p>}
      {tabId ? <SiteList key={tabId} tabId={tabId} /> : null}
    </div>
  );
}
