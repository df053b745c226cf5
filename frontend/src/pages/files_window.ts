// Which rows of a long listing are drawn: those in the scrolled view and a
// few either side, the rest stood in for by empty space of their height, so
// a folder of 20,000 entries costs what one screenful does.

export interface RowWindow {
  // Rows [start, end) are drawn.
  start: number;
  end: number;
  // The space in pixels above and below the drawn rows.
  before: number;
  after: number;
}

const whole = (n: number) => (Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);

// The rows to draw for `count` rows of `rowHeight` pixels, the view
// `viewHeight` tall and scrolled by `scrollTop`, with `spare` more rows on
// each side.
export function rowWindow(count: number, rowHeight: number, scrollTop: number, viewHeight: number, spare: number): RowWindow {
  const n = whole(count);
  if (n === 0 || !(rowHeight > 0) || !Number.isFinite(rowHeight)) return { start: 0, end: n, before: 0, after: 0 };
  const top = Math.min(whole(scrollTop), n * rowHeight);
  const first = Math.floor(top / rowHeight);
  const shown = Math.ceil(whole(viewHeight) / rowHeight) + 1;
  const start = Math.max(0, first - whole(spare));
  const end = Math.min(n, first + shown + whole(spare));
  return { start: Math.min(start, end), end, before: Math.min(start, end) * rowHeight, after: (n - end) * rowHeight };
}

// The part of `win` drawn when only the first `have` rows are in hand (a
// large folder whose other names are still coming): rows [start, end), the
// rest of the window and the listing below stood in for by `after` pixels,
// so the listing keeps its whole height.
export function rowsInHand(win: RowWindow, have: number, count: number, rowHeight: number): { end: number; after: number } {
  const end = Math.max(win.start, Math.min(win.end, whole(have)));
  return { end, after: Math.max(0, whole(count) - end) * rowHeight };
}

// Where the view must scroll so row `index` is wholly in it, moving as
// little as it can: the same `scrollTop` when it already is.
export function scrollToShow(index: number, rowHeight: number, scrollTop: number, viewHeight: number): number {
  const top = whole(index) * rowHeight;
  const bottom = top + rowHeight;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewHeight) return Math.max(0, bottom - viewHeight);
  return scrollTop;
}

// The row a key moves to from `at` among `count` rows, `page` rows to a
// page; null for a key that does not move.
export function rowAfterKey(key: string, at: number, count: number, page: number): number | null {
  if (count <= 0) return null;
  const step = Math.max(1, whole(page));
  const moved: Record<string, number> = {
    ArrowDown: at + 1,
    ArrowUp: at - 1,
    PageDown: at + step,
    PageUp: at - step,
    Home: 0,
    End: count - 1,
  };
  if (!(key in moved)) return null;
  return Math.min(count - 1, Math.max(0, moved[key]));
}
