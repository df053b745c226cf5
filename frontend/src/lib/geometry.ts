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

function stageOf(stage: StageRow | null | undefined) {
  const s = stage || {};
  const scale = finite(s.scale, 1);
  return { x: finite(s.relative_x, 0), y: finite(s.relative_y, 0), scale: scale > 0 ? scale : 1 };
}

// The box of a row of kind "app", "note" or "file" in CSS pixels.
export function boxOf(geometry: Geometry, kind: BoxKind, row: PlacedRow, canvas: Size, stage?: StageRow | null): Box {
  const model = geometry[kind];
  const st = stageOf(stage);
  const scale = Math.max(finite(row.scale, 1), 0);
  return {
    left: (finite(row.position_x, 0) - st.x) * st.scale * canvas.width,
    top: (finite(row.position_y, 0) - st.y) * st.scale * canvas.height,
    width: model.x * scale * st.scale * canvas.width,
    height: model.y * scale * st.scale * canvas.height,
  };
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
  const distance = (b: Box) => (near ? Math.hypot(b.left + b.width / 2 - near.left - near.width / 2, b.top + b.height / 2 - near.top - near.height / 2) : 0);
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
