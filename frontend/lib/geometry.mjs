// Canvas geometry: where an object's box stands on a canvas of a given size.
// Positions are fractions of the canvas; a box's size is its kind's model size
// (a fraction of the reference viewport, per axis) times the object's scale.
// The stage, when the context has one, shifts the view by its relative
// offset (a fraction of the canvas) and zooms it by its scale.

export function readGeometry(document) {
  const canvas = document && document.canvas;
  const ref = canvas && canvas.referenceViewport;
  const objects = canvas && canvas.objects;
  if (!ref || !objects || !(ref.width > 0) || !(ref.height > 0)) {
    throw new Error('the canvas geometry document has no reference viewport');
  }
  const size = (kind) => {
    const s = objects[kind];
    if (!s || !Number.isFinite(s.width) || !Number.isFinite(s.height)) {
      throw new Error('the canvas geometry document has no size for ' + kind);
    }
    return { x: s.width / ref.width, y: s.height / ref.height };
  };
  return {
    app: size('app'),
    note: size('note'),
    file: size('file'),
    gap: { x: canvas.gap / ref.width, y: canvas.gap / ref.height },
  };
}

const NO_STAGE = { relative_x: 0, relative_y: 0, scale: 1 };

function finite(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function stageOf(stage) {
  const s = stage || NO_STAGE;
  const scale = finite(s.scale, 1);
  return { x: finite(s.relative_x, 0), y: finite(s.relative_y, 0), scale: scale > 0 ? scale : 1 };
}

// The box of a row of kind "app", "note" or "file" in CSS pixels.
export function boxOf(geometry, kind, row, canvas, stage) {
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
export function positionOf(left, top, canvas, stage) {
  const st = stageOf(stage);
  return {
    positionX: left / (st.scale * canvas.width) + st.x,
    positionY: top / (st.scale * canvas.height) + st.y,
  };
}
