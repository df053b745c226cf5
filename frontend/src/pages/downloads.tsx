// The downloads: every download since the window opened, as the core's
// "download-status" events tell it, with its progress and what can be done
// with it (pause, resume, cancel, retry, open, show in its folder).
import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { commands, type AnyCall } from '../commands';
import { actionsOf, downloadName, ended, pauseAsked, progressText, type DownloadAction, type DownloadRow } from '../lib/downloads';
import { rows } from '../lib/downloads_live';
import { contextRows } from '../shared';
import { ErrorSlot } from './error_slot';
import { core, sendCall } from '../lib/core';

// A failed action's reply, by download.
const failures = signal<Record<string, string>>({});

const LABELS: Record<DownloadAction, string> = {
  pause: 'Pause',
  resume: 'Resume',
  cancel: 'Cancel',
  retry: 'Retry',
  open: 'Open',
  reveal: 'Show in folder',
};
const GONE_CONTEXT = 'The context this download belonged to is gone.';

function fail(id: string, text: string | null) {
  const next = { ...failures.value };
  if (text === null) delete next[id];
  else next[id] = text;
  failures.value = next;
}

function callOf(row: DownloadRow, action: Exclude<DownloadAction, 'retry'>): AnyCall {
  switch (action) {
    case 'pause':
      return commands.pauseDownload(row.id);
    case 'resume':
      return commands.resumeDownload(row.id);
    case 'cancel':
      return commands.stopDownload(row.id);
    case 'open':
      return commands.openPath(row.fullPath);
    case 'reveal':
      return commands.revealPath(row.fullPath);
  }
}

function act(row: DownloadRow, action: DownloadAction) {
  fail(row.id, null);
  if (action === 'retry') {
    // Again from its address, in its context's browser profile; the new
    // download takes the old one's place.
    const context = contextRows().find((c) => c.id === row.contextId);
    const profileId = context && typeof context.cef_profile_id === 'string' ? context.cef_profile_id : null;
    if (!profileId) {
      fail(row.id, GONE_CONTEXT);
      return;
    }
    core.newDownload(row.url, row.contextId, profileId).then(
      () => {
        rows.value = rows.value.filter((r) => r.id !== row.id);
      },
      (e) => fail(row.id, errorText(e)),
    );
    return;
  }
  if (action === 'pause') rows.value = pauseAsked(rows.value, row.id);
  sendCall(callOf(row, action)).catch((e) => fail(row.id, errorText(e)));
}

function Download({ row }: { row: DownloadRow }) {
  const running = row.state === 'InProgress' || row.state === 'Pause' || row.state === 'Pending';
  // Without a known size the bar runs without a value.
  const value = row.total > 0 ? row.percent : undefined;
  const name = downloadName(row);
  return (
    <li class="download" data-id={row.id} data-state={row.state}>
      <span class="download-name" title={row.fullPath || row.url}>
        {name}
      </span>
      {running ? <progress max={100} value={value} aria-label={'Progress of ' + name} /> : <span />}
      <span class="download-progress">{progressText(row)}</span>
      <span class="download-actions">
        {actionsOf(row).map((a) => (
          <button type="button" class={'download-' + a} onClick={() => act(row, a)}>
            {LABELS[a]}
          </button>
        ))}
      </span>
      {row.unpausable && row.state === 'InProgress' ? <span class="download-note">This download cannot be paused; it goes on.</span> : null}
      <ErrorSlot name={'download-' + row.id} text={failures.value[row.id] ?? null} />
    </li>
  );
}

export function Downloads() {
  const [error, setError] = useState<string | null>(null);
  const list = rows.value;
  const cancelAll = () => {
    setError(null);
    core.cancelAllDownloads().catch((e) => setError(errorText(e)));
  };
  return (
    <section class="downloads" data-view="downloads">
      <h2>Downloads</h2>
      <p>
        <button type="button" id="downloads-cancel-all" disabled={!list.some((r) => !ended(r.state))} onClick={cancelAll}>
          Cancel all
        </button>
      </p>
      <ErrorSlot name="downloads" text={error} />
      {list.length === 0 ? (
        <p class="downloads-empty">No downloads since this window opened.</p>
      ) : (
        <ul class="downloads-list">
          {list.map((row) => (
            <Download key={row.id} row={row} />
          ))}
        </ul>
      )}
    </section>
  );
}
