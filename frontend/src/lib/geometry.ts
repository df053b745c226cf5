// Canvas geometry: where an object's box stands on a canvas of a given size.
// Positions are fractions of the canvas; a box's size is its kind's model size
// (a fraction of the reference viewport, per axis) times the object's scale.
// The stage, when the context has one, shifts the view by its relative
// offset (a fraction of the canvas) and zooms it by its scale.

export interface Fraction {
  x: number;
  y: number;
}

export interface Geometry {
  app: Fraction;
  note: Fraction;
  file: Fraction;
  gap: Fraction;
}

export type BoxKind = 'app' | 'note' | 'file';

export interface Size {
  width: number;
  height: number;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

interface GeometryDocument {
  canvas?: {
    referenceViewport?: { width?: number; height?: number };
    objects?: Record<string, { width?: number; height?: number } | undefined>;
    gap?: number;
  };
}

export function readGeometry(document: unknown): Geometry {
  const canvas = (document as GeometryDocument | null)?.canvas;
  const ref = canvas && canvas.referenceViewport;
  const objects = canvas && canvas.objects;
  if (!ref || !objects || !((ref.width ?? 0) > 0) || !((ref.height ?? 0) > 0)) {
    throw new Error('the canvas geometry document has no reference viewport');
  }
  const w = ref.width as number;
  const h = ref.height as number;
  const size = (kind: string): Fraction => {
    const s = objects[kind];
    if (!s || !Number.isFinite(s.width) || !Number.isFinite(s.height)) {
      throw new Error('the canvas geometry document has no size for ' + kind);
    }
    return { x: (s.width as number) / w, y: (s.height as number) / h };
  };
  const gap = canvas.gap ?? NaN;
  return { app: size('app'), note: size('note'), file: size('file'), gap: { x: gap / w, y: gap / h } };
}

// A stage row (relative_x, relative_y, scale) and a placed row (position_x,
// position_y, scale) as the pools deliver them: any field may be missing.
export type StageRow = Record<string, unknown>;
export type PlacedRow = Record<string, unknown>;

function finite(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

// Stored rows may hold any number (a card at 1e300): positions and scales
// are held within these, so every sum and product of the layout stays
// finite and a far card stays far without overflowing to Infinity.
export const POSITION_LIMIT = 1e6;
const SCALE_LIMIT = 1e3;
const clampTo = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const positionIn = (value: unknown) => clampTo(finite(value, 0), -POSITION_LIMIT, POSITION_LIMIT);
const scaleIn = (value: unknown) => clampTo(finite(value, 1), 0, SCALE_LIMIT);

function stageOf(stage: StageRow | null | undefined) {
  const s = stage || {};
  const scale = finite(s.scale, 1);
  return { x: positionIn(s.relative_x), y: positionIn(s.relative_y), scale: scale > 0 ? clampTo(scale, 1 / SCALE_LIMIT, SCALE_LIMIT) : 1 };
}

// Where the canvas's point (x, y), in fractions, stands in CSS pixels.
export function pointOf(x: unknown, y: unknown, canvas: Size, stage?: StageRow | null) {
  const st = stageOf(stage);
  return { x: (positionIn(x) - st.x) * st.scale * canvas.width, y: (positionIn(y) - st.y) * st.scale * canvas.height };
}

// The box of a row of kind "app", "note" or "file" in CSS pixels.
export function boxOf(geometry: Geometry, kind: BoxKind, row: PlacedRow, canvas: Size, stage?: StageRow | null): Box {
  const model = geometry[kind];
  const st = stageOf(stage);
  const scale = scaleIn(row.scale);
  const at = pointOf(row.position_x, row.position_y, canvas, stage);
  return {
    left: at.x,
    top: at.y,
    width: model.x * scale * st.scale * canvas.width,
    height: model.y * scale * st.scale * canvas.height,
  };
}

// The part of the canvas a view shows, in canvas fractions, grown on each
// side by `margin` of the view's own width and height: what is drawn, so a
// pan shows cards already there and a card mounts only on entering it.
export interface Region {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function shownRegion(stage: StageRow | null | undefined, margin: number): Region {
  const st = stageOf(stage);
  // The view is the canvas itself at scale 1: one fraction across, one down.
  const span = 1 / st.scale;
  return { left: st.x - margin * span, top: st.y - margin * span, right: st.x + (1 + margin) * span, bottom: st.y + (1 + margin) * span };
}

// Whether a row's box of `kind` reaches into the region.
export function reaches(geometry: Geometry, kind: BoxKind, row: PlacedRow, region: Region): boolean {
  const x = positionIn(row.position_x);
  const y = positionIn(row.position_y);
  const scale = scaleIn(row.scale);
  return x < region.right && x + geometry[kind].x * scale > region.left && y < region.bottom && y + geometry[kind].y * scale > region.top;
}

// The stored position of a box whose top-left corner is at (left, top).
export function positionOf(left: number, top: number, canvas: Size, stage?: StageRow | null) {
  const st = stageOf(stage);
  return {
    positionX: left / (st.scale * canvas.width) + st.x,
    positionY: top / (st.scale * canvas.height) + st.y,
  };
}

const overlaps = (a: Box, b: Box, gap: number) =>
  a.left < b.left + b.width + gap && b.left < a.left + a.width + gap && a.top < b.top + b.height + gap && b.top < a.top + a.height + gap;

// The first place in view, row by row from the top left, where a new box of
// `kind` at `scale` keeps the gap to every box already there (or, given
// `near`, the free place whose middle is nearest to that box's); null when
// the view has no such place.
export function freeSpot(geometry: Geometry, kind: BoxKind, taken: Box[], canvas: Size, stage?: StageRow | null, scale = 1, near?: Box) {
  const size = boxOf(geometry, kind, { position_x: 0, position_y: 0, scale }, canvas, stage);
  const gap = geometry.gap.x * canvas.width;
  const step = Math.max(8, Math.round(gap * 2));
  const distance = (b: Box) =>
    near ? Math.hypot(b.left + b.width / 2 - near.left - near.width / 2, b.top + b.height / 2 - near.top - near.height / 2) : 0;
  let best: Box | null = null;
  for (let top = gap; top + size.height <= canvas.height; top += step) {
    for (let left = gap; left + size.width <= canvas.width; left += step) {
      const box = { left, top, width: size.width, height: size.height };
      if (taken.some((t) => overlaps(box, t, gap))) continue;
      if (!near) return positionOf(left, top, canvas, stage);
      if (!best || distance(box) < distance(best)) best = box;
    }
  }
  return best ? positionOf(best.left, best.top, canvas, stage) : null;
}

// A new web app is drawn the size of a small browser window at the view's
// zoom (the model card shows a page's corner only), never smaller than the
// model card, and never wider or taller than the view it is made in.
export const NEW_APP_WINDOW: Size = { width: 800, height: 600 };

export function newAppScale(geometry: Geometry, canvas: Size, zoom = 1): number {
  const z = Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
  const model = { width: geometry.app.x * canvas.width, height: geometry.app.y * canvas.height };
  if (!(model.width > 0) || !(model.height > 0)) return 1;
  const gap = { x: geometry.gap.x * canvas.width, y: geometry.gap.y * canvas.height };
  const scale = Math.min(
    NEW_APP_WINDOW.width / model.width,
    NEW_APP_WINDOW.height / model.height,
    (canvas.width - 2 * gap.x) / (model.width * z),
    (canvas.height - 2 * gap.y) / (model.height * z),
  );
  return Math.max(1, Math.round(scale * 1000) / 1000);
}

export interface Placement {
  positionX: number;
  positionY: number;
  // Whether the box lies wholly in the view shown.
  inView: boolean;
}

// How many boxes a placement looks at: a canvas holds fewer (its pools are
// bounded), and past this the search would cost more than a frame.
const PLACE_TAKEN_MAX = 5000;

// The boxes by the cells of a grid they cover, so that a test of one place
// looks only at the boxes around it; a box over very many cells is looked
// at always.
class BoxIndex {
  private cells = new Map<string, Box[]>();
  private large: Box[] = [];

  constructor(
    boxes: Box[],
    private readonly w: number,
    private readonly h: number,
  ) {
    for (const b of boxes) {
      const r = this.range(b, 0);
      if ((r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1) > 64) {
        this.large.push(b);
        continue;
      }
      for (let x = r.x0; x <= r.x1; x++) {
        for (let y = r.y0; y <= r.y1; y++) {
          const key = x + ',' + y;
          const list = this.cells.get(key);
          if (list) list.push(b);
          else this.cells.set(key, [b]);
        }
      }
    }
  }

  private range(b: Box, pad: number) {
    return {
      x0: Math.floor((b.left - pad) / this.w),
      x1: Math.floor((b.left + b.width + pad) / this.w),
      y0: Math.floor((b.top - pad) / this.h),
      y1: Math.floor((b.top + b.height + pad) / this.h),
    };
  }

  // The boxes that may come within `pad` of `b`.
  near(b: Box, pad: number): Box[] {
    const r = this.range(b, pad);
    const found = new Set<Box>(this.large);
    for (let x = r.x0; x <= r.x1; x++) for (let y = r.y0; y <= r.y1; y++) for (const t of this.cells.get(x + ',' + y) ?? []) found.add(t);
    return Array.from(found);
  }
}

// Where a new box of `kind` at `scale` goes: the free place in view (nearest
// to `near` when given), else the free place anywhere on the canvas whose
// middle is nearest to `near` or to the middle of the view: beside one of
// the boxes, where the view moves to show it. There is always such a place.
export function placeBox(
  geometry: Geometry,
  kind: BoxKind,
  taken: Box[],
  canvas: Size,
  stage?: StageRow | null,
  scale = 1,
  near?: Box,
): Placement {
  const boxes = taken.length > PLACE_TAKEN_MAX ? taken.slice(0, PLACE_TAKEN_MAX) : taken;
  const gap = geometry.gap.x * canvas.width;
  // Only the boxes that reach into the view can stand in the way there.
  const view = { left: 0, top: 0, width: canvas.width, height: canvas.height };
  const shown = freeSpot(
    geometry,
    kind,
    boxes.filter((b) => overlaps(b, view, gap)),
    canvas,
    stage,
    scale,
    near,
  );
  if (shown) return { ...shown, inView: true };
  const size = boxOf(geometry, kind, { position_x: 0, position_y: 0, scale }, canvas, stage);
  const index = new BoxIndex(boxes, size.width + gap, size.height + gap);
  const middle = near ? { x: near.left + near.width / 2, y: near.top + near.height / 2 } : { x: canvas.width / 2, y: canvas.height / 2 };
  const candidates: Box[] = [];
  for (const b of boxes) {
    const at = (left: number, top: number) => candidates.push({ left, top, width: size.width, height: size.height });
    at(b.left + b.width + gap, b.top);
    at(b.left, b.top + b.height + gap);
    at(b.left - size.width - gap, b.top);
    at(b.left, b.top - size.height - gap);
  }
  const distance = (b: Box) => Math.hypot(b.left + b.width / 2 - middle.x, b.top + b.height / 2 - middle.y);
  const order = candidates.map((b) => ({ b, d: distance(b) })).sort((p, q) => p.d - q.d);
  for (const { b } of order) {
    if (index.near(b, gap).some((t) => overlaps(b, t, gap * 0.999))) continue;
    const inView = b.left >= 0 && b.top >= 0 && b.left + b.width <= canvas.width && b.top + b.height <= canvas.height;
    return { ...positionOf(b.left, b.top, canvas, stage), inView };
  }
  // Nothing to stand beside (or a box larger than the view): the view's corner.
  return { ...positionOf(gap, gap, canvas, stage), inView: size.width + 2 * gap <= canvas.width && size.height + 2 * gap <= canvas.height };
}

// The view that shows a box placed at (positionX, positionY) out of view:
// the same zoom, the box in the middle where it fits, else at the top left.
export function viewShowing(
  geometry: Geometry,
  kind: BoxKind,
  at: { positionX: number; positionY: number },
  scale: number,
  stage?: StageRow | null,
) {
  const st = stageOf(stage);
  const w = geometry[kind].x * scale;
  const h = geometry[kind].y * scale;
  const viewW = 1 / st.scale;
  const viewH = 1 / st.scale;
  const gapX = geometry.gap.x / st.scale;
  const gapY = geometry.gap.y / st.scale;
  return {
    relative_x: w + 2 * gapX <= viewW ? at.positionX + w / 2 - viewW / 2 : at.positionX - gapX,
    relative_y: h + 2 * gapY <= viewH ? at.positionY + h / 2 - viewH / 2 : at.positionY - gapY,
    scale: st.scale,
  };
}

// The view that shows every placed box with a gap around them: centred on
// them, at 100% when they fit, else zoomed out as far as they need but not
// past `minScale`. The canvas's start at 100% when there is none.
export function viewOfAll(geometry: Geometry, items: { kind: BoxKind; row: PlacedRow }[], minScale: number) {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const { kind, row } of items) {
    const x = positionIn(row.position_x);
    const y = positionIn(row.position_y);
    const scale = scaleIn(row.scale);
    left = Math.min(left, x);
    top = Math.min(top, y);
    right = Math.max(right, x + geometry[kind].x * scale);
    bottom = Math.max(bottom, y + geometry[kind].y * scale);
  }
  if (!(left <= right && top <= bottom)) return { relative_x: 0, relative_y: 0, scale: 1 };
  const width = right - left + 2 * geometry.gap.x;
  const height = bottom - top + 2 * geometry.gap.y;
  const scale = clampTo(Math.min(1 / width, 1 / height), minScale, 1);
  return { relative_x: (left + right) / 2 - 0.5 / scale, relative_y: (top + bottom) / 2 - 0.5 / scale, scale };
}
