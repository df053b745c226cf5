// The browser's extensions as the front end shows them: the texts of the
// browser's answers, which profile an extension belongs to, the action
// buttons of a tab's bar with their icons and badges kept current, the
// action's menu, and the action's pop-up over the page, which Escape or a
// press outside it closes.
import type {
  ExtensionActionResult,
  ExtensionDisableReason,
  ExtensionInfo,
  ExtensionMenuItem,
  ExtensionOpStatus,
} from '../../../src/bindings/bindings';
import { call, command, listen, type Invoker, type Listener, type Sealed } from '../commands';
import { SEPARATOR, type MenuItem } from './menus';

export type ExtensionsBridge = (Invoker & Listener) | Sealed;

export const NOT_LOADED =
  'The extensions of this profile are not loaded now: its browser loads them when it starts, ' +
  'or restarts to load them after one is added. Try again in a moment.';

// Null when the change was made.
export function statusText(status: ExtensionOpStatus | null | undefined): string | null {
  switch (status) {
    case 'success':
      return null;
    case 'unknownId':
      return 'This extension is no longer installed.';
    case 'blockedByPolicy':
      return 'A policy of this browser does not allow this change.';
    case 'noRegistry':
      return NOT_LOADED;
    default:
      return 'The browser could not make this change. Try again.';
  }
}

export function actionText(result: ExtensionActionResult | null | undefined): string | null {
  switch (result) {
    case 'popup':
    case 'clicked':
      return null;
    default:
      return 'The extension did nothing on this page: it may be turned off, or have no button for this page.';
  }
}

const cut = (v: unknown, max: number) => (typeof v === 'string' ? Array.from(v).slice(0, max).join('') : '');

// The name a person knows the extension by.
export const extensionName = (e: ExtensionInfo) => cut(e.name || e.shortName || e.id, 200);

export const EXTENSIONS_MAX = 1000;
export function readExtensions(v: unknown): ExtensionInfo[] {
  if (!Array.isArray(v)) return [];
  return v
    .slice(0, EXTENSIONS_MAX)
    .filter(
      (e): e is ExtensionInfo =>
        !!e &&
        typeof e === 'object' &&
        typeof (e as ExtensionInfo).id === 'string' &&
        (e as ExtensionInfo).id !== '' &&
        (e as ExtensionInfo).id.length <= 200,
    );
}

const DISABLED: Record<ExtensionDisableReason, string> = {
  userAction: 'turned off by you',
  blockedByPolicy: 'blocked by a policy',
  corrupted: 'its files are damaged',
  permissionsIncrease: 'it asks for more permissions',
  externalExtension: 'installed by another program',
  other: 'turned off by the browser',
};
// Why an extension is off, as one line; empty when it is on.
export function disabledText(e: ExtensionInfo): string {
  if (e.enabled) return '';
  const reasons = (Array.isArray(e.disableReasons) ? e.disableReasons : []).map((r) => DISABLED[r] ?? DISABLED.other);
  return reasons.length ? 'Off: ' + Array.from(new Set(reasons)).join(', ') : 'Off';
}

// A profile keeps its extensions in "<profile folder>/bc-extensions/<name>-<hex>/",
// its folder named by its id: the profile of an extension's path, or null
// for one kept elsewhere (which every profile has).
export const EXTENSIONS_FOLDER = 'bc-extensions';
export function profileOf(path: string): string | null {
  const parts = path.split('/').filter((p) => p !== '');
  const at = parts.lastIndexOf(EXTENSIONS_FOLDER);
  return at >= 1 && at === parts.length - 2 ? parts[at - 1] : null;
}
export function inProfile(e: ExtensionInfo, profileId: string): boolean {
  const of = profileOf(String(e.path ?? ''));
  return of === null || of === profileId;
}

// A file the core let pages load, through the asset route beside the page.
export const assetUrl = (path: string) => 'asset/' + encodeURIComponent(path);

const ICON_MAX = 6 * 1024 * 1024;
export function readIcon(v: unknown): string | null {
  return typeof v === 'string' && v.startsWith('data:image/png;base64,') && v.length <= ICON_MAX ? v : null;
}

