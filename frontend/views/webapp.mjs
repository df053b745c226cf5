// A canvas app opened as a browser tab at its box's rectangle. There is no
// display to composite the tab into this page: the view shows the tab's
// current link and its loading events.
import { errorText, mirrorPool } from '../lib/pool.mjs';
import { el, errorSlot } from '../lib/dom.mjs';

// The tab core's loading state and address; the end of a load once page
// handling sends it.
const LOAD_EVENTS = ['nav-state-event', 'address-change-event', 'end-load-event'];
const EVENT_LINES = 50;

export function mountWebApp(root, shared, contextId, appId) {
  const { bridge } = shared;
  const tabError = errorSlot('tab');
  const frame = el('div', { class: 'tab-frame', 'data-view': 'webapp', 'data-app-id': appId });
  const link = el('p', { class: 'tab-link' });
  const events = el('ol', { class: 'tab-events' });
  const title = el('h2', { text: 'Web app' });
  let opened = false;
  let started = false;
  let gone = false;
  let sentRect = null;

  const rect = () => {
    const r = frame.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.max(1, Math.round(r.width)), height: Math.max(1, Math.round(r.height)) };
  };
  const fail = (e) => {
    if (gone) return;
    tabError.show(errorText(e));
    syncRect();
  };

  // The tab follows the frame: the lines above it (the link, an error) move
  // it as they fill, and so does a resize of the window.
  function syncRect() {
    if (!opened || gone) return;
    const r = rect();
    if (sentRect && r.x === sentRect.x && r.y === sentRect.y && r.width === sentRect.width && r.height === sentRect.height) return;
    sentRect = r;
    bridge.invoke('set_browser_rect', { id: appId, ...r }).catch(fail);
  }

  function readLink() {
    bridge.invoke('get_browser_link', { id: appId }).then((value) => {
      if (gone) return;
      link.textContent = 'Link: ' + (typeof value === 'string' ? value : JSON.stringify(value));
      syncRect();
    }, fail);
  }

  async function open(app, profileId) {
    started = true;
    const r = rect();
    try {
      await bridge.invoke('create_browser_tab', {
        id: appId, url: app.url ?? '', profileId, contextId, rect: r,
        scrollPos: { x: Math.round(app.scroll_x ?? 0), y: Math.round(app.scroll_y ?? 0) },
      });
      await bridge.invoke('open_browser_tab', { id: appId });
      opened = true;
      syncRect();
      readLink();
    } catch (e) {
      fail(e);
    }
  }

  function maybeOpen() {
    if (started || gone) return;
    const app = apps.get(appId);
    const context = contexts.get(contextId);
    if (!app || !context) {
      if (!apps.loading() && !contexts.loading() && (apps.error() || contexts.error())) fail(apps.error() || contexts.error());
      else if (!apps.loading() && !contexts.loading()) fail('This app is not on the canvas of this context.');
      return;
    }
    title.textContent = app.name || 'Web app';
    open(app, context.cef_profile_id ?? '');
  }

  const apps = mirrorPool(bridge, { name: 'pool.canvasApp.byContext', contextId }, maybeOpen);
  const contexts = mirrorPool(bridge, { name: 'pool.context' }, maybeOpen);
  const stops = LOAD_EVENTS.map((name) => bridge.listen(name, (event) => {
    // Only this tab's events; their payloads carry the tab id.
    let text;
    try {
      text = JSON.stringify(event.payload);
    } catch {
      return;
    }
    if (!text || !text.includes(appId)) return;
    events.prepend(el('li', { text: name + ' ' + text.slice(0, 500) }));
    while (events.childElementCount > EVENT_LINES) events.lastElementChild.remove();
    if (name === 'address-change-event' || name === 'end-load-event') readLink();
  }));
  window.addEventListener('resize', syncRect);

  root.append(el('section', {}, [
    title, el('p', {}, [el('a', { href: '#/canvas/' + contextId, text: 'Back to the canvas' })]),
    tabError.node, link,
    frame,
    el('p', { class: 'note', text: 'The tab draws in the application, not in this page.' }),
    el('h3', { text: 'Loading' }), events,
  ]));
  return {
    unmount() {
      gone = true;
      if (opened) bridge.invoke('hide_browser_tab', { id: appId }).catch(() => {});
      stops.forEach((s) => s());
      window.removeEventListener('resize', syncRect);
      apps.close();
      contexts.close();
    },
  };
}
