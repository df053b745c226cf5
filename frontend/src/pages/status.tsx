// What the application says about itself: locale, log level, the database,
// the performance overlay flag and how often the active context's web apps
// were opened.
import { useLayoutEffect, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { call, commands, pools, type AnyCall } from '../commands';
import { activeContextId, bridge, contextTitle, useBridgeEvent, useGone, usePool } from '../shared';
import { ConsentSetting } from './consent';
import { TutorialRestart } from './tutorial';
import { UpdateSetting } from './update';

type Key = 'locale' | 'log-level' | 'db-status' | 'db-probe' | 'overlay';
const ROWS: [Key, string][] = [
  ['locale', 'Locale'], ['log-level', 'Log level'], ['db-status', 'Database'], ['db-probe', 'Database probe'],
  ['overlay', 'Performance overlay'],
];

interface Shown {
  text: string;
  failed: boolean;
}

export function Status() {
  const logLevel = (window as { __BRINDLECOURT_LOG_LEVEL__?: unknown }).__BRINDLECOURT_LOG_LEVEL__;
  const [shown, setShown] = useState<Record<Key, Shown>>({
    'locale': { text: '…', failed: false },
    'log-level': { text: String(logLevel ?? 'unknown'), failed: false },
    'db-status': { text: '…', failed: false },
    'db-probe': { text: 'not run', failed: false },
    'overlay': { text: '…', failed: false },
  });
  const gone = useGone();
  const put = (key: Key, value: unknown, failed = false) => {
    if (!gone.current) setShown((old) => ({ ...old, [key]: { text: typeof value === 'string' ? value : JSON.stringify(value), failed } }));
  };
  const ask = (key: Key, c: AnyCall) => call(bridge, c).then((v) => put(key, v), (e) => put(key, 'error: ' + errorText(e), true));

  useLayoutEffect(() => {
    ask('locale', commands.appLocale());
    ask('db-status', commands.dbStatus());
    ask('overlay', commands.performanceOverlay());
  }, []);

  const probe = () => {
    put('db-probe', 'running…');
    ask('db-probe', commands.dbProbe()).then(() => ask('db-status', commands.dbStatus()));
  };

  return (
    <section>
      <h2>Diagnostics</h2>
      <dl data-view="status">
        {ROWS.map(([key, label]) => [
          <dt>{label}</dt>,
          <dd id={key} class={shown[key].failed ? 'error' : undefined}>{shown[key].text}</dd>,
        ])}
      </dl>
      <button type="button" id="db-probe-run" onClick={probe}>Probe the database</button>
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
    call(bridge, commands.appUsageStats(contextId)).then(
      (reply) => {
        if (gone.current) return;
        setError(null);
        setUsage(((reply && reply.apps) || []).slice(0, 500));
      },
      (e) => { if (!gone.current) setError('error: ' + errorText(e)); });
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
