// A web app's own view: its tab streamed into the whole area under its
// address bar.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { pools, type EventName } from '../commands';
import { boxOf } from '../lib/geometry';
import { pageEventWords } from '../lib/page_events';
import { geometry, useGone, usePool } from '../shared';
import { ErrorSlot } from './error_slot';
import { ExtensionsMenu } from './extensions_menu';
import { LiveTab, type LiveState } from './live_tab';
import { UrlBar } from './urlbar';
import { canvasSize, createWebApp, placeApp, placingRows, useNewTabs } from './new_tabs';
import { usedApp, useTitleNames } from './app_use';
import { core, onEvent } from '../lib/core';

const EVENT_LINES = 50;

interface EventLine {
  n: number;
  event: EventName;
  text: string;
}

export function WebApp({ contextId, appId }: { contextId: string; appId: string }) {
  const apps = usePool<Row>(pools.canvasApp, contextId);
  const contexts = usePool<Row>(pools.context);
  // What a new tab's card keeps clear of on the canvas.
  const notes = usePool<Row>(pools.canvasNote, contextId);
  const files = usePool<Row>(pools.canvasFile, contextId);
  const splits = usePool<Row>(pools.canvasSplit, contextId);
  const stages = usePool<Row>(pools.stage, contextId);
  const [tabError, setTabError] = useState<string | null>(null);
  const [address, setAddress] = useState('');
  const [lines, setLines] = useState<EventLine[]>([]);
  const lineCount = useRef(0);
  const linkRead = useRef(false);
  const gone = useGone();

  const fail = (e: unknown) => {
    if (!gone.current) setTabError(errorText(e));
  };
  const readLink = () => {
    core.tabLink(appId).then((value) => {
      if (!gone.current && typeof value === 'string') setAddress(value);
    }, fail);
  };
  const shown = (state: LiveState) => {
    if ((state === 'streaming' || state === 'waiting') && !linkRead.current) {
      linkRead.current = true;
      readLink();
    }
  };

  useLayoutEffect(() => {
    const line = (name: EventName, payload: unknown) => {
      const text = pageEventWords(name, payload);
      if (text === null) return;
      const entry = { n: lineCount.current++, event: name, text };
      setLines((old) => [entry, ...old].slice(0, EVENT_LINES));
    };
    const mine = (payload: { data?: { id?: unknown } | null } | null | undefined) => !!payload?.data && payload.data.id === appId;
    const stops = [
      onEvent('nav-state-event', ({ event, payload }) => {
        if (!mine(payload)) return;
        line(event, payload);
      }),
      onEvent('address-change-event', ({ event, payload }) => {
        if (!mine(payload)) return;
        if (typeof payload.data.new_url === 'string') setAddress(payload.data.new_url);
        line(event, payload);
      }),
      onEvent('end-load-event', ({ event, payload }) => {
        if (mine(payload)) line(event, payload);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  // A new tab of this page becomes a card next to this app's on the canvas;
  // one for the foreground is shown in its own view.
  useNewTabs(
    (opener) => (opener === appId && apps.get(appId) ? String(apps.get(appId)?.name ?? '') : null),
    ({ url, openNow }) => {
      const from = apps.get(appId);
      if (!from || !geometry) return;
      const g = geometry;
      const size = canvasSize.current ?? { width: Math.max(1, window.innerWidth - 240), height: Math.max(1, window.innerHeight - 120) };
      const s = stages.rows()[0];
      const stage = {
        relative_x: Number(s?.relative_x ?? 0) || 0,
        relative_y: Number(s?.relative_y ?? 0) || 0,
        scale: Number(s?.scale ?? 1) || 1,
      };
      createWebApp(
        contextId,
        url,
        () => {
          const taken = [
            ...apps
              .rows()
              .filter((r) => r.visible_on_canvas !== false)
              .map((r) => boxOf(g, 'app', r, size, stage)),
            ...notes.rows().map((r) => boxOf(g, 'note', r, size, stage)),
            ...files.rows().map((r) => boxOf(g, 'file', r, size, stage)),
            ...splits.rows().map((r) => boxOf(g, 'app', r, size, stage)),
          ];
          const coming = placingRows(contextId, (id) => !!apps.get(id)).map((r) => boxOf(g, 'app', r, size, stage));
          return placeApp(g, [...taken, ...coming], size, stage, boxOf(g, 'app', from, size, stage));
        },
        'new-tab',
      ).then(({ id }) => {
        if (!gone.current && openNow) window.location.hash = '#/app/' + contextId + '/' + id;
      }, fail);
    },
  );

  // The page names its card; opening this view is a use of the app.
  useTitleNames(apps);
  const app = apps.get(appId);
  const opened = useRef(false);
  if (app && !opened.current) {
    opened.current = true;
    usedApp(appId, true);
  }
  const context = contexts.get(contextId);
  const missing = !app || !context;
  const waiting = apps.loading() || contexts.loading();
  const refused = missing && !waiting ? apps.error() || contexts.error() || 'This app is not on the canvas of this context.' : null;

  return (
    <section class="webapp" data-view="webapp" data-app-id={appId}>
      <h2>{app ? String(app.name || 'Web app') : 'Web app'}</h2>
      <p>
        <a href={'#/canvas/' + contextId}>Back to the canvas</a>
      </p>
      <ErrorSlot name="tab" text={tabError ?? refused} />
      <UrlBar tabId={appId} contextId={contextId} known={address}>
        {context ? <ExtensionsMenu tabId={appId} profileId={String(context.cef_profile_id ?? '')} /> : null}
      </UrlBar>
      {app && context ? (
        <LiveTab
          class="tab-frame"
          tabId={appId}
          url={String(app.url ?? '')}
          profileId={String(context.cef_profile_id ?? '')}
          contextId={contextId}
          scroll={{ x: Math.round(Number(app.scroll_x ?? 0)) || 0, y: Math.round(Number(app.scroll_y ?? 0)) || 0 }}
          onError={(text) => {
            if (!gone.current) setTabError(text);
          }}
          onState={shown}
        />
      ) : (
        <div class="tab-frame" />
      )}
      {/* What the tab reported, for whoever wants to know why a page acts up. */}
      <details class="tab-events-box">
        <summary>Page events</summary>
        <ol class="tab-events">
          {lines.map((l) => (
            <li key={l.n} data-event={l.event}>
              {l.text}
            </li>
          ))}
        </ol>
      </details>
    </section>
  );
}
