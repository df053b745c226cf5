// What "Ask AI" in a page's context menu sends: the text a person picked
// there, and the tab it came from (none for a pop-up window).

// The core sends at most this many characters (code points).
export const SELECTION_MAX = 4096;

export interface TextSelection {
  tabId: string | null;
  text: string;
}

// The selection of one "text-selection-action-event", or null for anything
// else; a longer text than the core sends is cut to its bound.
export function readTextSelection(payload: unknown): TextSelection | null {
  const p = payload as { tabId?: unknown; action?: unknown; text?: unknown } | null;
  if (!p || typeof p !== 'object' || p.action !== 'askAi' || typeof p.text !== 'string') return null;
  const chars = Array.from(p.text.trim());
  if (chars.length === 0) return null;
  const text = chars.length > SELECTION_MAX ? chars.slice(0, SELECTION_MAX).join('') : p.text.trim();
  const tabId = typeof p.tabId === 'string' && p.tabId !== '' ? p.tabId : null;
  return { tabId, text };
}
