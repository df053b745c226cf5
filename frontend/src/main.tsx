// The main window: a hash router over the pages, the connection banner, the
// exit hand-shake and the page's error reporting.
import { Component, render } from 'preact';
import { signal } from '@preact/signals';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { rawErrorText } from './bridge';
import { bridge, flushAll, flusherCount, logError, startAppState, startContexts, tabMoves } from './shared';
import { Home, Sidebar } from './pages/contexts';
import { Canvas } from './pages/canvas';
import { Search } from './pages/search';
import { Files } from './pages/files';
import { ExitDialog, QuitButton } from './pages/exit';
import { About } from './pages/about';
import { Account } from './pages/account';
import { Notifications, NotificationsButton } from './pages/notifications';
import { AskAiNotice } from './pages/ask_ai';
import { activeDownloads, startDownloads } from './lib/downloads_live';
import { FilePickerNotice } from './pages/dialogs';
import { SystemState } from './pages/system_state';
import { UpdateNotice, startUpdates } from './pages/update';
import type { SettingsSection } from './pages/settings';
import { chunk, OnDemand } from './lib/lazy';
import { AgentFrame } from './pages/agent_host';
import { isAgentPanelPage } from './lib/panel';
import { OverlayPanel, PANEL_ROUTE } from './pages/overlay_panel';
import { ViewHistory } from './lib/global_shortcuts';
import { snack } from './lib/snackbar';
import { watchProfileRestarts } from './lib/profile_restart';
import { core, onEvent } from './lib/core';
import { LEFT_PAGE_MAX_MS, leftPageKept, whenPageDrawn } from './lib/page_left';

window.addEventListener('error', (e) => logError(e.message, e.filename ? e.filename + ':' + e.lineno : null));
window.addEventListener('unhandledrejection', (e) => logError('unhandled rejection: ' + rawErrorText(e.reason), null));
(window as { __BRINDLECOURT_VIEW__?: unknown }).__BRINDLECOURT_VIEW__ = { flushers: flusherCount };

// The screens off the first one's path, each a file of its own fetched when
// first shown.
const passwords = chunk('passwords', () => import('./pages/passwords'));
const settings = chunk('settings', () => Promise.all([import('./pages/settings'), passwords.load()]).then(([m]) => m));
const preview = chunk('preview', () => import('./pages/preview'));
const splitView = chunk('split view', () => import('./pages/menus_split'));
const webApp = chunk('web app', () => import('./pages/webapp'));
const status = chunk('diagnostics', () => import('./pages/status'));
const agent = chunk('agent', () => import('./pages/agent'));
const downloads = chunk('downloads', () => import('./pages/downloads'));
const messengers = chunk('messengers', () => import('./pages/overlay'));

