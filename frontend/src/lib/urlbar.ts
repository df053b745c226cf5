// The browser's address bar without its page: how a tab's address is shown,
// what the connection to it is, what a typed text opens, and which earlier
// entries are suggested for it.
import type { BrowserUrlPresentation, SearchHistoryEntry } from '../../../src/bindings/bindings';

// What the bar takes: an address is at most this long, a search (kept in the
// search history, which keeps 500 characters) at most 500.
export const ADDRESS_MAX = 8192;
export const SEARCH_MAX = 500;
export const SUGGESTIONS_MAX = 8;
const SHOWN_MAX = 2000;
const ERROR_MAX = 200;

// Where a typed search goes.
export const SEARCH_URL = 'https://duckduckgo.com/?q=';

export type SecurityKind = 'secure' | 'insecure' | 'file' | 'error' | 'none';
export interface Security {
  kind: SecurityKind;
  label: string;
}

// Controls and the marks that reorder text: never shown as they are.
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;
const cut = (text: string, max: number) => {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max - 1).join('') + '…' : text;
};

// The address as the bar shows it: the origin as the browser shows it for
// security and the rest readable, unless decoding made it hold controls or
// reordering marks, which stay encoded; a URL the core could not present
// is shown as it is.
export function addressText(url: string, presentation: BrowserUrlPresentation | null | undefined): string {
  if (presentation && typeof presentation.origin === 'string' && presentation.origin !== '') {
    const readable = typeof presentation.readableTail === 'string' ? presentation.readableTail : '';
    const encoded = typeof presentation.encodedTail === 'string' ? presentation.encodedTail : '';
    const tail = HIDDEN.test(readable) ? encoded : readable;
    return cut(presentation.origin + tail, SHOWN_MAX);
  }
  return cut(
    url.replace(new RegExp(HIDDEN.source, 'g'), (c) => encodeURIComponent(c)),
    SHOWN_MAX,
  );
}

// The connection of the page at `url`; a failed load of the main frame
// (its engine's text) wins until the next address.
export function securityOf(url: string, loadError: string | null): Security {
  if (loadError !== null) return { kind: 'error', label: 'Could not load: ' + cut(loadError.trim() || 'unknown error', ERROR_MAX) };
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(url)?.[1].toLowerCase() ?? '';
  if (scheme === 'https') return { kind: 'secure', label: 'Secure connection' };
  if (scheme === 'http') return { kind: 'insecure', label: 'Not secure' };
  if (scheme === 'file') return { kind: 'file', label: 'Local file' };
  return { kind: 'none', label: '' };
}

export type Typed =
  { kind: 'address'; url: string; record: string } | { kind: 'search'; url: string; record: string } | { kind: 'refused'; text: string };

export const TYPE_SOMETHING = 'Type an address or something to search for.';
export const TOO_LONG = `This address is too long: at most ${ADDRESS_MAX} characters.`;
export const SEARCH_TOO_LONG = `A search is at most ${SEARCH_MAX} characters.`;
export const CONTROLS = 'This address holds control characters.';
export const NOT_AN_ADDRESS = 'This is not an address that can be opened.';
export const refusedScheme = (scheme: string) =>
  `“${cut(scheme, 40)}:” addresses do not open in a tab: only web (http, https) and file addresses do.`;

