// The main window: a hash router over the pages, the connection banner, the
// exit hand-shake and the page's error reporting.
import { render } from 'preact';
import { signal } from '@preact/signals';
import { useLayoutEffect, useState } from 'preact/hooks';
import { errorText } from './bridge';
import { call, commands } from './commands';
import { bridge, flusherCount, logError, startAppState, startContexts } from './shared';
import { Home, Sidebar } from './pages/contexts';
import { Canvas } from './pages/canvas';
import { Search } from './pages/search';
import { Files } from './pages/files';
import { WebApp } from './pages/webapp';
import { Status } from './pages/status';
import { ExitDialog, QuitButton } from './pages/exit';
import { About } from './pages/about';

window.addEventListener('error', (e) => logError(e.message, e.filename ? e.filename + ':' + e.lineno : null));
window.addEventListener('unhandledrejection', (e) => logError('unhandled rejection: ' + errorText(e.reason), null));
(window as { __BRINDLECOURT_VIEW__?: unknown }).__BRINDLECOURT_VIEW__ = { flushers: flusherCount };

const ID = '([0-9a-fA-F-]{1,64})';
const routes: [RegExp, (m: RegExpExecArray) => preact.JSX.Element][] = [
  [new RegExp('^#/canvas/' + ID + '$'), (m) => <Canvas contextId={m[1]} />],
  [new RegExp('^#/files/' + ID + '$'), (m) => <Files contextId={m[1]} />],
  [new RegExp('^#/app/' + ID + '/' + ID + '$'), (m) => <WebApp contextId={m[1]} appId={m[2]} />],
  [new RegExp('^#/search(?:/' + ID + ')?$'), (m) => <Search fromContext={m[1] || null} />],
  [/^#\/status$/, () => <Status />],
  [/^(#\/?)?$/, () => <Home />],
];

const hash = signal(window.location.hash);
const connected = signal(true);

function Page({ at }: { at: string }) {
  for (const [pattern, page] of routes) {
    const m = pattern.exec(at);
    if (m) return page(m);
  }
  return <p class="error">There is no such page.</p>;
}

const NAV: [string, string][] = [['#/search', 'Search'], ['#/status', 'Diagnostics']];

function App() {
  const at = hash.value;
  const [quitError, setQuitError] = useState<string | null>(null);
  useLayoutEffect(() => {
    // Once the first page has drawn.
    requestAnimationFrame(() => setTimeout(() => {
      call(bridge, commands.frontendReady(true)).catch((e) => logError('frontend_ready: ' + errorText(e), null));
    }, 0));
  }, []);
  return (
    <>
      <header>
        <a class="home" href="#/"><img src="favicon.svg" alt="" width={24} height={24} /><h1>Brindlecourt</h1></a>
        <nav>
          {NAV.map(([href, label]) => (
            <a href={href} aria-current={at === href || at.startsWith(href + '/') ? 'page' : undefined}>{label}</a>
          ))}
          <a href="about.html">About</a>
        </nav>
        <QuitButton onError={setQuitError} />
      </header>
      <p id="offline" class="banner" role="status" hidden={connected.value}>
        The connection to the application is lost. Waiting for it to come back…
      </p>
      <p id="quit-error" class="error" role="alert" hidden={!quitError}>{quitError ?? ''}</p>
      <div class="layout">
        <aside><Sidebar at={at} /></aside>
        <main id="view"><Page key={at} at={at} /></main>
      </div>
      <ExitDialog onError={setQuitError} />
    </>
  );
}

function start() {
  const root = document.getElementById('root') as HTMLElement;
  // A page of its own: it neither reads the application's state nor takes
  // part in the start-up or the exit.
  if (document.body.dataset.page === 'about') {
    render(<About />, root);
    return;
  }
  if (!bridge) {
    render(<p class="error">This page has no bridge to the application.</p>, root);
    return;
  }
  bridge.connection((open) => { connected.value = open; });
  if (!bridge.connected()) setTimeout(() => { connected.value = bridge.connected(); }, 1000);
  startAppState();
  startContexts();
  window.addEventListener('hashchange', () => { hash.value = window.location.hash; });
  render(<App />, root);
}

start();
