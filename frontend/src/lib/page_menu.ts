// The page's own context menu, as the engine shows it for what lies under
// the pointer: its entries become the front end's menu items, and the
// application's own (copy the page's address, mute) follow them.
import { SEPARATOR, type MenuItem } from './menus';

// The engine's entries are named by their command: "engine:<id>".
export const ENGINE_PREFIX = 'engine:';
const ENTRIES_MAX = 64;
const LABEL_MAX = 200;
// The engine's "new window" opens a card of its own here.
const LABELS: Record<number, string> = { 50101: 'Open link in new card' };

export interface PageMenu {
  items: MenuItem[];
  link: string | null;
}

const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

// The menu of one open_browser_tab_menu answer, or null (the page kept the
// click, or an answer of another shape). Separators never lead, trail or
// come twice.
export function readPageMenu(value: unknown): PageMenu | null {
  const v = value as { entries?: unknown; link?: unknown } | null;
  if (!v || typeof v !== 'object' || !Array.isArray(v.entries)) return null;
  const items: MenuItem[] = [];
  for (const raw of v.entries.slice(0, ENTRIES_MAX)) {
    const e = raw as { id?: unknown; label?: unknown; separator?: unknown; enabled?: unknown } | null;
    if (!e || typeof e !== 'object') continue;
    if (e.separator === true) {
      if (items.length > 0 && items[items.length - 1].id !== '-') items.push(SEPARATOR);
      continue;
    }
    if (typeof e.id !== 'number' || !Number.isInteger(e.id) || typeof e.label !== 'string' || e.label === '') continue;
    const label = LABELS[e.id] ?? Array.from(e.label).slice(0, LABEL_MAX).join('');
    items.push({ id: ENGINE_PREFIX + e.id, label, disabled: e.enabled === false });
  }
  while (items.length > 0 && items[items.length - 1].id === '-') items.pop();
  return { items, link: text(v.link) };
}

// The engine's command of a menu item's id, or null for the application's own.
export function engineCommand(id: string): number | null {
  if (!id.startsWith(ENGINE_PREFIX)) return null;
  const n = Number(id.slice(ENGINE_PREFIX.length));
  return Number.isInteger(n) ? n : null;
}

// The engine's navigation entries, done as the tab's own Back, Forward and Reload.
export const ENGINE_NAVIGATION: Record<number, string> = { 33000: 'back', 33001: 'forward', 33002: 'reload' };

// The page's menu followed by the application's own entries.
export function withOwnEntries(menu: PageMenu, own: MenuItem[]): MenuItem[] {
  if (menu.items.length === 0) return own;
  return [...menu.items, SEPARATOR, ...own];
}
