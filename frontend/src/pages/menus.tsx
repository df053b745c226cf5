// The front end's own context menu: a list of items at the pointer, chosen
// by click or by the arrow keys and Enter, closed by Escape, a press
// elsewhere or the choice. The focus goes back where it was, unless the
// choice moved it on.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { menuPlace, nextItem, type MenuItem } from '../lib/menus';

export interface MenuAt {
  x: number;
  y: number;
  items: MenuItem[];
  label: string;
}

export function useMenu() {
  const [at, setAt] = useState<MenuAt | null>(null);
  const open = (e: MouseEvent, label: string, items: MenuItem[]) => {
    e.preventDefault();
    e.stopPropagation();
    setAt({ x: e.clientX, y: e.clientY, items, label });
  };
  // Opened from a button: under it.
  const openBelow = (e: MouseEvent, label: string, items: MenuItem[]) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    e.preventDefault();
    setAt({ x: r.left, y: r.bottom, items, label });
  };
  // Opened later, at a point the caller kept (the page's own menu, once the
  // engine has said what it holds).
  const openAt = (x: number, y: number, label: string, items: MenuItem[]) => setAt({ x, y, items, label });
  return { at, open, openBelow, openAt, close: () => setAt(null) };
}

export function Menu({ at, onChoose, onClose }: { at: MenuAt; onChoose: (id: string) => void; onClose: () => void }) {
  const node = useRef<HTMLUListElement>(null);
  const [place, setPlace] = useState({ left: at.x, top: at.y });
  const [current, setCurrent] = useState(() => nextItem(at.items, -1, 1));
  const before = useRef<Element | null>(null);

  useLayoutEffect(() => {
    before.current = document.activeElement;
    const list = node.current as HTMLUListElement;
    const r = list.getBoundingClientRect();
    setPlace(menuPlace(at.x, at.y, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }));
    list.focus({ preventScroll: true });
    const away = (e: PointerEvent) => {
      if (!list.contains(e.target as Node)) onClose();
    };
    const blur = () => onClose();
    document.addEventListener('pointerdown', away, true);
    window.addEventListener('blur', blur);
    window.addEventListener('resize', blur);
    return () => {
      document.removeEventListener('pointerdown', away, true);
      window.removeEventListener('blur', blur);
      window.removeEventListener('resize', blur);
      // Back where it was, unless the choice moved it on.
      const now = document.activeElement;
      if (!now || now === document.body || list.contains(now)) (before.current as HTMLElement | null)?.focus?.({ preventScroll: true });
    };
  }, [at]);

  const choose = (item: MenuItem) => {
    if (item.disabled || item.id === '-') return;
    onClose();
    onChoose(item.id);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') onClose();
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') setCurrent((c) => nextItem(at.items, c, e.key === 'ArrowDown' ? 1 : -1));
    else if ((e.key === 'Enter' || e.key === ' ') && current >= 0) choose(at.items[current]);
    else if (e.key !== 'Tab') return;
    else onClose();
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <ul
      class="menu"
      role="menu"
      aria-label={at.label}
      tabIndex={-1}
      ref={node}
      style={{ left: place.left + 'px', top: place.top + 'px' }}
      onKeyDown={onKey}
      onContextMenu={(e) => e.preventDefault()}
      aria-activedescendant={current >= 0 ? 'menu-item-' + at.items[current].id : undefined}
    >
      {at.items.map((item, i) =>
        item.id === '-' ? (
          <li key={'sep' + i} role="separator" class="menu-separator" />
        ) : (
          <li
            key={item.id}
            id={'menu-item-' + item.id}
            role="menuitem"
            data-item={item.id}
            aria-disabled={item.disabled ? 'true' : undefined}
            class={i === current ? 'menu-item current' : 'menu-item'}
            onPointerEnter={() => {
              if (!item.disabled) setCurrent(i);
            }}
            onClick={() => choose(item)}
          >
            {item.label}
          </li>
        ),
      )}
    </ul>
  );
}