export interface Badge {
  text: string;
  textColor: string;
  backgroundColor: string;
}
// Chromium draws four characters of a badge; a few more are kept for the title.
const BADGE_TEXT_MAX = 8;
const RGBA = /^rgba\((\d{1,3}), (\d{1,3}), (\d{1,3}), ([01]\.\d{3})\)$/;
const colour = (v: unknown, fallback: string) => {
  const m = typeof v === 'string' ? RGBA.exec(v) : null;
  return m && [m[1], m[2], m[3]].every((c) => Number(c) <= 255) && Number(m[4]) <= 1 ? (v as string) : fallback;
};
// The badge to draw, or null when there is none (an empty text draws none).
export function readBadge(v: unknown): Badge | null {
  const b = v as { text?: unknown; textColor?: unknown; backgroundColor?: unknown } | null;
  if (!b || typeof b !== 'object') return null;
  const text = cut(b.text, BADGE_TEXT_MAX);
  if (text === '') return null;
  return {
    text,
    textColor: colour(b.textColor, 'rgba(255, 255, 255, 1.000)'),
    backgroundColor: colour(b.backgroundColor, 'rgba(102, 102, 102, 1.000)'),
  };
}

// The action's menu as the front end's flat menu: an item of a submenu
// follows its parent's title ("Parent ▸ Child"), check boxes and radio
// items show their state, hidden items are left out, separators never lead,
// trail or come twice. Ids carry MENU_PREFIX.
export const MENU_PREFIX = 'ext-item:';
const MENU_ITEMS_MAX = 64;
const MENU_DEPTH_MAX = 8;
export function actionMenu(v: unknown): MenuItem[] {
  const items: MenuItem[] = [];
  const walk = (list: unknown, path: string, depth: number) => {
    if (!Array.isArray(list) || depth > MENU_DEPTH_MAX) return;
    for (const raw of list) {
      if (items.length >= MENU_ITEMS_MAX) return;
      const m = raw as Partial<ExtensionMenuItem> | null;
      if (!m || typeof m !== 'object' || m.visible === false || typeof m.id !== 'string' || m.id === '' || m.id.length > 200) continue;
      if (m.type === 'separator') {
        if (items.length > 0 && items[items.length - 1].id !== '-') items.push(SEPARATOR);
        continue;
      }
      const title = path + cut(m.title, 200);
      if (Array.isArray(m.children) && m.children.length > 0) {
        if (m.enabled !== false) walk(m.children, title + ' ▸ ', depth + 1);
        continue;
      }
      const mark = m.type === 'checkbox' ? (m.checked ? '☑ ' : '☐ ') : m.type === 'radio' ? (m.checked ? '◉ ' : '○ ') : '';
      items.push({ id: MENU_PREFIX + m.id, label: mark + title, disabled: m.enabled === false });
    }
  };
  walk(v, '', 1);
  while (items.length > 0 && items[items.length - 1].id === '-') items.pop();
  return items;
}
export function menuItemId(id: string): string | null {
  return id.startsWith(MENU_PREFIX) ? id.slice(MENU_PREFIX.length) : null;
}

export interface Anchor {
  x: number;
  y: number;
  width: number;
  height: number;
}
// A button's rectangle in the window's pixels, as the tab's own rectangle is given.
export function anchorOf(r: { left: number; top: number; width: number; height: number }): Anchor {
  const whole = (v: number) => (Number.isFinite(v) ? Math.max(-100000, Math.min(100000, Math.round(v))) : 0);
  return { x: whole(r.left), y: whole(r.top), width: Math.max(0, whole(r.width)), height: Math.max(0, whole(r.height)) };
}

export const calls = {
  list: () => command('list_extensions', {}),
  get: (id: string) => command('get_extension', { id }),
  setEnabled: (id: string, enabled: boolean) => command('set_extension_enabled', { id, enabled }),
  uninstall: (id: string) => command('uninstall_extension', { id }),
  click: (browserId: string, extId: string, a: Anchor) => command('click_extension_action', { browserId, extId, ...a }),
  icon: (browserId: string, extId: string) => command('get_extension_action_icon', { browserId, extId }),
  badge: (browserId: string, extId: string) => command('get_extension_action_badge', { browserId, extId }),
  menu: (browserId: string, extId: string) => command('get_extension_action_context_menu', { browserId, extId }),
  runMenu: (browserId: string, extId: string, itemId: string) =>
    command('execute_extension_action_context_menu', { browserId, extId, itemId }),
  closePopup: (browserId: string, extId: string) => command('close_extension_popup', { browserId, extId }),
  closeAllPopups: (browserId: string) => command('close_all_extension_popups', { browserId }),
};

