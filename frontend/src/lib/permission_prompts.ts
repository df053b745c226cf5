// A page's permission request as the person is asked it, over the page's
// card and its view: the site named as the core presents it (its origin in
// the engine's security display form), what it asks for in words, and the
// prompt each tab shows now. The core shows one prompt per tab at a time.
import { permissionName } from './permissions';

export interface PermissionPrompt {
  tabId: string;
  promptId: string;
  site: string;
  asks: string[];
}

const TEXT_MAX = 512;
const ASKS_MAX = 16;
const short = (v: unknown): v is string => typeof v === 'string' && v.length > 0 && v.length <= TEXT_MAX;

// The site's name: the presentation's origin, else the origin as it came.
function siteOf(p: { origin?: unknown; presentation?: unknown }): string | null {
  const shown = (p.presentation as { origin?: unknown } | null | undefined)?.origin;
  if (short(shown)) return shown;
  return short(p.origin) ? p.origin : null;
}

// The tabs' prompts after one "browser-permission-prompt-event": an open
// prompt replaces the tab's, a closed one ends it when it is the one shown.
// Anything malformed changes nothing.
export function nextPrompts(old: ReadonlyMap<string, PermissionPrompt>, payload: unknown): ReadonlyMap<string, PermissionPrompt> {
  const p = payload as {
    tabId?: unknown;
    promptId?: unknown;
    open?: unknown;
    origin?: unknown;
    presentation?: unknown;
    permissions?: unknown;
  } | null;
  if (!p || !short(p.tabId) || !short(p.promptId) || typeof p.open !== 'boolean') return old;
  const { tabId, promptId } = p;
  if (!p.open) {
    if (old.get(tabId)?.promptId !== promptId) return old;
    const out = new Map(old);
    out.delete(tabId);
    return out;
  }
  const site = siteOf(p);
  if (!site) return old;
  const asks = (Array.isArray(p.permissions) ? p.permissions.slice(0, ASKS_MAX) : []).filter(short).map(permissionName);
  const out = new Map(old);
  out.set(tabId, { tabId, promptId, site, asks });
  return out;
}

// "Location and Camera", "Location, Camera and Microphone".
export function askText(asks: readonly string[]): string {
  if (asks.length === 0) return 'A permission';
  if (asks.length === 1) return asks[0] as string;
  return asks.slice(0, -1).join(', ') + ' and ' + (asks[asks.length - 1] as string);
}
