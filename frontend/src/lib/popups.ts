// The pop-up windows over a tab, as the front end reads "tab-popup-event":
// each has its own surface id (its frames and input go by it), a title and
// the place the core gave it over the tab, in the tab's pixels.

export const POPUPS_MAX = 16;
const TITLE_MAX = 200;
// What a person reads when the page's own navigation waits for a pop-up.
export const HOLD_NOTICE = 'Close the pop-up to go on';

export interface PopupWindow {
  popup: string;
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

const whole = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.max(0, Math.min(100000, Math.round(v))) : null);

// The tab's pop-ups after one event: an open one is added (last, on top) or
// updated in place, a closed one removed; events of other tabs and
// malformed ones change nothing. At most POPUPS_MAX are kept.
export function nextPopups(old: PopupWindow[], payload: unknown, tabId: string): PopupWindow[] {
  const p = payload as { status?: unknown; data?: Record<string, unknown> } | null;
  const d = p && p.status === 'ok' && p.data && typeof p.data === 'object' ? p.data : null;
  if (!d || d.id !== tabId || typeof d.popup !== 'string' || d.popup === '' || d.popup.length > 300) return old;
  const at = old.findIndex((w) => w.popup === d.popup);
  if (d.open !== true) return at < 0 ? old : old.filter((w) => w.popup !== d.popup);
  const x = whole(d.x),
    y = whole(d.y),
    width = whole(d.width),
    height = whole(d.height);
  if (x === null || y === null || width === null || height === null || width < 1 || height < 1) return old;
  const title = typeof d.title === 'string' ? Array.from(d.title).slice(0, TITLE_MAX).join('') : '';
  const next = { popup: d.popup, title, x, y, width, height };
  if (at >= 0) return old.map((w, i) => (i === at ? next : w));
  if (old.length >= POPUPS_MAX) return old;
  return [...old, next];
}

// The room a pop-up's title bar takes above it, in the tab's pixels.
export const POPUP_HEAD_ROOM = 24;

// A pop-up's box over a surface of the tab's size, in percent of it, kept
// inside; its title bar goes inside the box where there is no room above.
export function popupBox(w: PopupWindow, tab: { width: number; height: number }) {
  const tw = Math.max(1, tab.width),
    th = Math.max(1, tab.height);
  const width = Math.min(w.width, tw),
    height = Math.min(w.height, th);
  const left = Math.max(0, Math.min(w.x, tw - width)),
    top = Math.max(0, Math.min(w.y, th - height));
  const pc = (v: number, of: number) => (v / of) * 100 + '%';
  return { box: { left: pc(left, tw), top: pc(top, th), width: pc(width, tw), height: pc(height, th) }, headInside: top < POPUP_HEAD_ROOM };
}
