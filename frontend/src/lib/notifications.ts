// The notifications the core lists for the active context, kept newest first
// as its events say, and the texts a person sees of them.

export interface NotificationSource {
  key: string;
  name: string;
}
export interface NotificationRoute {
  contextId: string | null;
  target: { type: string; [k: string]: unknown };
}
export interface NotificationEnvelope {
  id: string;
  kind: string;
  audience: { type: string; contextId?: string };
  receivedAt: number | null;
  content: { source: NotificationSource; title: string | null; body: string | null; icon: string | null };
  payload: unknown;
  route: NotificationRoute | null;
  origin: string;
  dedup: string;
  deferral: string;
}

// Only what has the envelope's shape is kept: the core's texts go straight
// into the page, so nothing else may reach it.
export function readEnvelope(value: unknown): NotificationEnvelope | null {
  if (!value || typeof value !== 'object') return null;
  const e = value as Record<string, unknown>;
  const content = e.content as Record<string, unknown> | null;
  const source = content?.source as Record<string, unknown> | null;
  if (typeof e.id !== 'string' || !content || typeof content !== 'object' || !source || typeof source !== 'object') return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  const route =
    e.route &&
    typeof e.route === 'object' &&
    (e.route as NotificationRoute).target &&
    typeof (e.route as NotificationRoute).target.type === 'string'
      ? (e.route as NotificationRoute)
      : null;
  return {
    id: e.id,
    kind: typeof e.kind === 'string' ? e.kind : '',
    audience: e.audience && typeof e.audience === 'object' ? (e.audience as NotificationEnvelope['audience']) : { type: 'unaddressed' },
    receivedAt: typeof e.receivedAt === 'number' && Number.isFinite(e.receivedAt) ? e.receivedAt : null,
    content: {
      source: { key: text(source.key) ?? '', name: text(source.name) ?? '' },
      title: text(content.title),
      body: text(content.body),
      icon: text(content.icon),
    },
    payload: e.payload ?? null,
    route,
    origin: typeof e.origin === 'string' ? e.origin : '',
    dedup: typeof e.dedup === 'string' ? e.dedup : '',
    deferral: typeof e.deferral === 'string' ? e.deferral : '',
  };
}

export function readList(value: unknown): NotificationEnvelope[] {
  if (!Array.isArray(value)) return [];
  const out: NotificationEnvelope[] = [];
  const seen = new Set<string>();
  for (const v of value) {
    const e = readEnvelope(v);
    if (e && !seen.has(e.id)) {
      seen.add(e.id);
      out.push(e);
    }
  }
  return out;
}

// A publication comes first (a replace raises the entry); an update keeps
// the entry's place; a removal drops the ids.
export function published(list: NotificationEnvelope[], e: NotificationEnvelope): NotificationEnvelope[] {
  return [e, ...list.filter((n) => n.id !== e.id)];
}
export function updated(list: NotificationEnvelope[], e: NotificationEnvelope): NotificationEnvelope[] {
  return list.some((n) => n.id === e.id) ? list.map((n) => (n.id === e.id ? e : n)) : [e, ...list];
}
export function removed(list: NotificationEnvelope[], ids: unknown): NotificationEnvelope[] {
  if (!Array.isArray(ids)) return list;
  const gone = new Set(ids.filter((i): i is string => typeof i === 'string'));
  return gone.size === 0 ? list : list.filter((n) => !gone.has(n.id));
}

// The line a person reads first: the title, else the body, else the sender.
export function headline(e: NotificationEnvelope): string {
  return e.content.title || e.content.body || e.content.source.name || 'Notification';
}

const KIND_NAMES: Record<string, string> = {
  messenger: 'Messenger',
  cef: 'Web page',
  os: 'System',
  agentReply: 'Agent',
  agentRequest: 'Agent',
  appUpdate: 'Update',
  passwordsImport: 'Passwords',
};
// Who sent it, in words: the sender's name, else what kind of notice it is.
export function sender(e: NotificationEnvelope): string {
  return e.content.source.name || KIND_NAMES[e.kind] || 'Brindlecourt';
}

// The lines shown under the sender: a title only when it says more than the
// sender (a private chat's title is its sender's name), then the body; at
// least one line.
export function lines(e: NotificationEnvelope): { title: string | null; body: string | null } {
  const from = sender(e);
  const title = e.content.title && e.content.title !== from ? e.content.title : null;
  const body = e.content.body || null;
  return title || body ? { title, body } : { title: headline(e), body: null };
}

// Only pictures carried in the notification itself are drawn; a path or a
// remote address would be fetched by the page.
export function iconSource(e: NotificationEnvelope): string | null {
  const icon = e.content.icon;
  return icon && /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+$/.test(icon) && icon.length <= 1_000_000 ? icon : null;
}

export function whenText(receivedAt: number | null, now: number): string {
  if (receivedAt === null) return '';
  const seconds = Math.round((now - receivedAt) / 1000);
  if (seconds < 45) return 'just now';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes === 1 ? '1 minute ago' : `${minutes} minutes ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
  const date = new Date(receivedAt);
  return date.toLocaleDateString(undefined, {
    day: 'numeric',
    month: 'short',
    year: date.getFullYear() === new Date(now).getFullYear() ? undefined : 'numeric',
  });
}

// Where following a route leads in this window: a page's notification to
// its web app's own view, an update's to Diagnostics, anything else of a
// context to its canvas.
const ID = /^[0-9a-fA-F-]{1,64}$/;
export function routeHash(route: NotificationRoute | null): string | null {
  // The update's notice is on every page; Diagnostics has its line.
  if (route?.target.type === 'appUpdate') return '#/status';
  const id = route?.contextId;
  if (typeof id !== 'string' || !ID.test(id)) return null;
  const tab = route?.target.type === 'site' ? route.target.tabId : null;
  return typeof tab === 'string' && ID.test(tab) ? `#/app/${id}/${tab}` : '#/canvas/' + id;
}

// Whether the window shows a toast of its own for a publication: what the
// desktop was not given ("withheld": full screen, or no notification server)
// always; what it was given only while this window has the focus, where
// desktops keep the focused application's banners back. Notices of nobody
// and the system's own are never raised again.
export function toastsInWindow(systemDelivery: unknown, focused: boolean): boolean {
  return systemDelivery === 'withheld' || (systemDelivery === 'forwarded' && focused);
}

// After the active context changed: of the toasts shown before the change
// (`before`), those the new context's list no longer holds go; toasts that
// arrived since (a deferred one popping up for the new context) stay.
export function withdrawn(
  toasts: NotificationEnvelope[],
  before: ReadonlySet<string>,
  visible: NotificationEnvelope[],
): NotificationEnvelope[] {
  const keep = new Set(visible.map((e) => e.id));
  const left = toasts.filter((t) => !before.has(t.id) || keep.has(t.id));
  return left.length === toasts.length ? toasts : left;
}
