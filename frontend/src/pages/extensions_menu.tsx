// The extensions menu of a web app's bar: a puzzle-piece button that lists
// the profile's extensions that are on, each with its action's icon, name
// and badge. A click runs the action for this tab (its pop-up opens over
// the page, under the button); a right click or "⋯" shows the action's own
// menu. The pop-up closes with Escape, a press outside it or a second click.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ExtensionInfo } from '../../../src/bindings/bindings';
import { errorText } from '../bridge';
import {
  actionMenu,
  ActionPopup,
  anchorOf,
  assetUrl,
  calls,
  ExtensionList,
  extensionName,
  inProfile,
  menuItemId,
  registerPopup,
} from '../lib/extensions';
import type { MenuItem } from '../lib/menus';
import { rectInTab } from '../lib/live';
import { bridge, useGone } from '../shared';
import { ErrorSlot } from './error_slot';
import { Menu, useMenu } from './menus';
import { sendCall } from '../lib/core';

const MENU_SHOWN_MAX = 100;
const SETTINGS = 'settings';
const NO_ITEMS: MenuItem = { id: 'no-items', label: 'This extension has no menu items', disabled: true };

export function ExtensionsMenu({ tabId, profileId }: { tabId: string; profileId: string }) {
  const [, redraw] = useState(0);
  const changed = () => redraw((n) => n + 1);
  const gone = useGone();
  const s = useRef<{ list: ExtensionList; popup: ActionPopup } | null>(null);
  if (s.current === null || s.current.list.tabId !== tabId) {
    s.current = { list: new ExtensionList(bridge, tabId, changed), popup: new ActionPopup(bridge, tabId, changed) };
  }
  const { list, popup } = s.current;
  const [open, setOpen] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const menu = useMenu();
  const menuOf = useRef<ExtensionInfo | null>(null);

  useLayoutEffect(() => {
    const stops = [list.start(), popup.start(), registerPopup(popup)];
    return () => stops.forEach((stop) => stop());
  }, [list, popup]);

  // The menu's list closes with Escape or a press elsewhere.
  useLayoutEffect(() => {
    if (!open) return undefined;
    const away = (e: PointerEvent) => {
      if (!wrap.current?.contains(e.target as Node) && !(e.target as Element | null)?.closest?.('.menu')) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !menu.at) {
        setOpen(false);
        button.current?.focus({ preventScroll: true });
      }
    };
    document.addEventListener('pointerdown', away, true);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', away, true);
      document.removeEventListener('keydown', key);
    };
  }, [open, !!menu.at]);

  // The open pop-up closes with Escape wherever the focus is (its own page
  // included), and with a press anywhere but on it or on this button.
  const shown = popup.current();
  useLayoutEffect(() => {
    if (!shown) return undefined;
    const key = (e: KeyboardEvent) => {
      if (!popup.key(e.key)) return;
      e.preventDefault();
      e.stopPropagation();
    };
    const away = (e: PointerEvent) => {
      const target = e.target as Element | null;
      const on = target?.closest?.('.live-popup-window')?.getAttribute('data-popup') ?? null;
      popup.press(on, !!wrap.current?.contains(target));
    };
    document.addEventListener('keydown', key, true);
    document.addEventListener('pointerdown', away, true);
    return () => {
      document.removeEventListener('keydown', key, true);
      document.removeEventListener('pointerdown', away, true);
    };
  }, [shown?.extId ?? null, shown?.surface ?? null]);

  const extensions = list
    .extensions()
    .filter((e) => e.enabled && inProfile(e, profileId))
    .slice(0, MENU_SHOWN_MAX);

  const run = (ext: ExtensionInfo) => {
    setFailure(null);
    setOpen(false);
    // The tab places the pop-up in its own pixels: the button's rectangle
    // there (above the page it lands on the page's top edge).
    const shown = (button.current as HTMLButtonElement).getBoundingClientRect();
    const at = anchorOf(rectInTab(tabId, shown) ?? shown);
    popup.click(ext.id, at).then((text) => {
      if (!gone.current) setFailure(text);
    });
  };
  const showMenu = (ext: ExtensionInfo, x: number, y: number) => {
    setFailure(null);
    menuOf.current = ext;
    sendCall(calls.menu(tabId, ext.id)).then(
      (items) => {
        if (gone.current || menuOf.current !== ext) return;
        const own = actionMenu(items);
        menu.openAt(x, y, extensionName(ext), [
          ...(own.length ? own : [NO_ITEMS]),
          { id: '-', label: '' },
          { id: SETTINGS, label: 'Manage extensions…' },
        ]);
      },
      (e) => {
        if (!gone.current) setFailure(errorText(e));
      },
    );
  };
  const choose = (id: string) => {
    const ext = menuOf.current;
    setOpen(false);
    if (id === SETTINGS) {
      window.location.hash = '#/settings/extensions';
      return;
    }
    const item = menuItemId(id);
    if (!ext || item === null) return;
    sendCall(calls.runMenu(tabId, ext.id, item)).then(
      (done) => {
        if (!gone.current) setFailure(done === true ? null : 'The extension did not run this item: it may have changed its menu.');
      },
      (e) => {
        if (!gone.current) setFailure(errorText(e));
      },
    );
  };

  return (
    <div class="extensions-bar" ref={wrap}>
      <button
        type="button"
        id="extensions-button"
        class="extensions-button"
        ref={button}
        aria-haspopup="true"
        aria-expanded={open}
        aria-label="Extensions"
        title={shown ? 'Extensions (a pop-up is open: Escape closes it)' : 'Extensions'}
        onClick={() => setOpen(!open)}
      >
        🧩
      </button>
      {open ? (
        <div class="extensions-menu" role="dialog" aria-label="Extensions of this profile">
          {!list.ready() ? (
            <p class="muted">Loading…</p>
          ) : list.error() ? (
            <ErrorSlot name="extensions-menu" text={list.error()} />
          ) : extensions.length === 0 ? (
            <p class="extensions-menu-empty">No extension is on in this profile.</p>
          ) : (
            <ul class="extensions-menu-list">
              {extensions.map((e) => (
                <ActionEntry
                  key={e.id}
                  ext={e}
                  list={list}
                  open={shown?.extId === e.id}
                  onRun={() => run(e)}
                  onMenu={(x, y) => showMenu(e, x, y)}
                />
              ))}
            </ul>
          )}
          <p class="extensions-menu-foot">
            <a href="#/settings/extensions" onClick={() => setOpen(false)}>
              Manage extensions
            </a>
          </p>
        </div>
      ) : null}
      <ErrorSlot name="extension-action" text={failure} />
      {menu.at ? <Menu at={menu.at} onChoose={choose} onClose={menu.close} /> : null}
    </div>
  );
}

