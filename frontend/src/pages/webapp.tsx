// A canvas app opened as a browser tab at its box's rectangle. There is no
// display to composite the tab into this page: the view shows the tab's
// current link and its loading events.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { call, commands, events, pools, type Rect } from '../commands';
import { bridge, useGone, usePool } from '../shared';
import { ErrorSlot } from './error_slot';

// The tab core's loading state and address; the end of a load once page
// handling sends it.
const LOAD_EVENTS = [events.navState, events.addressChange, events.endLoad];
const EVENT_LINES = 50;

interface EventLine {
  n: number;
  text: string;
}

export function WebApp({ contextId, appId }: { contextId: string; appId: string }) {
  const apps = usePool<Row>(pools.canvasApp, contextId);
  const contexts = usePool<Row>(pools.context);
  const [tabError, setTabError] = useState<string | null>(null);
  const [link, setLink] = useState('');
  const [lines, setLines] = useState<EventLine[]>([]);
  const frame = useRef<HTMLDivElement>(null);
  const state = useRef({ started: false, opened: false, sentRect: null as Rect | null, lineCount: 0 });
  const gone = useGone();
  const s = state.current;

  const rect = (): Rect => {
    const r = (frame.current as HTMLDivElement).getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.max(1, Math.round(r.width)), height: Math.max(1, Math.round(r.height)) };
  };
  const fail = (e: unknown) => {
    if (!gone.current) setTabError(errorText(e));
  };

  // The tab follows the frame: the lines above it (the link, an error) move
  // it as they fill, and so does a resize of the window.
  const syncRect = () => {
    if (!s.opened || gone.current || !frame.current) return;
    const r = rect();
    const old = s.sentRect;
    if (old && r.x === old.x && r.y === old.y && r.width === old.width && r.height === old.height) return;
    s.sentRect = r;
    call(bridge, commands.setTabRect(appId, r)).catch(fail);
  };
  useLayoutEffect(syncRect);
  useLayoutEffect(() => {
    window.addEventListener('resize', syncRect);
    return () => {
      window.removeEventListener('resize', syncRect);
      if (s.opened) call(bridge, commands.hideTab(appId)).catch(() => {});
    };
  }, []);

  const readLink = () => {
    call(bridge, commands.tabLink(appId)).then((value) => {
      if (!gone.current) setLink('Link: ' + (typeof value === 'string' ? value : JSON.stringify(value)));
    }, fail);
  };

  const open = async (app: Row, profileId: string) => {
    s.started = true;
    try {
      await call(bridge, commands.createTab({
        id: appId, url: String(app.url ?? ''), profileId, contextId, rect: rect(),
        scrollPos: { x: Math.round(Number(app.scroll_x ?? 0)), y: Math.round(Number(app.scroll_y ?? 0)) },
      }));
      await call(bridge, commands.openTab(appId));
      s.opened = true;
      syncRect();
      readLink();
    } catch (e) {
      fail(e);
    }
  };

  const app = apps.get(appId);
  const context = contexts.get(contextId);
  useLayoutEffect(() => {
    if (s.started || gone.current) return;
    if (!app || !context) {
      if (apps.loading() || contexts.loading()) return;
      const failure = apps.error() || contexts.error();
      fail(failure || 'This app is not on the canvas of this context.');
      return;
    }
    open(app, String(context.cef_profile_id ?? ''));
  });

  useLayoutEffect(() => {
    const stops = LOAD_EVENTS.map((name) => bridge.listen(name, (event) => {
      // Only this tab's events; their payloads carry the tab id.
      let text: string;
      try {
        text = JSON.stringify(event.payload);
      } catch {
        return;
      }
      if (!text || !text.includes(appId)) return;
      const line = { n: s.lineCount++, text: name + ' ' + text.slice(0, 500) };
      setLines((old) => [line, ...old].slice(0, EVENT_LINES));
      if (name === events.addressChange || name === events.endLoad) readLink();
    }));
    return () => stops.forEach((stop) => stop());
  }, []);

  return (
    <section>
      <h2>{app ? String(app.name || 'Web app') : 'Web app'}</h2>
      <p><a href={'#/canvas/' + contextId}>Back to the canvas</a></p>
      <ErrorSlot name="tab" text={tabError} />
      <p class="tab-link">{link}</p>
      <div class="tab-frame" data-view="webapp" data-app-id={appId} ref={frame} />
      <p class="note">The tab draws in the application, not in this page.</p>
      <h3>Loading</h3>
      <ol class="tab-events">{lines.map((l) => <li key={l.n}>{l.text}</li>)}</ol>
    </section>
  );
}
