// A web app is named by its page: the card takes the page's title while its
// name is one the page gave (or the host it was made with, before the page
// said anything), so a name the person chose stays theirs.
import { NAME_MAX } from './menus';

// The most of a title looked at: a page may set a title of megabytes.
const TITLE_READ_MAX = NAME_MAX * 4;

// Controls and the marks that reorder text become blanks.
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g;
// A surrogate without its other half is no character: it becomes U+FFFD.
const LONE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// The title as a card's name: bounded, well formed, on one line; null for a
// title that says nothing.
export function cleanTitle(raw: unknown): string | null {
  if (typeof raw !== 'string') return null;
  let text = raw.length > TITLE_READ_MAX ? raw.slice(0, TITLE_READ_MAX) : raw;
  text = text.replace(LONE, '\ufffd').replace(HIDDEN, ' ').replace(/\s+/g, ' ').trim();
  if (text === '' || /^\ufffd+$/.test(text)) return null;
  const chars = Array.from(text);
  return chars.length > NAME_MAX
    ? chars
        .slice(0, NAME_MAX - 1)
        .join('')
        .trimEnd() + '…'
    : text;
}

// The host of an address, as a card made from it is first named.
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

// A page without a title of its own is reported by its address.
function isAddress(title: string, url: string): boolean {
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(title) || /^about:/i.test(title)) return true;
  const bare = url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  return title === url || title === bare || title === bare.replace(/\/$/, '');
}

export interface NamedApp {
  name: string;
  url: string;
}

// Whether the card's name is one its page (or its address) gave it, not one
// the person chose: `given` are the names its page gave or is giving it.
export function pageGaveName(app: NamedApp, given: readonly (string | undefined)[]): boolean {
  const current = app.name.trim();
  return current === '' || current === hostOf(app.url) || given.includes(current);
}

// The card's new name for a title its page reported, or null to keep the
// name. `given`: the page's titles the card took or last saw, and the name
// it was made with.
export function nameFromTitle(app: NamedApp, title: unknown, given: readonly (string | undefined)[] = []): string | null {
  const next = cleanTitle(title);
  if (next === null || next === app.name || isAddress(next, app.url)) return null;
  return pageGaveName(app, given) ? next : null;
}
