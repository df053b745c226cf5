// What the application says about itself: locale, log level, the database
// and the performance overlay flag.
import { useLayoutEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { call, commands, type Call } from '../commands';
import { bridge, useGone } from '../shared';
import { ConsentSetting } from './consent';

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
  const ask = (key: Key, c: Call) => call(bridge, c).then((v) => put(key, v), (e) => put(key, 'error: ' + errorText(e), true));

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
      <ConsentSetting />
    </section>
  );
}
