// The items of the front end's own menus: a page's (its live surface), a
// canvas card's, and a split screen's, from what the card or tab is now;
// where a menu opens inside the window; a tab's sound from its events; and
// the rename a card takes.

export interface MenuItem {
  id: string;
  label: string;
  disabled?: boolean;
  // The action asks for a confirmation first.
  confirm?: boolean;
}
export const SEPARATOR: MenuItem = { id: '-', label: '' };

export interface PageState {
  canBack: boolean;
  canForward: boolean;
  loading: boolean;
  // The link under the pointer when the menu opened.
  link: string | null;
  sound: TabSound;
}

export function pageMenu(s: PageState): MenuItem[] {
  return [
    { id: 'back', label: 'Back', disabled: !s.canBack },
    { id: 'forward', label: 'Forward', disabled: !s.canForward },
    s.loading ? { id: 'stop', label: 'Stop loading' } : { id: 'reload', label: 'Reload' },
    SEPARATOR,
    ...(s.link !== null ? [{ id: 'copy-link', label: 'Copy link address' }] : []),
    { id: 'copy-address', label: 'Copy page address' },
    SEPARATOR,
    { id: 'mute', label: s.sound.muted ? 'Unmute tab' : 'Mute tab' },
  ];
}

export type CardKind = 'app' | 'note' | 'file' | 'split';

// A card's menu: what opens it, renames, copies and removes it. Only web
// apps and files carry a name of their own; files are not on the canvas
// clipboard, and are shown in their folder (a link's where it leads).
export function cardMenu(kind: CardKind, sound?: TabSound): MenuItem[] {
  switch (kind) {
    case 'app':
      return [
        { id: 'open', label: 'Open' },
        { id: 'rename', label: 'Rename…' },
        { id: 'copy', label: 'Copy' },
        ...(sound ? [{ id: 'mute', label: sound.muted ? 'Unmute tab' : 'Mute tab' }] : []),
        SEPARATOR,
        { id: 'remove', label: 'Remove from canvas', confirm: true },
      ];
    case 'note':
      return [
        { id: 'open', label: 'Edit' },
        { id: 'copy', label: 'Copy' },
        SEPARATOR,
        { id: 'remove', label: 'Remove from canvas', confirm: true },
      ];
    case 'file':
      return [
        { id: 'open', label: 'Open' },
        { id: 'reveal', label: 'Show in folder' },
        { id: 'rename', label: 'Rename…' },
        SEPARATOR,
        { id: 'remove', label: 'Remove from canvas', confirm: true },
      ];
    case 'split':
      return splitMenu('the left web app', 'the right web app');
  }
}

// A split screen's card: its two web apps side by side in the split's own
// view or each alone in its own, or apart again as two cards.
export function splitMenu(left: string, right: string): MenuItem[] {
  return [
    { id: 'open', label: 'Open side by side' },
    { id: 'open-left', label: `Open ${shortName(left)} (left)` },
    { id: 'open-right', label: `Open ${shortName(right)} (right)` },
    SEPARATOR,
    { id: 'undo', label: 'Undo split', confirm: true },
  ];
}

// How the split's view shares the window between its two web apps.
export type SplitLayout = 'split' | 'left' | 'right';

// The split view's menu: the layouts other than the one shown, and undoing
// the split.
export function splitViewMenu(layout: SplitLayout, left: string, right: string): MenuItem[] {
  return [
    { id: 'split', label: 'Side by side', disabled: layout === 'split' },
    { id: 'left', label: `${shortName(left)} alone`, disabled: layout === 'left' },
    { id: 'right', label: `${shortName(right)} alone`, disabled: layout === 'right' },
    SEPARATOR,
    { id: 'undo', label: 'Undo split', confirm: true },
  ];
}

const shortName = (n: string) => (Array.from(n).length > 40 ? Array.from(n).slice(0, 39).join('') + '…' : n);

// Where a menu of `size` opened at a point stands: inside the window, moved
// left or up when it would not fit.
export function menuPlace(x: number, y: number, size: { width: number; height: number }, view: { width: number; height: number }) {
  const at = (p: number, len: number, room: number) => Math.max(0, Math.min(Number.isFinite(p) ? p : 0, room - len));
  return { left: Math.round(at(x, size.width, view.width)), top: Math.round(at(y, size.height, view.height)) };
}

// The next item that can be chosen from `from` going by `step` (arrow keys),
// around the ends; -1 when none can.
export function nextItem(items: MenuItem[], from: number, step: 1 | -1): number {
  for (let i = 1; i <= items.length; i += 1) {
    const at = (from + step * i + items.length * 2) % items.length;
    if (items[at].id !== '-' && !items[at].disabled) return at;
  }
  return -1;
}

// A tab's sound: whether it plays and whether it is muted.
export interface TabSound {
  playing: boolean;
  muted: boolean;
}
export const SILENT: TabSound = { playing: false, muted: false };

// The sound of `tabId` after one "browser-audio-state" payload (the same
// state for another tab's or a malformed one).
export function nextSound(old: TabSound, payload: unknown, tabId: string): TabSound {
  const p = payload as { status?: unknown; data?: { id?: unknown; is_started?: unknown; is_muted?: unknown } } | null;
  if (!p || p.status !== 'ok' || !p.data || p.data.id !== tabId) return old;
  if (typeof p.data.is_started !== 'boolean' || typeof p.data.is_muted !== 'boolean') return old;
  return { playing: p.data.is_started, muted: p.data.is_muted };
}

// The tab's sound button: shown while it plays or is muted.
export function soundButton(s: TabSound): { label: string; icon: string } | null {
  if (s.muted) return { label: 'Unmute tab', icon: '🔇' };
  if (s.playing) return { label: 'Mute tab', icon: '🔊' };
  return null;
}

// A card's name is at most as long as the core keeps a file's.
export const NAME_MAX = 255;
export const NAME_EMPTY = 'A name cannot be empty.';
export const NAME_TOO_LONG = `A name is at most ${NAME_MAX} characters.`;
export const NAME_CONTROLS = 'A name cannot hold control characters.';

// The name a rename gives, or why it gives none.
export function readName(raw: string): { ok: true; name: string } | { ok: false; text: string } {
  const name = raw.trim();
  if (name === '') return { ok: false, text: NAME_EMPTY };
  if (Array.from(name).length > NAME_MAX) return { ok: false, text: NAME_TOO_LONG };
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return { ok: false, text: NAME_CONTROLS };
  return { ok: true, name };
}
