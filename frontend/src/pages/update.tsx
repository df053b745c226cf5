// The update notice under the header (a newer version to download, its
// progress, "Install and restart" once it is ready) and the updater's line
// on Diagnostics with "Check for updates".
import { signal } from '@preact/signals';
import { useLayoutEffect, useState } from 'preact/hooks';
import type { AppUpdateState } from '../../../src/bindings/bindings';
import { errorText } from '../bridge';
import { call, commands, type AnyCall } from '../commands';
import { errorWords, noticeFor, pollDelay, readUpdateState, type UpdateAction } from '../lib/update';
import { bridge, useGone } from '../shared';

export const updateState = signal<AppUpdateState | null>(null);
const actionError = signal<string | null>(null);
let timer: ReturnType<typeof setTimeout> | null = null;
let polling = false;

// Asks for the state now and schedules the next ask.
export function refreshUpdate(): Promise<void> {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  return call(bridge, commands.updateState()).then((v) => {
    const next = readUpdateState(v);
    if (next) updateState.value = next;
  }, () => {}).then(() => {
    const delay = pollDelay(updateState.value);
    if (polling && delay !== null) timer = setTimeout(() => { void refreshUpdate(); }, delay);
  });
}

export function startUpdates() {
  polling = true;
  void refreshUpdate();
  // A restart that failed brings the page back on a new bridge: ask again.
  bridge.connection((open) => { if (open) void refreshUpdate(); });
}

// An action's refusal is shown with the notice; the state follows either way.
function act(c: AnyCall) {
  actionError.value = null;
  return call(bridge, c).then(() => refreshUpdate(), (e) => {
    actionError.value = errorWords(typeof e === 'string' ? e : errorText(e));
    return refreshUpdate();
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
        <button type="button" id={'update-' + a} class={a === 'install' ? 'primary' : undefined} disabled={busy}
          onClick={() => {
            setBusy(true);
            void act(ACTIONS[a][1]()).then(() => { if (!gone.current) setBusy(false); });
          }}>
          {ACTIONS[a][0]}
        </button>
      ))}
      {updateState.value?.notes && view.actions.includes('download') ? (
        <details class="update-notes"><summary>What is new</summary><p>{updateState.value.notes}</p></details>
      ) : null}
      <span class="error" role="alert" data-error="update" hidden={!error}>{error ?? ''}</span>
    </div>
  );
}

// Diagnostics: whether this build updates itself, and a check on request.
export function UpdateSetting() {
  const s = updateState.value;
  const [checking, setChecking] = useState(false);
  const gone = useGone();
  useLayoutEffect(() => { void refreshUpdate(); }, []);
  const said = !s ? 'Loading…' : !s.enabled ? 'This build does not update itself.'
    : s.status === 'idle' ? (s.error ? errorWords(s.error) : 'Up to date as far as the last check knows.')
    : s.status === 'checking' ? 'Checking…' : noticeFor(s)?.words ?? '';
  return (
    <div class="update-setting" role="group" aria-label="Updates">
      <h3>Updates</h3>
      <p><span id="update-state">{said}</span>{' '}
        {s?.enabled ? (
          <button type="button" id="update-check" disabled={checking || s.status === 'checking'} onClick={() => {
            setChecking(true);
            void act(commands.checkUpdate()).then(() => { if (!gone.current) setChecking(false); });
          }}>Check for updates</button>
        ) : null}
      </p>
    </div>
  );
}