const OPENS = new Set(['http', 'https', 'file']);
const HOSTLIKE = /^(localhost|\[[0-9a-f:.]+\]|[^\s/?#:@]+\.[^\s/?#:@.]{2,}|(\d{1,3}\.){3}\d{1,3})(:\d{1,5})?([/?#]|$)/i;

// What a typed text opens: an address of the web or a file, or a search.
// Anything else, a script, data or the browser's own pages, is refused with
// its reason, as is text over its bound.
export function readTyped(raw: string): Typed {
  if (raw.length > ADDRESS_MAX * 4) return { kind: 'refused', text: TOO_LONG };
  // A pasted address broken over lines comes back together.
  const text = raw.replace(/[\r\n\t]+/g, '').trim();
  if (text === '') return { kind: 'refused', text: TYPE_SOMETHING };
  if (Array.from(text).length > ADDRESS_MAX) return { kind: 'refused', text: TOO_LONG };
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(text)) return { kind: 'refused', text: CONTROLS };
  const hasSpace = /\s/.test(text);
  const scheme = /^([a-z][a-z0-9+.-]*):(?!\d)/i.exec(text)?.[1].toLowerCase();
  if (scheme !== undefined && !hasSpace && !HOSTLIKE.test(text)) {
    if (text.toLowerCase() === 'about:blank') return { kind: 'address', url: 'about:blank', record: 'about:blank' };
    if (!OPENS.has(scheme)) return { kind: 'refused', text: refusedScheme(scheme) };
    return parsed(text, text);
  }
  if (!hasSpace && HOSTLIKE.test(text)) {
    const host = text.split(/[/?#]/)[0].replace(/:\d{1,5}$/, '');
    return parsed((isPrivateHost(host) ? 'http://' : 'https://') + text, text);
  }
  if (Array.from(text).length > SEARCH_MAX) return { kind: 'refused', text: SEARCH_TOO_LONG };
  return { kind: 'search', url: SEARCH_URL + encodeURIComponent(text), record: text };
}

// Whether a host is of this machine or its private network (loopback,
// 10/8, 172.16/12, 192.168/16, link-local, unique-local IPv6, localhost,
// .local names): a browser reads those typed without a scheme as http, as
// the core takes http only for them.
export function isPrivateHost(host: string): boolean {
  const name = host.toLowerCase().replace(/\.$/, '');
  if (name === 'localhost' || (name.length > 6 && name.endsWith('.local'))) return true;
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(name);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    return a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
  }
  const v6 = /^\[([0-9a-f:.]+)\]$/.exec(name);
  if (!v6) return false;
  const address = v6[1];
  if (address === '::1') return true;
  const mapped = /^::ffff:(\d{1,3}(?:\.\d{1,3}){3})$/.exec(address);
  if (mapped) return isPrivateHost(mapped[1]);
  return /^f[cd][0-9a-f]{0,2}:/.test(address) || /^fe[89ab][0-9a-f]?:/.test(address);
}

function parsed(url: string, typed: string): Typed {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return { kind: 'refused', text: NOT_AN_ADDRESS };
  }
  if (u.protocol !== 'file:' && u.hostname === '') return { kind: 'refused', text: NOT_AN_ADDRESS };
  if (u.href.length > ADDRESS_MAX) return { kind: 'refused', text: TOO_LONG };
  // The history keeps the address opened, so that it is suggested as one.
  return { kind: 'address', url: u.href, record: Array.from(u.href).length <= SEARCH_MAX ? u.href : cut(typed, SEARCH_MAX) };
}

// The bar's suggestions for `typed`: earlier entries of the context's search
// history (newest first) and the ones the global search matched. With
// nothing typed, the newest; otherwise those that start with the text, then
// those with a word that does, then those that hold it anywhere, then the
// rest the global search found; newer first within each, each once
// (letter case aside), never the text itself.
export function rankSuggestions(
  typed: string,
  recent: SearchHistoryEntry[] | null | undefined,
  matched: string[] | null | undefined,
  max = SUGGESTIONS_MAX,
): string[] {
  const q = typed.trim().toLowerCase();
  const seen = new Set<string>([q]);
  const pool: { text: string; tier: number; order: number }[] = [];
  const add = (text: unknown, order: number, found: boolean) => {
    if (typeof text !== 'string') return;
    const t = text.trim();
    const key = t.toLowerCase();
    if (t === '' || seen.has(key)) return;
    const bare = key.replace(/^[a-z][a-z0-9+.-]*:\/\/(www\.)?/, '');
    let tier: number;
    if (q === '') tier = 0;
    else if (key.startsWith(q) || bare.startsWith(q)) tier = 0;
    else if (key.split(/[\s./?#=&_-]+/).some((w) => w.startsWith(q))) tier = 1;
    else if (key.includes(q)) tier = 2;
    else if (found) tier = 3;
    else return;
    seen.add(key);
    pool.push({ text: cut(t, SEARCH_MAX), tier, order });
  };
  (Array.isArray(recent) ? recent : []).forEach((e, i) => add(e?.query, i, false));
  if (q !== '') (Array.isArray(matched) ? matched : []).forEach((t, i) => add(t, 100000 + i, true));
  return pool
    .sort((a, b) => a.tier - b.tier || a.order - b.order)
    .slice(0, max)
    .map((p) => p.text);
}

// A suggestion that is an address is shown as the bar shows addresses.
export function looksLikeAddress(text: string): boolean {
  return /^https?:\/\//i.test(text);
}

// What a typed text gives as a web app's address (or a site's, for a saved
// password): read as the bar reads it, so "example.com/app" is
// https://example.com/app and "127.0.0.1:8080/x" http://127.0.0.1:8080/x,
// but only a web address, never a search, a file or a script.
export type WebAddress = { ok: true; url: string } | { ok: false; text: string };

export const TYPE_AN_ADDRESS = "Type the web app's address, such as example.com or https://example.com/app.";
export const notWebAddress = (text: string) =>
  `“${cut(text, 100)}” is not a web address: type one such as example.com or https://example.com/app.`;
export const notWebScheme = (scheme: string) =>
  `A “${cut(scheme, 40)}:” address is not a web address: type one such as example.com or https://example.com/app.`;

export function readWebAddress(raw: string, empty = TYPE_AN_ADDRESS): WebAddress {
  const typed = readTyped(raw);
  if (typed.kind === 'refused') {
    if (typed.text === TYPE_SOMETHING) return { ok: false, text: empty };
    const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(raw.replace(/[\r\n\t]+/g, '').trim())?.[1];
    return {
      ok: false,
      text: scheme !== undefined && typed.text === refusedScheme(scheme.toLowerCase()) ? notWebScheme(scheme.toLowerCase()) : typed.text,
    };
  }
  if (typed.kind === 'search') return { ok: false, text: notWebAddress(raw.replace(/\s+/g, ' ').trim()) };
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(typed.url)?.[1].toLowerCase() ?? '';
  if (scheme !== 'http' && scheme !== 'https') return { ok: false, text: notWebScheme(scheme) };
  return { ok: true, url: typed.url };
}

// An address typed where the core judges it (an LLM endpoint): one without
// a scheme is completed as the bar would; anything else goes as typed, for
// the core's own answer.
export function typedAddress(raw: string): string {
  const text = raw.trim();
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) return text;
  const read = readWebAddress(text);
  return read.ok ? read.url : text;
}