const ID = '([0-9a-fA-F-]{1,64})';
const routes: [RegExp, (m: RegExpExecArray) => preact.JSX.Element][] = [
  [new RegExp('^#/canvas/' + ID + '$'), (m) => <Canvas contextId={m[1]} />],
  [new RegExp('^#/files/' + ID + '$'), (m) => <Files contextId={m[1]} />],
  // The agent's own web view, in the frame that AgentFrame keeps.
  [new RegExp('^#/agent/' + ID + '$'), () => <></>],
  [
    new RegExp('^#/app/' + ID + '/' + ID + '$'),
    (m) => <OnDemand chunk={webApp} view={(w) => <w.WebApp contextId={m[1]} appId={m[2]} />} />,
  ],
  [
    new RegExp('^#/split/' + ID + '/' + ID + '$'),
    (m) => <OnDemand chunk={splitView} view={(s) => <s.SplitView contextId={m[1]} splitId={m[2]} />} />,
  ],
  [new RegExp('^#/search(?:/' + ID + ')?$'), (m) => <Search fromContext={m[1] || null} />],
  [new RegExp('^#/messenger-overlay/' + ID + '$'), (m) => <OverlayPanel contextId={m[1]} />],
  [/^#\/downloads$/, () => <OnDemand chunk={downloads} view={(d) => <d.Downloads />} />],
  [
    new RegExp('^#/settings(?:/(permissions|passwords|extensions|providers))?(?:/' + ID + ')?$'),
    (m) => (
      <OnDemand
        chunk={settings}
        view={(s) => (
          <s.Settings section={(m[1] as SettingsSection | undefined) ?? null} tabId={m[1] === 'permissions' ? (m[2] ?? null) : null} />
        )}
      />
    ),
  ],
  [/^#\/preview(?:\?.*)?$/, (m) => <OnDemand chunk={preview} view={(p) => <p.Preview hash={m[0]} />} />],
  [/^#\/status$/, () => <OnDemand chunk={status} view={(s) => <s.Status />} />],
  [/^(#\/?)?$/, () => <Home />],
];

const hash = signal(window.location.hash);
const searchOpen = signal(false);

// Control+K (Command+K) searches from anywhere: over the page, or in the
// search page's own box when that page is shown.
function onShortcut(e: KeyboardEvent) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'k') return;
  e.preventDefault();
  if (/^#\/search/.test(hash.value)) (document.getElementById('search-box') as HTMLInputElement | null)?.focus();
  else searchOpen.value = true;
}

function toggleSearch() {
  if (searchOpen.value) searchOpen.value = false;
  else if (/^#\/search/.test(hash.value)) (document.getElementById('search-box') as HTMLInputElement | null)?.focus();
  else searchOpen.value = true;
}

// Full screen needs the press the shortcut took from the page: the
// application window hands it over, a browser tab has none to give.
function toggleFullscreen() {
  const done = document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
  done.catch(() => snack('Full screen is only available in the application window'));
}

function startGlobalShortcuts() {
  if (!bridge) return;
  const views = new ViewHistory({
    go: (to) => {
      window.location.hash = to;
    },
    toggleSearch,
    toggleFullscreen,
    now: () => performance.now(),
  });
  views.visit(hash.value);
  window.addEventListener('hashchange', () => views.visit(window.location.hash));
  onEvent('global-shortcut-triggered-event', (e) => views.on(e.payload.action, e.payload.state));
}

function SearchOverlay() {
  const dialog = useRef<HTMLDialogElement>(null);
  const open = searchOpen.value;
  useLayoutEffect(() => {
    const d = dialog.current as HTMLDialogElement;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  return (
    // The close event comes a task later: one that arrives after the overlay
    // was opened again (an Escape then Control+K on a busy machine) is stale.
    <dialog
      id="search-overlay"
      class="overlay"
      ref={dialog}
      aria-label="Search"
      onClose={() => {
        if (!dialog.current?.open) searchOpen.value = false;
      }}
      // A click outside the box or on a hit's link (also one to the page shown) closes it.
      onClick={(e) => {
        if (e.target === e.currentTarget || (e.target as HTMLElement).closest('a')) searchOpen.value = false;
      }}
      // The search field would take a first Escape to clear itself.
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        searchOpen.value = false;
      }}
    >
      {open ? <Search key="overlay" fromContext={null} /> : null}
    </dialog>
  );
}
const connected = signal(true);

function Page({ at }: { at: string }) {
  for (const [pattern, page] of routes) {
    const m = pattern.exec(at);
    if (m) return page(m);
  }
  return <p class="error">There is no such page.</p>;
}

// A page drawn again as any page is, except one left for another (see
// page_left): that one stands as it was, hidden in place by `data-left` on
// its own element, until it goes or is shown again.
class PageSlot extends Component<{ at: string; left: boolean }> {
  shouldComponentUpdate(next: { at: string; left: boolean }) {
    // Marked here, before the frame: a page left is not drawn again, so no
    // later hook of it runs.
    if (next.left !== this.props.left) markLeft(this.base, next.left);
    return next.at !== this.props.at || !next.left;
  }
  render() {
    return <Page at={this.props.at} />;
  }
}

// Marks a page's element as left, or as shown again.
function markLeft(node: Element | Text | undefined | null, left: boolean) {
  if (!(node instanceof HTMLElement)) return;
  if (!left) return node.removeAttribute('data-left');
  node.setAttribute('data-left', '');
  // The keys go to the page shown, not to a field of the hidden one.
  if (document.activeElement instanceof HTMLElement && node.contains(document.activeElement)) document.activeElement.blur();
}

// The route of the page left for the one at `at` and still kept, or null.
function useLeftPage(at: string): string | null {
  const left = useRef<string | null>(null);
  const shown = useRef(at);
  const [, redraw] = useState(0);
  if (shown.current !== at) {
    left.current = leftPageKept(shown.current, at);
    shown.current = at;
  }
  useLayoutEffect(() => {
    const leaving = left.current;
    if (leaving === null) return;
    const drop = () => {
      if (left.current !== leaving) return;
      left.current = null;
      redraw((n) => n + 1);
    };
    const stop = whenPageDrawn(drop);
    const bound = setTimeout(drop, LEFT_PAGE_MAX_MS);
    return () => {
      stop();
      clearTimeout(bound);
    };
  }, [at]);
  return left.current;
}

const NAV: [string, string][] = [
  ['#/downloads', 'Downloads'],
  ['#/settings', 'Settings'],
  ['#/status', 'Diagnostics'],
];

function App() {
  const at = hash.value;
  const [quitError, setQuitError] = useState<string | null>(null);
  const conflictsDialog = passwords.module.value;
  const left = useLeftPage(at);
  useLayoutEffect(() => {
    // Once the first page has drawn.
    requestAnimationFrame(() =>
      setTimeout(() => {
        core.frontendReady(true).catch((e) => logError('frontend_ready: ' + rawErrorText(e), null));
      }, 0),
    );
  }, []);
  return (
    <>
      <header>
        <a class="home" href="#/">
          <img src="favicon.svg" alt="" width={24} height={24} />
          <h1>Brindlecourt</h1>
        </a>
        <nav>
          <button
            type="button"
            id="open-search"
            title="Search everything (Ctrl+K)"
            onClick={() => {
              searchOpen.value = true;
            }}
          >
            Search <kbd>Ctrl K</kbd>
          </button>
          {NAV.map(([href, label]) => (
            <a href={href} aria-current={at === href || at.startsWith(href + '/') ? 'page' : undefined}>
              {label}
              {href === '#/downloads' && activeDownloads() > 0 ? (
                <span class="badge" id="downloads-running">
                  {activeDownloads()}
                </span>
              ) : null}
            </a>
          ))}
          <a href="about.html">About</a>
        </nav>
        <NotificationsButton />
        <SystemState />
        <Account />
        <QuitButton onError={setQuitError} />
      </header>
      <p id="offline" class="banner" role="status" hidden={connected.value}>
        Reconnecting…
      </p>
      <UpdateNotice />
      <p id="quit-error" class="error" role="alert" hidden={!quitError}>
        {quitError ?? ''}
      </p>
      <div class="layout">
        <aside>
          <Sidebar at={at} />
        </aside>
        <main id="view">
          {left !== null ? <PageSlot key={left} at={left} left /> : null}
          <PageSlot key={at} at={at} left={false} />
          <AgentFrame at={at} />
        </main>
      </div>
      <ExitDialog onError={setQuitError} />
      <SearchOverlay />
      <Notifications />
      <AskAiNotice />
      <FilePickerNotice />
      {/* It answers an import started on the passwords screen, so it comes with that screen. */}
      {conflictsDialog ? <conflictsDialog.PasswordConflicts /> : null}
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
  tabMoves.start();
  // The agent's web view: the panel alone, shown in the main page's frame.
  if (isAgentPanelPage(window.location.hash)) {
    document.body.dataset.panel = 'agent';
    startContexts();
    render(<OnDemand chunk={agent} view={(a) => <a.AgentPanel />} />, root);
    return;
  }
  // The messenger overlay's own web view: its screen alone, shown by the main page.
  const panel = PANEL_ROUTE.exec(window.location.hash);
  if (panel) {
    document.body.dataset.panel = 'messenger-overlay';
    startContexts();
    render(<OnDemand chunk={messengers} view={(o) => <o.MessengerOverlay contextId={panel[1]} />} />, root);
    return;
  }
  bridge.connection((open) => {
    connected.value = open;
  });
  if (!bridge.connected())
    setTimeout(() => {
      connected.value = bridge.connected();
    }, 1000);
  startAppState();
  startContexts();
  startDownloads();
  watchProfileRestarts(bridge);
  startUpdates();
  window.addEventListener('hashchange', () => {
    hash.value = window.location.hash;
    searchOpen.value = false;
  });
  window.addEventListener('keydown', onShortcut);
  startGlobalShortcuts();
  // A window closed while a note is being typed: what is pending goes out
  // before the page does.
  window.addEventListener('pagehide', () => {
    flushAll();
  });
  render(<App />, root);
}

start();
