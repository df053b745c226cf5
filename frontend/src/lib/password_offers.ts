// Saved passwords over a page: the offer to keep (or update) a login the
// page sent, and the saved user names under a focused user-name field. The
// core shows one offer and one picker per tab; passwords never come here.

export interface PasswordOffer {
  tabId: string;
  offerId: string;
  origin: string;
  site: string;
  username: string;
  kind: 'save' | 'update';
}

export interface PasswordPicker {
  tabId: string;
  formId: string;
  // The field in the page's CSS pixels.
  field: { x: number; y: number; width: number; height: number };
  usernames: string[];
}

const TEXT_MAX = 2048;
const NAMES_MAX = 200;
const text = (v: unknown): v is string => typeof v === 'string' && v.length <= TEXT_MAX;
const id = (v: unknown): v is string => typeof v === 'string' && v.length > 0 && v.length <= 512;
const px = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && Math.abs(v) < 100000;

// The site's name as a person reads it: the host (and port) of the origin.
export function siteOf(origin: string): string | null {
  try {
    const u = new URL(origin);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.host : null;
  } catch {
    return null;
  }
}

type Shown<T> = ReadonlyMap<string, T>;

function ended<T extends { tabId: string }>(old: Shown<T>, tabId: string, same: (t: T) => boolean): Shown<T> {
  const now = old.get(tabId);
  if (!now || !same(now)) return old;
  const out = new Map(old);
  out.delete(tabId);
  return out;
}

// The tabs' offers after one "browser-password-offer-event": an open one
// replaces the tab's, a closed one ends it when it is the one shown.
// Anything malformed changes nothing.
export function nextOffers(old: Shown<PasswordOffer>, payload: unknown): Shown<PasswordOffer> {
  const p = payload as Record<string, unknown> | null;
  if (!p || typeof p !== 'object' || !id(p.tabId) || !id(p.offerId) || typeof p.open !== 'boolean') return old;
  const { tabId, offerId } = p;
  if (!p.open) return ended(old, tabId, (o) => o.offerId === offerId);
  if (!text(p.origin) || !text(p.username) || (p.kind !== 'save' && p.kind !== 'update')) return old;
  const site = siteOf(p.origin);
  if (!site) return old;
  const out = new Map(old);
  out.set(tabId, { tabId, offerId, origin: p.origin, site, username: p.username, kind: p.kind });
  return out;
}

// The same for "browser-password-picker-event".
export function nextPickers(old: Shown<PasswordPicker>, payload: unknown): Shown<PasswordPicker> {
  const p = payload as Record<string, unknown> | null;
  if (!p || typeof p !== 'object' || !id(p.tabId) || !id(p.formId) || typeof p.open !== 'boolean') return old;
  const { tabId, formId } = p;
  if (!p.open) return ended(old, tabId, (o) => o.formId === formId);
  const f = p.field as Record<string, unknown> | null;
  if (!f || typeof f !== 'object' || !px(f.x) || !px(f.y) || !px(f.width) || !px(f.height)) return old;
  if (!Array.isArray(p.usernames)) return old;
  const usernames = p.usernames.slice(0, NAMES_MAX).filter(text);
  if (usernames.length === 0) return old;
  const out = new Map(old);
  out.set(tabId, { tabId, formId, field: { x: f.x, y: f.y, width: f.width, height: f.height }, usernames });
  return out;
}

// "Save password for example.com?" / "Update password for example.com?"
export function offerText(offer: Pick<PasswordOffer, 'kind' | 'site'>): string {
  return `${offer.kind === 'save' ? 'Save' : 'Update'} password for ${offer.site}?`;
}

// Where the picker goes in the tab's surface, as fractions of it: under the
// field, kept inside.
export function pickerPlace(field: PasswordPicker['field'], page: { width: number; height: number }): { left: number; top: number } {
  const w = Math.max(1, page.width),
    h = Math.max(1, page.height);
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return { left: clamp(field.x / w), top: clamp((field.y + field.height) / h) };
}