function ActionEntry({
  ext,
  list,
  open,
  onRun,
  onMenu,
}: {
  ext: ExtensionInfo;
  list: ExtensionList;
  open: boolean;
  onRun: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const { icon, badge } = list.state(ext.id);
  const name = extensionName(ext);
  const src = icon ?? (ext.iconPath ? assetUrl(ext.iconPath) : null);
  return (
    <li class="extension-entry" data-ext={ext.id}>
      <button
        type="button"
        class="extension-run"
        aria-pressed={open}
        title={badge ? name + ' (' + badge.text + ')' : name}
        onClick={onRun}
        onContextMenu={(e) => {
          e.preventDefault();
          e.stopPropagation();
          onMenu(e.clientX, e.clientY);
        }}
      >
        {src ? (
          <img class="extension-icon" src={src} alt="" width={16} height={16} />
        ) : (
          <span class="extension-icon" aria-hidden="true">
            🧩
          </span>
        )}
        <span class="extension-entry-name">{name}</span>
        {badge ? (
          <span class="extension-badge" style={{ color: badge.textColor, background: badge.backgroundColor }}>
            {badge.text}
          </span>
        ) : null}
      </button>
      <button
        type="button"
        class="extension-more"
        aria-label={'More for ' + name}
        title={'More for ' + name}
        onClick={(e) => {
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          onMenu(r.left, r.bottom);
        }}
      >
        ⋯
      </button>
    </li>
  );
}