// The screen's switch: the refusal in plain words, or null once the change is made.
export function switchExtension(bridge: ExtensionsBridge, ext: ExtensionInfo): Promise<string | null> {
  return call(bridge, calls.setEnabled(ext.id, !ext.enabled)).then(statusText, (e) => (typeof e === 'string' ? e : statusText(null)));
}
// Removes the extension, or rejects with the refusal in plain words.
export function removeExtension(bridge: ExtensionsBridge, id: string): Promise<void> {
  return call(bridge, calls.uninstall(id)).then((status) => {
    const text = statusText(status);
    if (text !== null) throw text;
  });
}

const LIFE_EVENTS = [
  'extension-installed-event',
  'extension-uninstalled-event',
  'extension-enabled-event',
  'extension-disabled-event',
] as const;

const eventData = (payload: unknown) => {
  const p = payload as { status?: unknown; data?: { tab_id?: unknown; ext_id?: unknown } } | null;
  return p &&
    p.status === 'ok' &&
    p.data &&
    typeof p.data === 'object' &&
    typeof p.data.tab_id === 'string' &&
    typeof p.data.ext_id === 'string'
    ? { tabId: p.data.tab_id, extId: p.data.ext_id }
    : null;
};

export interface ActionState {
  icon: string | null;
  badge: Badge | null;
}

// The installed extensions with their actions' icons and badges, for one
// tab (a bar) or for none ('': the screen, with each action's global state).
// Listing again on every installation, removal and switch; an action's
// change fetches its icon and badge again, one fetch at a time per
// extension, so a flood of changes costs at most one more fetch.
export class ExtensionList {
  private list: ExtensionInfo[] = [];
  private failure: string | null = null;
  private loaded = false;
  private states = new Map<string, ActionState>();
  private fetching = new Map<string, boolean>();
  private listing = 0;
  private stops: (() => void)[] = [];
  private stopped = false;

  constructor(
    private bridge: ExtensionsBridge,
    readonly tabId: string,
    private changed: () => void,
  ) {}

  start(): () => void {
    for (const name of LIFE_EVENTS) this.stops.push(listen(this.bridge, name, () => this.load()));
    this.stops.push(
      listen(this.bridge, 'extension-action-updated-event', ({ payload }) => {
        const d = eventData(payload);
        if (!d || (d.tabId !== '' && this.tabId !== '' && d.tabId !== this.tabId)) return;
        if (this.list.some((e) => e.id === d.extId)) this.fetchAction(d.extId);
      }),
    );
    this.load();
    return () => this.stop();
  }

  stop() {
    this.stopped = true;
    this.stops.forEach((stop) => stop());
    this.stops = [];
  }

  extensions(): readonly ExtensionInfo[] {
    return this.list;
  }
  state(id: string): ActionState {
    return this.states.get(id) ?? { icon: null, badge: null };
  }
  error(): string | null {
    return this.failure;
  }
  ready(): boolean {
    return this.loaded;
  }

  load() {
    const mine = ++this.listing;
    call(this.bridge, calls.list()).then(
      (v) => {
        if (this.stopped || mine !== this.listing) return;
        const list = readExtensions(v);
        this.list = list;
        this.failure = null;
        this.loaded = true;
        for (const id of Array.from(this.states.keys())) if (!list.some((e) => e.id === id)) this.states.delete(id);
        this.changed();
        for (const e of list) if (e.enabled) this.fetchAction(e.id);
      },
      (e) => {
        if (this.stopped || mine !== this.listing) return;
        this.failure = typeof e === 'string' ? e : 'The browser did not list its extensions.';
        this.loaded = true;
        this.changed();
      },
    );
  }

  // Fetches the action's icon and badge; asked again while a fetch runs,
  // it runs once more after it.
  private fetchAction(id: string) {
    if (this.fetching.has(id)) {
      this.fetching.set(id, true);
      return;
    }
    this.fetching.set(id, false);
    Promise.all([
      call(this.bridge, calls.icon(this.tabId, id)).catch(() => null),
      call(this.bridge, calls.badge(this.tabId, id)).catch(() => null),
    ]).then(([icon, badge]) => {
      const again = this.fetching.get(id) === true;
      this.fetching.delete(id);
      if (this.stopped) return;
      if (this.list.some((e) => e.id === id)) {
        this.states.set(id, { icon: readIcon(icon), badge: readBadge(badge) });
        this.changed();
      }
      if (again) this.fetchAction(id);
    });
  }
}

export interface OpenPopup {
  extId: string;
  // The pop-up's surface over the tab, once the tab said which it is.
  surface: string | null;
}

