// What a page asks for beyond its own tab, as the front end reads it: a new
// tab (bounded per opener), the pop-up covering a tab, and a link that was
// handed to another application.

export const NEW_TABS_PER_MINUTE = 10;
const MINUTE_MS = 60000;
// Openers remembered at once; the longest quiet one is forgotten first.
const OPENERS_MAX = 256;

// How many new tabs each opener may still open: at most `limit` in any
// `windowMs`, so a page opening a hundred tabs cannot flood the canvas.
export class OpenerBudget {
  private readonly times = new Map<string, number[]>();

  constructor(
    private readonly limit = NEW_TABS_PER_MINUTE,
    private readonly windowMs = MINUTE_MS,
  ) {}

  take(opener: string, now: number): boolean {
    const recent = (this.times.get(opener) ?? []).filter((t) => now - t < this.windowMs && t <= now);
    const granted = recent.length < this.limit;
    if (granted) recent.push(now);
    this.times.delete(opener);
    this.times.set(opener, recent);
    while (this.times.size > OPENERS_MAX) this.times.delete(this.times.keys().next().value as string);
    return granted;
  }
}

export interface NewTabRequest {
  opener: string;
  url: string;
  openNow: boolean;
}

const URL_MAX = 8192;

// The data of an "open-new-tab-event", or null for anything else.
export function readNewTab(payload: unknown): NewTabRequest | null {
  const p = payload as { status?: unknown; data?: { id_from?: unknown; url?: unknown; open_now?: unknown } } | null;
  if (!p || p.status !== 'ok' || !p.data || typeof p.data !== 'object') return null;
  const { id_from: opener, url, open_now: openNow } = p.data;
  if (typeof opener !== 'string' || opener === '' || typeof url !== 'string' || url === '' || url.length > URL_MAX) return null;
  return { opener, url, openNow: openNow === true };
}

export interface PopupHeader {
  title: string | null;
  url: string | null;
  // The address as a person reads it, when the core gave one.
  readable: string | null;
}

const text = (v: unknown) => (typeof v === 'string' ? v : null);

// The pop-up over `tabId` after one "popup-header-event": the header as it
// was with the fields this one changes (null leaves a field as it was), or
// null once the last pop-up has closed. Events of other tabs change nothing.
export function nextPopupHeader(old: PopupHeader | null, payload: unknown, tabId: string): PopupHeader | null {
  const p = payload as { status?: unknown; data?: Record<string, unknown> } | null;
  const d = p && p.status === 'ok' && p.data && typeof p.data === 'object' ? p.data : null;
  if (!d || d.parent_id !== tabId) return old;
  if (d.active !== true) return null;
  const next: PopupHeader = old ? { ...old } : { title: null, url: null, readable: null };
  const title = text(d.title);
  if (title !== null) next.title = title;
  const url = text(d.url);
  if (url !== null) {
    next.url = url;
    const shown = d.presentation as { origin?: unknown; readableTail?: unknown } | null;
    const origin = text(shown?.origin);
    next.readable = origin ? origin + (text(shown?.readableTail) ?? '') : null;
  }
  return next;
}

const TITLE_MAX = 120;

// At most `max` characters (code points), the last one an ellipsis when cut.
export function cut(value: string, max: number): string {
  const chars = Array.from(value);
  return chars.length <= max ? value : chars.slice(0, max - 1).join('') + '…';
}

// The bar over a tab that a pop-up covers.
export function popupText(header: PopupHeader): string {
  const title = header.title?.trim();
  const shown = title || header.readable || header.url;
  return shown ? 'Pop-up: ' + cut(shown, TITLE_MAX) : 'Pop-up window';
}

// The notice for a link handed to another application: its scheme only,
// never the address, which may carry a person's details.
export function externalNotice(payload: unknown): string | null {
  if (typeof payload !== 'string') return null;
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]{0,31}):/.exec(payload);
  return scheme ? `Opened ${scheme[1].toLowerCase()} link in another app` : 'Opened a link in another app';
}

// The notice for a link the desktop did not take: the core's reason, which
// names the link's kind only ("No application is set up for mailto: links").
const FAILURE_MAX = 200;
export function externalFailure(payload: unknown): string | null {
  if (typeof payload !== 'string' || payload.trim() === '') return null;
  const text = payload.replace(/[\u0000-\u001f\u007f]/g, ' ').trim();
  return text.length > FAILURE_MAX ? text.slice(0, FAILURE_MAX) + '\u2026' : text;
}
