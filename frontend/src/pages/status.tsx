// What the application says about itself, as rows a person reads and can
// copy for support: version, language, log level, the database and its sync,
// the performance overlay flag, and how often the active context's web apps
// were opened.
import { useLayoutEffect, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { commands, pools, type AnyCall } from '../commands';
import { activeContextId, contextTitle, useBridgeEvent, useGone, usePool } from '../shared';
import { snack } from '../lib/snackbar';
import type { DbEmbeddedProbe, DbEmbeddedStatus, DbSchedulerTickStatus, DbSyncTickStatus } from '../../../src/bindings/bindings';
import { ConsentSetting } from './consent';
import { TutorialRestart } from './tutorial';
import { UpdateSetting } from './update';
import { core, sendCall } from '../lib/core';

type Key = 'version' | 'locale' | 'log-level' | 'db-status' | 'data-folder' | 'sync' | 'sync-read' | 'sync-write' | 'db-probe' | 'overlay';
const ROWS: [Key, string][] = [
  ['version', 'Version'],
  ['locale', 'Language'],
  ['log-level', 'Log level'],
  ['db-status', 'Database'],
  ['data-folder', 'Data folder'],
  ['sync', 'Sync'],
  ['sync-read', 'Last download of changes'],
  ['sync-write', 'Last upload of changes'],
  ['db-probe', 'Database check'],
  ['overlay', 'Performance overlay'],
];

interface Shown {
  text: string;
  failed: boolean;
}

const LOCALES: Record<string, string> = { en: 'English', ru: 'Russian' };
const TICKS: Record<DbSyncTickStatus, string> = {
  idle: 'nothing to do',
  applied: 'changes applied',
  sent: 'changes sent',
  aborted: 'stopped',
  retryable_failure: 'failed, will retry',
  terminal_failure: 'failed',
};

// A moment as the person's clock shows it; the raw text when it is no date.
export function whenText(iso: string | null): string {
  if (!iso) return 'never';
  const t = Date.parse(iso);
  return Number.isNaN(t) ? iso : new Date(t).toLocaleString();
}

export function laneText(lane: DbSchedulerTickStatus): string {
  if (lane.running) return 'running now';
  if (!lane.lastRunAt) return 'not yet run';
  const parts = [whenText(lane.lastRunAt)];
  if (lane.lastStatus) parts.push(TICKS[lane.lastStatus] ?? lane.lastStatus);
  if (lane.lastMessage) parts.push(lane.lastMessage);
  return parts.join(' · ');
}

// The database's status as rows a person reads.
export function dbRows(status: DbEmbeddedStatus): Partial<Record<Key, Shown>> {
  const sync = status.sync;
  const blocked = sync.blockedMutations.rejected + sync.blockedMutations.failedTerminal;
  let syncText = !sync.authConfigured ? 'off: not signed in' : sync.schedulerRunning ? 'on' : 'signed in, not running';
  if (blocked > 0) syncText += ` · ${blocked} change${blocked === 1 ? '' : 's'} the server refused`;
  return {
    'db-status': status.startupError
      ? { text: 'did not start: ' + status.startupError, failed: true }
      : { text: status.workerRunning ? 'running' : 'stopped', failed: !status.workerRunning },
    'data-folder': { text: status.storagePath ?? 'none', failed: false },
    sync: { text: syncText, failed: blocked > 0 },
    'sync-read': { text: laneText(sync.read), failed: sync.read.lastStatus === 'terminal_failure' },
    'sync-write': { text: laneText(sync.write), failed: sync.write.lastStatus === 'terminal_failure' },
  };
}

export function probeText(probe: DbEmbeddedProbe): string {
  return `${probe.version}, ${probe.tableCount} tables, opened in ${probe.openedInMs} ms`;
}

// What "Copy details" puts on the clipboard: one "label: value" line a row.
export function detailsText(shown: Record<Key, Shown>): string {
  return ['Brindlecourt diagnostics', ...ROWS.map(([key, label]) => `${label}: ${shown[key].text}`)].join('\n') + '\n';
}

export function Status() {
  const logLevel = (window as { __BRINDLECOURT_LOG_LEVEL__?: unknown }).__BRINDLECOURT_LOG_LEVEL__;
  const waiting = { text: '…', failed: false };
  const [shown, setShown] = useState<Record<Key, Shown>>({
    version: waiting,
    locale: waiting,
    'log-level': { text: String(logLevel ?? 'unknown'), failed: false },
    'db-status': waiting,
    'data-folder': waiting,
    sync: waiting,
    'sync-read': waiting,
    'sync-write': waiting,
    'db-probe': { text: 'not run', failed: false },
    overlay: waiting,
  });
  const gone = useGone();
  const merge = (rows: Partial<Record<Key, Shown>>) => {
    if (!gone.current) setShown((old) => ({ ...old, ...rows }));
  };
  const put = (key: Key, text: string, failed = false) => merge({ [key]: { text, failed } });
  const ask = <T,>(key: Key, c: AnyCall, show: (v: T) => Partial<Record<Key, Shown>> | string) =>
    sendCall(c).then(
      (v) => {
        const rows = show(v as T);
        if (typeof rows === 'string') put(key, rows);
        else merge(rows);
      },
      (e) => put(key, 'error: ' + errorText(e), true),
    );
  const askDb = () => ask<DbEmbeddedStatus>('db-status', commands.dbStatus(), dbRows);

  useLayoutEffect(() => {
    ask<string>('version', commands.appVersion(), String);
    ask<string>('locale', commands.appLocale(), (v) => LOCALES[v] ?? String(v));
    askDb();
    ask<boolean>('overlay', commands.performanceOverlay(), (v) => (v ? 'on' : 'off'));
  }, []);

  const probe = () => {
    put('db-probe', 'running…');
    ask<DbEmbeddedProbe>('db-probe', commands.dbProbe(), probeText).then(askDb);
  };
  const copy = () => {
    core.clipboardWrite(detailsText(shown), null).then(
      () => snack('Details copied'),
      (e) => snack('Could not copy the details: ' + errorText(e)),
    );
  };

  return (
    <section>
      <h2>Diagnostics</h2>
      <dl data-view="status">
        {ROWS.map(([key, label]) => [
          <dt>{label}</dt>,
          <dd id={key} class={shown[key].failed ? 'error' : undefined}>
            {shown[key].text}
          </dd>,
        ])}
      </dl>
      <p class="status-actions">
        <button type="button" id="db-probe-run" onClick={probe}>
          Check the database
        </button>
        <button type="button" id="copy-details" onClick={copy}>
          Copy details
        </button>
      </p>
      {activeContextId() !== null ? <AppUsage key={activeContextId()} contextId={activeContextId() as string} /> : null}
      <ConsentSetting />
      <TutorialRestart />
      <UpdateSetting />
    </section>
  );
}

interface Usage {
  appId: string;
  callCount: number;
  isStale: boolean;
}

// The usage statistics of one context's web apps, asked again when the
// database says they changed.
function AppUsage({ contextId }: { contextId: string }) {
  const apps = usePool<Row>(pools.canvasApp, contextId);
  const [usage, setUsage] = useState<Usage[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const gone = useGone();
  const ask = () => {
    core.appUsageStats(contextId).then(
      (reply) => {
        if (gone.current) return;
        setError(null);
        setUsage(((reply && reply.apps) || []).slice(0, 500));
      },
      (e) => {
        if (!gone.current) setError('error: ' + errorText(e));
      },
    );
  };
  useLayoutEffect(ask, []);
  useBridgeEvent('canvas-app-usage-stats-invalidated-event', (event) => {
    const id = event.payload?.contextId;
    if (typeof id === 'string' && id.toLowerCase() === contextId.toLowerCase()) ask();
  });
  return (
    <div class="app-usage" data-view="usage">
      <h3>Web app use in {contextTitle(contextId) ?? 'the active context'}</h3>
      {error ? <p class="error">{error}</p> : null}
      {usage !== null && usage.length === 0 ? <p>No web apps.</p> : null}
      <table>
        <tbody>
          {(usage ?? []).map((u) => (
            <tr key={u.appId} class="usage-row" data-id={u.appId}>
              <td class="name">{String(apps.get(u.appId)?.name ?? 'Web app')}</td>
              <td class="usage">{'calls: ' + u.callCount}</td>
              <td class="stale">{u.isStale ? 'stale' : ''}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
