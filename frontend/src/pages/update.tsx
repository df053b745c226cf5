// The update notice under the header (a newer version to download, its
// progress, "Install and restart" once it is ready, what became of the last
// installation) and the updater's line on Diagnostics with the running
// version and "Check for updates".
import { signal } from '@preact/signals';
import { useLayoutEffect, useState } from 'preact/hooks';
import type { AppUpdateState } from '../../../src/bindings/bindings';
import { commands, type AnyCall } from '../commands';
import { announcesRelease, errorWords, followUpdates, noticeFor, versionWords, type UpdateAction } from '../lib/update';
import { bridge, useGone } from '../shared';
import { core, onEvent } from '../lib/core';

export const updateState = signal<AppUpdateState | null>(null);
// The version running now: after an update's restart, the new one.
export const appVersion = signal<string | null>(null);
const actionError = signal<string | null>(null);
const follower = followUpdates(
  bridge,
  (s) => {
    updateState.value = s;
  },
  (text) => {
    actionError.value = text;
  },
);

function readVersion() {
  void core.appVersion().then(
    (v) => {
      appVersion.value = versionWords(v);
    },
    () => {},
  );
}

export function startUpdates() {
  void follower.refresh();
  readVersion();
  // The first check runs once the page has said it is ready, and a found
  // release is announced: the notice need not wait for the next minute's ask.
  onEvent('notification-published-event', (ev) => {
    if (announcesRelease(ev.payload)) void follower.refresh();
  });
  // A restart that failed brings the page back on a new bridge: ask again.
  bridge.connection((open) => {
    if (!open) return;
    void follower.refresh();
    readVersion();
  });
}

const ACTIONS: Record<UpdateAction, [string, () => AnyCall]> = {
  download: ['Download', commands.downloadUpdate],
  cancel: ['Cancel', commands.cancelUpdateDownload],
  install: ['Install and restart', commands.applyUpdate],
  confirm: ['Confirm restart', commands.confirmUpdateReboot],
};

export function UpdateNotice() {
  const view = noticeFor(updateState.value);
  const [busy, setBusy] = useState(false);
  const gone = useGone();
  if (!view) return null;
  const error = actionError.value ?? view.error;
  return (
    <div id="update-notice" class="banner update-notice" role="status" aria-label="Update">
      <span class="update-words">{view.words}</span>
      {view.progress !== null ? <progress max={1} value={view.progress} aria-label="Download progress" /> : null}
      {view.actions.map((a) => (
        <button
          type="button"
          id={'update-' + a}
          class={a === 'install' ? 'primary' : undefined}
          disabled={busy}
          onClick={() => {
            setBusy(true);
            void follower.act(ACTIONS[a][1]()).then(() => {
              if (!gone.current) setBusy(false);
            });
          }}
        >
          {ACTIONS[a][0]}
        </button>
      ))}
      {updateState.value?.notes && view.actions.includes('download') ? (
        <details class="update-notes">
          <summary>What is new</summary>
          <p>{updateState.value.notes}</p>
        </details>
      ) : null}
      <span class="error" role="alert" data-error="update" hidden={!error}>
        {error ?? ''}
      </span>
    </div>
  );
}

// Diagnostics: whether this build updates itself, and a check on request.
export function UpdateSetting() {
  const s = updateState.value;
  const [checking, setChecking] = useState(false);
  const gone = useGone();
  useLayoutEffect(() => {
    void follower.refresh();
  }, []);
  const said = !s
    ? 'Loading…'
    : !s.enabled
      ? 'This build does not update itself.'
      : s.status === 'idle'
        ? s.error
          ? errorWords(s.error)
          : 'Up to date as far as the last check knows.'
        : s.status === 'checking'
          ? 'Checking…'
          : (noticeFor(s)?.words ?? '');
  return (
    <div class="update-setting" role="group" aria-label="Updates">
      <h3>Updates</h3>
      {appVersion.value ? <p id="app-version">{appVersion.value}</p> : null}
      <p>
        <span id="update-state">{said}</span>{' '}
        {s?.enabled ? (
          <button
            type="button"
            id="update-check"
            disabled={checking || s.status === 'checking'}
            onClick={() => {
              setChecking(true);
              void follower.act(commands.checkUpdate()).then(() => {
                if (!gone.current) setChecking(false);
              });
            }}
          >
            Check for updates
          </button>
        ) : null}
      </p>
    </div>
  );
}
