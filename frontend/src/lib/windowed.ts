// A long list drawn in part: the rows in view and a few either side, plus
// any row that must stay (the focused one, one being edited), with gaps of
// the left-out rows' height between them so the scroll bar stays true.
// Heights are what was measured of a row, else the mean of the measured ones.

export type Slice = { row: number } | { gap: number };

// The row heights, by key, as last measured.
export class RowHeights {
  private readonly known = new Map<string, number>();
  private sum = 0;

  constructor(private readonly fallback: number) {}

  // The height to assume for a row never measured.
  estimate(): number {
    return this.known.size > 0 ? this.sum / this.known.size : this.fallback;
  }

  size(): number {
    return this.known.size;
  }

  get(key: string): number {
    return this.known.get(key) ?? this.estimate();
  }

  // Whether the height differs from what was known (by half a pixel or more).
  set(key: string, height: number): boolean {
    if (!Number.isFinite(height) || height < 0) return false;
    const old = this.known.get(key);
    if (old !== undefined && Math.abs(old - height) < 0.5) return false;
    this.sum += height - (old ?? 0);
    this.known.set(key, height);
    return true;
  }

  // Forgets the rows no longer in the list.
  keepOnly(keys: Iterable<string>) {
    const keep = new Set(keys);
    for (const [key, height] of this.known) {
      if (keep.has(key)) continue;
      this.known.delete(key);
      this.sum -= height;
    }
  }
}

// tops[i] is row i's top from the list's own top; tops[n] the list's height.
export function rowTops(heights: number[]): Float64Array {
  const tops = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i += 1) tops[i + 1] = tops[i] + heights[i];
  return tops;
}

// The row under the offset `y` (clamped to the list).
export function rowAt(tops: Float64Array, y: number): number {
  const n = tops.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The rows [start, end) that meet the view (top and height from the list's
// own top), widened by `overscan` rows either side.
export function visibleRange(tops: Float64Array, viewTop: number, viewHeight: number, overscan: number): [number, number] {
  const n = tops.length - 1;
  if (n <= 0) return [0, 0];
  const first = rowAt(tops, Math.max(0, viewTop));
  const last = rowAt(tops, Math.max(0, viewTop + Math.max(0, viewHeight) - 0.5));
  return [Math.max(0, first - overscan), Math.min(n, last + 1 + overscan)];
}

// The list as drawn: the range's rows and the kept ones in order, each run
// of left-out rows as one gap of their height.
export function slices(tops: Float64Array, range: [number, number], kept: number[]): Slice[] {
  const n = tops.length - 1;
  const rows = new Set<number>();
  for (let i = Math.max(0, range[0]); i < Math.min(n, range[1]); i += 1) rows.add(i);
  for (const i of kept) if (Number.isInteger(i) && i >= 0 && i < n) rows.add(i);
  const out: Slice[] = [];
  let at = 0;
  for (const i of [...rows].sort((a, b) => a - b)) {
    if (i > at) out.push({ gap: tops[i] - tops[at] });
    out.push({ row: i });
    at = i + 1;
  }
  if (at < n) out.push({ gap: tops[n] - tops[at] });
  return out;
}
