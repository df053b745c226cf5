// Web apps made from an address, by "Add web app" and by a page that asks
// for a new tab: the address check, the new card's place next to the page
// that opened it, how many each page may open, and a new tab's card that
// only downloaded going again.
import { errorText } from '../bridge';
import { newAppScale, placeBox, viewShowing, type Box, type Geometry, type Size } from '../lib/geometry';
import { cut, NEW_TABS_PER_MINUTE, OpenerBudget, readNewTab, type NewTabRequest } from '../lib/page_requests';
import { newId, useBridgeEvent } from '../shared';
import { madeWithName } from './app_use';
import { notice } from './notifications';
import { core, db } from '../lib/core';

export const notAnAddress = (url: string) => `“${url.slice(0, 200)}” is not a web address: it needs http:// or https:// and a host.`;

export interface Spot {
  positionX: number;
  positionY: number;
  scale: number;
}
export type View = {
  relative_x: number;
  relative_y: number;
  scale: number;
};

// The size of the canvas last shown, for a card placed from a web app's own view.
export const canvasSize: { current: Size | null } = { current: null };

// Cards on their way, until their rows come: a burst of new tabs must not
// put two cards in one place.
type Placing = { contextId: string; position_x: number; position_y: number; scale: number };
const placing = new Map<string, Placing>();
const PLACING_MAX = 200;

// The cards of the context on their way, as rows to keep clear of; `has`
// tells a row that has come.
export function placingRows(contextId: string, has: (id: string) => boolean): Placing[] {
  for (const id of Array.from(placing.keys())) if (has(id)) placing.delete(id);
  return Array.from(placing.values()).filter((p) => p.contextId === contextId);
}

// Adds `url` as a web app of the context at `spot()`. The core reads the
// address: it gives no origin for what is not an http(s) URL with a host.
// The cards made for a page's new tab (the newest, bounded): one whose tab
// turns out to be only a download goes again.
const NEW_TAB_CARDS_MAX = 200;
const newTabCards = new Set<string>();
const DOWNLOAD_ONLY = 'A new tab only downloaded a file: it is in Downloads.';

export type MadeFor = 'user' | 'new-tab';

export function createWebApp<S extends Spot>(
  contextId: string,
  url: string,
  spot: () => S,
  madeFor: MadeFor = 'user',
): Promise<{ id: string; spot: S }> {
  return core.formatUrls([url]).then((shown) => {
    const origin = shown && shown[0] && shown[0].origin;
    if (!origin) throw new Error(notAnAddress(url));
    const place = spot();
    const id = newId();
    // Named by its host until its page says what it is called.
    const name = origin.replace(/^https?:\/\//, '');
    madeWithName(id, name);
    if (placing.size >= PLACING_MAX) placing.delete(placing.keys().next().value as string);
    placing.set(id, { contextId, position_x: place.positionX, position_y: place.positionY, scale: place.scale });
    if (madeFor === 'new-tab') {
      if (newTabCards.size >= NEW_TAB_CARDS_MAX) newTabCards.delete(newTabCards.values().next().value as string);
      newTabCards.add(id);
    }
    const { positionX, positionY, scale } = place;
    return db.appCreate({ id, contextId, name, url, positionX, positionY, scale }).then(
      () => ({ id, spot: place }),
      (e) => {
        newTabCards.delete(id);
        placing.delete(id);
        throw e;
      },
    );
  });
}

// Where a new web app goes: the free place in view (nearest to `near`, the
// card of the page that opened it, when given) at the size of a small
// browser window, else the nearest free place on the canvas, with the view
// that shows it.
export function placeApp(geometry: Geometry, taken: Box[], size: Size, stage: View, near?: Box): Spot & { view: View | null } {
  const scale = newAppScale(geometry, size, stage.scale);
  const at = placeBox(geometry, 'app', taken, size, stage, scale, near);
  return {
    positionX: at.positionX,
    positionY: at.positionY,
    scale,
    view: at.inView ? null : viewShowing(geometry, 'app', at, scale, stage),
  };
}

// One budget for the page's lifetime: leaving a view does not reset it.
const budget = new OpenerBudget();

// A page's wish for a new tab, taken when `own` names its opener (the web
// app's name; null for a tab not shown here). Past the budget the wish is
// refused with a notice, one per opener at a time.
export function useNewTabs(own: (opener: string) => string | null, open: (request: NewTabRequest) => void) {
  useBridgeEvent('open-new-tab-event', (event) => {
    const request = readNewTab(event.payload);
    if (!request) return;
    const name = own(request.opener);
    if (name === null) return;
    if (!budget.take(request.opener, Date.now())) {
      notice(
        `${cut(name, 60) || 'A web app'} asked for more new tabs than ${NEW_TABS_PER_MINUTE} a minute: the rest were not added.`,
        'new-tabs:' + request.opener,
      );
      return;
    }
    open(request);
  });
  // The core says which tab never showed a page, only downloaded.
  useBridgeEvent('download-only-tab-event', ({ payload }) => {
    const id = payload?.status === 'ok' ? payload.data?.id : undefined;
    if (typeof id !== 'string' || !newTabCards.delete(id)) return;
    db.appRemove(id).then(
      () => notice(DOWNLOAD_ONLY, 'download-only'),
      (e) => notice(errorText(e), 'download-only'),
    );
  });
}
