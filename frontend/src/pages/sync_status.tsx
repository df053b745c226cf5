// The small word on sync beside the account: off while signed out, then the
// scheduler's own status (idle, syncing, offline, error) with the failing
// tick's text where there is one.
import { signal } from '@preact/signals';
import { useLayoutEffect } from 'preact/hooks';
import { errorText } from '../bridge';
import { useBridgeEvent, useGone } from '../shared';
import { core } from '../lib/core';

export type SyncState = 'off' | 'idle' | 'syncing' | 'offline' | 'error';

export interface SyncStatusValue {
  state: SyncState;
  error: string | null;
}

const STATES: readonly string[] = ['off', 'idle', 'syncing', 'offline', 'error'];

// The status as sent, or null for anything else.
export function readSyncStatus(value: unknown): SyncStatusValue | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as { state?: unknown; error?: unknown };
  if (typeof v.state !== 'string' || !STATES.includes(v.state)) return null;
  return { state: v.state as SyncState, error: typeof v.error === 'string' ? v.error : null };
}

// What the page shows: the state it marks and the words.
export function syncWords(signedIn: boolean | null, authOffline: boolean, status: SyncStatusValue | null): [string, string] {
  if (signedIn === null) return ['unknown', ''];
  if (!signedIn) return ['off', 'Sync off while signed out'];
  // The sign-in itself could not reach the provider: nothing syncs either.
  if (authOffline) return ['offline', 'Offline: changes sync when the connection is back'];
  if (!status) return ['unknown', ''];
  switch (status.state) {
    case 'idle':
      return ['idle', 'Synced'];
    case 'syncing':
      return ['syncing', 'Syncing…'];
    case 'offline':
      return ['offline', 'Offline: changes sync when the connection is back'];
    case 'error':
      return ['error', status.error ? 'Sync stopped: ' + status.error : 'Sync stopped'];
    default:
      return ['off', 'Not syncing'];
  }
}

const status = signal<SyncStatusValue | null>(null);

export function SyncStatus({ signedIn, authOffline }: { signedIn: boolean | null; authOffline: boolean }) {
  const gone = useGone();
  const ask = () =>
    core.syncStatus().then(
      (v) => {
        if (!gone.current) status.value = readSyncStatus(v);
      },
      (e) => {
        if (!gone.current) status.value = { state: 'error', error: errorText(e) };
      },
    );
  useLayoutEffect(() => {
    ask();
  }, []);
  // A sign-in or sign-out starts or stops the scheduler; the event follows,
  // but a page that missed it asks again.
  useLayoutEffect(() => {
    if (signedIn !== null) ask();
  }, [signedIn]);
  useBridgeEvent('sync-status-event', (e) => {
    const next = readSyncStatus(e.payload);
    if (next) status.value = next;
  });
  const s = status.value;
  const [state, words] = syncWords(signedIn, authOffline, s);
  // Why it is offline, for whoever wants to know; the error says it itself.
  const why = state === 'offline' && s?.state === 'offline' && s.error ? s.error : undefined;
  const tip = why ?? (state === 'error' ? words : undefined);
  // A title once set would stay behind as an empty one: a status without a
  // tip is another element.
  return (
    <span key={tip ? 'tip' : 'plain'} class="sync-status" role="status" data-state={state} title={tip}>
      {state === 'syncing' || state === 'idle' || state === 'offline' || state === 'error' ? (
        <span class="sync-dot" aria-hidden="true" />
      ) : null}
      <span class="sync-words">{words}</span>
    </span>
  );
}