// The extension pop-up of one tab: the engine draws an action's pop-up as a
// pop-up surface of the tab ("tab-popup-event"), so the surface that opens
// while a click waits for its answer, or once it answered "popup", is the
// extension's. One at a time: a click on another action closes the open one.
export class ActionPopup {
  private open: OpenPopup | null = null;
  private clicking: string | null = null;
  private stops: (() => void)[] = [];

  constructor(
    private bridge: ExtensionsBridge,
    readonly tabId: string,
    private changed: () => void,
  ) {}

  start(): () => void {
    this.stops.push(listen(this.bridge, 'tab-popup-event', ({ payload }) => this.surfaceEvent(payload)));
    this.stops.push(
      listen(this.bridge, 'extension-popup-closed-event', ({ payload }) => {
        const d = eventData(payload);
        if (!d || !this.open || (d.tabId !== '' && d.tabId !== this.tabId)) return;
        if (d.extId === this.open.extId || d.extId === 'none') this.forget();
      }),
    );
    return () => this.stop();
  }

  // Leaving the tab's view closes what it left open.
  stop() {
    this.stops.forEach((stop) => stop());
    this.stops = [];
    if (this.open || this.clicking) call(this.bridge, calls.closeAllPopups(this.tabId)).catch(() => {});
    this.open = null;
    this.clicking = null;
  }

  current(): OpenPopup | null {
    return this.open;
  }

  // Whether the surface is this tab's extension pop-up.
  owns(surface: string): boolean {
    return !!this.open && this.open.surface === surface;
  }

  // The action's click: the text of a refusal, or null.
  async click(extId: string, anchor: Anchor): Promise<string | null> {
    if (this.open) {
      const same = this.open.extId === extId;
      this.dismiss();
      // A second click on the open pop-up's button closes it, as in a toolbar.
      if (same) return null;
    }
    this.clicking = extId;
    let result: ExtensionActionResult | null = null;
    try {
      result = await call(this.bridge, calls.click(this.tabId, extId, anchor));
    } catch (e) {
      if (this.clicking === extId) this.clicking = null;
      return typeof e === 'string' ? e : 'The browser did not take the click.';
    }
    if (this.clicking !== extId) return null;
    this.clicking = null;
    if (result === 'popup') {
      if (!this.open || this.open.extId !== extId) this.open = { extId, surface: null };
      this.changed();
    } else if (this.open?.extId === extId) {
      // A surface that opened meanwhile was not the action's.
      this.forget();
    }
    return actionText(result);
  }

  // A key anywhere in the window: Escape closes the pop-up. True when it did
  // (the key then goes no further).
  key(key: string): boolean {
    return key === 'Escape' && this.dismiss();
  }
  // A press in the window, on the surface it names (or none), or on the
  // bar's own extensions menu: anywhere but on the pop-up or the menu closes it.
  press(surface: string | null, onMenu: boolean): boolean {
    if (onMenu || (surface !== null && this.owns(surface))) return false;
    return this.dismiss();
  }

  // Closes the open pop-up. True when one was open.
  dismiss(): boolean {
    const open = this.open;
    if (!open) return false;
    call(this.bridge, calls.closePopup(this.tabId, open.extId)).catch(() => {});
    this.forget();
    return true;
  }

  private forget() {
    this.open = null;
    this.changed();
  }

  private surfaceEvent(payload: unknown) {
    const p = payload as { status?: unknown; data?: { id?: unknown; popup?: unknown; open?: unknown } } | null;
    const d = p && p.status === 'ok' && p.data && typeof p.data === 'object' ? p.data : null;
    if (!d || d.id !== this.tabId || typeof d.popup !== 'string' || !d.popup.startsWith(this.tabId + '/popup/')) return;
    if (d.open === true) {
      if (this.clicking && !this.open) this.open = { extId: this.clicking, surface: d.popup };
      else if (this.open && this.open.surface === null) this.open = { ...this.open, surface: d.popup };
      else return;
      this.changed();
    } else if (this.open && this.open.surface === d.popup) {
      this.forget();
    }
  }
}

// The open bars' pop-ups by tab, for the tab's view to tell the extension's
// surface from the page's own.
const popupsByTab = new Map<string, ActionPopup>();
export function registerPopup(popup: ActionPopup): () => void {
  popupsByTab.set(popup.tabId, popup);
  return () => {
    if (popupsByTab.get(popup.tabId) === popup) popupsByTab.delete(popup.tabId);
  };
}
export function popupOfTab(tabId: string): ActionPopup | null {
  return popupsByTab.get(tabId) ?? null;
}
