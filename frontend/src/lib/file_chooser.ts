// Whether the desktop's file chooser is open for a tab, as the core tells it
// with "browser-file-dialog-event" {"tabId", "open"}: every open notice is
// followed by exactly one closed notice of the same tab, so the choosers of a
// tab are counted (a save while an open is up, say).

// A tab's choosers open after one event: `open` true adds one, false takes
// one away (never below none). Events of other tabs, and anything that is
// not such an event, change nothing.
export function nextChoosersOpen(count: number, payload: unknown, tabId: string): number {
  const p = payload as { tabId?: unknown; open?: unknown } | null;
  if (!p || typeof p !== 'object' || p.tabId !== tabId || typeof p.open !== 'boolean') return count;
  return p.open ? Math.min(count + 1, 64) : Math.max(count - 1, 0);
}

export const CHOOSER_NOTICE = 'Choose in the file window of your desktop';
