// A context's canvas: its apps, notes and files as boxes where the geometry
// puts them. Notes and apps move by dragging (one rect update on drop);
// notes are edited in place, their writes debounced and flushed on blur and
// before the application exits. Picked cards are cut, copied, grouped,
// ungrouped and split; a picked split is undone. A card's context menu opens,
// renames, copies or removes it. Only the cards in or near the view are in
// the page, on one layer that a pan moves without drawing them again.
import { Component, h, type FunctionComponent } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, type Near, type Pool, type Row } from '../bridge';
import { mutations, pools, type PoolName } from '../commands';
import { db, sendCall } from '../lib/core';
import {
  boxOf,
  placeBox,
  pointOf,
  positionOf,
  reaches,
  shownRegion,
  viewOfAll,
  viewShowing,
  type Box,
  type BoxKind,
  type Region,
  type Size,
} from '../lib/geometry';
import { afterNextFrame } from '../lib/frame_batch';
import { readWebAddress } from '../lib/urlbar';
import { hostOf } from '../lib/app_names';
import { pendingWrites, type PendingWrites } from '../lib/debounce';
import { type Pick, type PickKind } from '../lib/canvas_clipboard';
import { contextRow, contextTitle, geometry, newId, onFlush, useFrameRedraw, useGone, usePool } from '../shared';
import { useCanvasClipboard } from './canvas_clipboard';
import { FilePicker } from './canvas_files';
import { askPlaces, FilePlace, FilePreviewLink } from './preview_link';
import { ErrorSlot } from './error_slot';
import { LiveTab, surfacesMoved, useReleasedTabs } from './live_tab';
import { useCardMenu } from './menus_canvas';
import { canvasSize, createWebApp, placeApp, placingRows, useNewTabs } from './new_tabs';
import { CARD_COST, FirstCards, mountBatches, POOLS_WAIT_MS, takeCards, type CardKind } from '../lib/mount_batch';
import { usedApp, useTitleNames } from './app_use';

const NOTE_DELAY_MS = 400;
const NOTE_MAX = 100000;
const URL_MAX = 8192;
const GROUP_COLORS = ['#4E9A6A', '#D9822B', '#9B6BB3', '#4A9FA5', '#C0504D', '#6C8EBF'];

// Where a dragged box stands until the row it was dropped for comes back.
interface Held {
  left: number;
  top: number;
  width?: number;
  height?: number;
  from: [unknown, unknown, unknown];
}

// What a view of the canvas may be zoomed to, and a card resized to.
const ZOOM_STEP = 1.25;
const ZOOM_MIN = 0.25;
const ZOOM_MAX = 4;
const CARD_SCALE_MIN = 0.25;
const CARD_SCALE_MAX = 4;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
// Cards are drawn in the view and this share of the view's size past each
// side, so a pan finds its neighbours drawn; the rest are not in the page.
const DRAW_MARGIN = 0.25;
// The layer the cards stand on is laid out again from the view past this
// many pixels of pan, before the browser's own layout range runs out.
const SHIFT_LIMIT = 1e6;
// A pan moves the layer alone until the view has gone this share of its
// own size from where the cards were last chosen; then they are chosen again.
const PAN_REDRAW = DRAW_MARGIN / 2;
// A run of zoom steps scales the laid-out layer; the cards are laid out at
// the new zoom once no step has come for this long.
const ZOOM_SETTLE_MS = 300;
// The layer is the compositor's own from a pan's or zoom's start until this
// long after its end; at rest its tiles would only double the page's.
const LIFT_HOLD_MS = 500;
// A canvas of up to this many cards has them all in the page (drawing them
// costs less than a frame, and the page's own find and tab order reach
// every one); past it only those near the view are.
const DRAW_ALL_MAX = 250;
// The view and card count last seen of each context: a large canvas shown
// again reads its notes and files near that view first, then the rest, and
// one not seen yet near the view its stage gives. (Its apps and splits are
// few and come whole: a split draws two apps from anywhere on the canvas.)
const lastSeen = new Map<string, { view: View; cards: number }>();
// Whether a card pool's cards in `view` are in: all of it, or a first part holding the view.
const viewIn = (p: Pool<Row>, view: Region) => {
  const n = p.near();
  return !p.loading() || (!!n && n.left <= view.left && n.top <= view.top && n.right >= view.right && n.bottom >= view.bottom);
};
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

type View = {
  relative_x: number;
  relative_y: number;
  scale: number;
};

// Follows a pointer captured by `node` until it is let go or cancelled.
function follow(node: HTMLElement, pointerId: number, move: (e: PointerEvent) => void, end: (e: PointerEvent, cancelled: boolean) => void) {
  node.setPointerCapture?.(pointerId);
  const up = (e: PointerEvent) => {
    node.removeEventListener('pointermove', move);
    node.removeEventListener('pointerup', up);
    node.removeEventListener('pointercancel', up);
    end(e, e.type === 'pointercancel');
  };
  node.addEventListener('pointermove', move);
  node.addEventListener('pointerup', up);
  node.addEventListener('pointercancel', up);
}

const NO_CARDS = { taken: [] as string[], units: 0, budget: 0 };
// A waiting card's cost, from its key's prefix (its kind).
const keyCost = (key: string) => CARD_COST[key.slice(0, key.indexOf(':')) as CardKind] ?? 1;
const px = (b: Box) => ({ left: b.left + 'px', top: b.top + 'px', width: b.width + 'px', height: b.height + 'px' });

export function Canvas({ contextId }: { contextId: string }) {
  const renderStart = performance.now();
  // Asked in this order, so the view and the small pools come before the
  // notes and files of a large canvas. Their replies land in separate tasks:
  // the first draws at once, those after it in the same frame are drawn
  // together at the next, so the cards are not laid out again for every
  // small pool before they are seen (the first cards wait for all the card
  // pools: `FirstCards`). The last of those draws at once: the cards waited
  // for it, and a frame more would only put the view's frame later.
  const frameRedraw = useFrameRedraw();
  const [, drawNow] = useState(0);
  const lastPoolIn = useRef<() => boolean>(() => false);
  const poolsChanged = () => (lastPoolIn.current() ? drawNow((n) => n + 1) : frameRedraw());
  const [first] = useState(() => {
    const seen = lastSeen.get(contextId);
    let stageIn = (_: Region | null) => {};
    const part: Region | null | Promise<Region | null> = seen
      ? seen.cards > DRAW_ALL_MAX
        ? shownRegion(seen.view, DRAW_MARGIN)
        : null
      : new Promise((give) => (stageIn = give));
    const sized = (kind: BoxKind, r: Region | null) => r && geometry && { ...r, width: geometry[kind].x, height: geometry[kind].y };
    return {
      nearOf: (kind: BoxKind) => (part instanceof Promise ? part.then((r) => sized(kind, r)) : sized(kind, part)),
      stageIn: (pool: Pool<Row>) => {
        if (!pool.loading()) stageIn(pool.error() ? null : shownRegion(pool.rows()[0], DRAW_MARGIN));
      },
    };
  });
  const stages = usePool<Row>(pools.stage, contextId, () => {
    first.stageIn(stages);
    poolsChanged();
  });
  const [apps, shownApps] = useCardPool(pools.canvasApp, contextId, poolsChanged, 'app:', (r) => r.visible_on_canvas !== false);
  // Made again only when the apps' pool changes, not at every zoom step.
  const appIds = useMemo(
    () => (apps.loading() || apps.error() ? null : apps.rows().map((r) => String(r.id))),
    [shownApps, apps.loading(), apps.error()],
  );
  useReleasedTabs(appIds);
  const groups = usePool<Row>(pools.canvasGroup, contextId, poolsChanged);
  const [splits, shownSplits] = useCardPool(pools.canvasSplit, contextId, poolsChanged, 'split:');
  const [files, shownFiles] = useCardPool(pools.canvasFile, contextId, poolsChanged, 'file:', undefined, first.nearOf('file'));
  // A file card shows where its file is, from the context's folder.
  useLayoutEffect(() => askPlaces(contextId), [contextId]);
  const [notes, shownNotes] = useCardPool(pools.canvasNote, contextId, poolsChanged, 'note:', undefined, first.nearOf('note'));
  const [selected, setSelected] = useState<Pick[]>([]);
  const toggleSelected = (kind: PickKind, id: string) =>
    setSelected((all) => (all.some((m) => m.id === id) ? all.filter((m) => m.id !== id) : [...all, { kind, id }]));
  const [, redraw] = useState(0);
  const [actionError, setActionError] = useState<string | null>(null);
  const [size, setSize] = useState<Size>({ width: 1, height: 1 });
  const [noteErrors, setNoteErrors] = useState(new Map<string, string>());
  const [tabErrors, setTabErrors] = useState(new Map<string, string>());
  const setTabError = (id: string, text: string | null) =>
    setTabErrors((old) => {
      if ((old.get(id) ?? null) === text) return old;
      const next = new Map(old);
      if (text === null) next.delete(id);
      else next.set(id, text);
      return next;
    });
  const area = useRef<HTMLDivElement>(null);
  const held = useRef(new Map<string, Held>());
  // The card holding the focus stays drawn when the view moves off it.
  const focused = useRef<string | null>(null);
  const trackFocus = (e: FocusEvent) => {
    const to = (e.type === 'focusin' ? e.target : e.relatedTarget) as Element | null;
    const box = to && area.current?.contains(to) ? to.closest('.box') : null;
    focused.current = box ? box.getAttribute('data-id') : null;
  };
  const gone = useGone();

  const writes = useRef<PendingWrites<string, string> | null>(null);
  if (writes.current === null) {
    const noteError = (id: string, text: string | null) =>
      setNoteErrors((old) => {
        const next = new Map(old);
        if (text === null) next.delete(id);
        else next.set(id, text);
        return next;
      });
    writes.current = pendingWrites<string, string>(
      (id, content) =>
        db.noteUpdate(id, content).then(
          () => {
            if (!gone.current) noteError(id, null);
          },
          (e) => {
            if (!gone.current) noteError(id, errorText(e));
            throw e;
          },
        ),
      NOTE_DELAY_MS,
    );
  }
  const noteWrites = writes.current;

  useLayoutEffect(() => {
    const stop = onFlush(async () => (await noteWrites.flushAll()).length === 0);
    // The canvas changes size with the window and when a scroll bar comes or goes.
    const node = area.current as HTMLDivElement;
    const measure = () =>
      setSize((old) => {
        const width = node.clientWidth || 1;
        const height = node.clientHeight || 1;
        canvasSize.current = { width, height };
        return old.width === width && old.height === height ? old : { width, height };
      });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    return () => {
      // Pending note text is written before the view goes.
      noteWrites.flushAll();
      stop();
      observer.disconnect();
    };
  }, []);

  const stored = stages.rows()[0] || null;
  // A zoom or pan stands until the stage row it wrote comes back.
  const [pendingView, setPendingView] = useState<View | null>(null);
  const storedView: View = { relative_x: num(stored?.relative_x, 0), relative_y: num(stored?.relative_y, 0), scale: num(stored?.scale, 1) };
  if (
    pendingView &&
    pendingView.relative_x === storedView.relative_x &&
    pendingView.relative_y === storedView.relative_y &&
    pendingView.scale === storedView.scale
  )
    setPendingView(null);
  // The view under a pan in progress, moved without drawing the page again.
  const panning = useRef<View | null>(null);
  const stage: View = panning.current ?? pendingView ?? storedView;
  // While zoom steps come, the cards keep the layout of the zoom they had.
  const zoomHold = useRef<number | null>(null);
  useLayoutEffect(
    () => () => {
      if (zoomHold.current !== null) clearTimeout(zoomHold.current);
    },
    [],
  );
  // The cards stand on one layer, laid out for `origin`: a pan moves the
  // layer alone, and only a zoom once its steps stop, a new size or a far
  // pan lays them out again.
  const origin = useRef<{ view: View; size: Size } | null>(null);
  const shiftFrom = (o: { view: View }) => pointOf(o.view.relative_x, o.view.relative_y, size, stage);
  let shift = origin.current ? shiftFrom(origin.current) : { x: 0, y: 0 };
  if (
    !origin.current ||
    (origin.current.view.scale !== stage.scale && zoomHold.current === null) ||
    origin.current.size !== size ||
    !(Math.abs(shift.x) <= SHIFT_LIMIT && Math.abs(shift.y) <= SHIFT_LIMIT)
  ) {
    origin.current = { view: stage, size };
    shift = { x: 0, y: 0 };
  }
  const laidFrom = origin.current.view;
  // The layer stands at `shift`, scaled by `zoomBy` about its corner: a
  // point laid out at p on it is at shift + zoomBy * p in the view.
  const zoomBy = stage.scale / laidFrom.scale;
  const layer = useRef<HTMLDivElement>(null);
  // Where left and top put the layer: they stand still while it is scaled
  // or lifted.
  const layerAt = useRef({ x: 0, y: 0 });
  // Where the layer should stand, and the held animation that stands it
  // there while it is lifted (see `lift`).
  const placing = useRef({ at: { x: 0, y: 0 }, by: 1 });
  const holding = useRef<Animation | null>(null);
  // The transform that takes the layer from where left and top put it.
  const layerTransform = (at: { x: number; y: number }, by: number) =>
    `translate(${at.x - layerAt.current.x}px, ${at.y - layerAt.current.y}px) scale(${by})`;
  const placeLayer = (at: { x: number; y: number }, by: number) => {
    const node = layer.current;
    if (!node) return;
    placing.current = { at, by };
    const moved = layerTransform(at, by);
    if (holding.current) {
      (holding.current.effect as KeyframeEffect | null)?.setKeyframes([{ transform: moved }, { transform: moved }]);
      return;
    }
    if (by === 1) {
      layerAt.current = at;
      node.style.left = at.x + 'px';
      node.style.top = at.y + 'px';
      node.style.transform = '';
      return;
    }
    // While scaled, a step or a pan moves the layer by its transform alone:
    // a new left or top would lay the layer out again at every step.
    node.style.transform = moved;
  };
  // Set on the node, not in its props: a pan moves it between renders.
  useLayoutEffect(() => placeLayer(shift, zoomBy));
  const lowering = useRef<number | null>(null);
  const lower = () => {
    const node = layer.current;
    const held = holding.current;
    holding.current = null;
    if (node) {
      const { at, by } = placing.current;
      placeLayer(at, by);
      node.style.willChange = '';
    }
    held?.cancel();
    // At rest by left and top, the live cards may stand a pixel from where
    // the animation held them, and no render of theirs says so.
    if (node) surfacesMoved();
  };
  const lift = (hold: number | null) => {
    if (lowering.current !== null) clearTimeout(lowering.current);
    lowering.current = null;
    const node = layer.current;
    if (!node) return;
    // As a transform, so a zoom step's scale is the compositor's alone:
    // the cards are neither painted nor rastered again until it settles.
    node.style.willChange = 'transform';
    // And held by a running animation of that transform: the browser
    // hands a changed transform of an animated layer straight to the
    // compositor, where a plain style change would have it sort every
    // card's layers again (each note's scroller among them) at each step.
    if (!holding.current && typeof node.animate === 'function') {
      const still = layerTransform(placing.current.at, placing.current.by);
      holding.current = node.animate([{ transform: still }, { transform: still }], { duration: 1000, iterations: Infinity });
    }
    if (hold === null) return;
    lowering.current = window.setTimeout(() => {
      lowering.current = null;
      lower();
    }, hold);
  };
  useLayoutEffect(
    () => () => {
      if (lowering.current !== null) clearTimeout(lowering.current);
      holding.current?.cancel();
    },
    [],
  );
  // The view the drawn cards were chosen for.
  const chosenFor = useRef<View>(stage);
  chosenFor.current = stage;
  // Where the view rests between drags: a live card tells its tab where it
  // stands once a pan is let go, not on every move of it.
  // A run of zoom steps only scales the layer: the live cards are told once
  // the steps stop and the cards are laid out at the new zoom.
  const settledAt = useRef('');
  if (zoomHold.current === null) settledAt.current = `${storedView.relative_x},${storedView.relative_y},${storedView.scale}`;
  const settled = settledAt.current;
  const drawnKeys = useRef(new Set<string>());
  const [firstCards] = useState(() => new FirstCards());
  lastPoolIn.current = () =>
    !firstCards.isReady(contextId) &&
    !stages.loading() &&
    [apps, notes, files, splits].every((p) => viewIn(p, shownRegion(stages.rows()[0], 0)));
  const [, drawMore] = useState(0);
  // One batch a frame: a batch in the page waits for the frame that draws it
  // (`painting` cancels that wait) before another comes, whatever draws the
  // canvas again in between (a pool's change, a step of a pan).
  const painting = useRef<(() => void) | null>(null);
  const cardsWaiting = useRef(false);
  useLayoutEffect(() => () => painting.current?.(), []);

  const writeView = (view: View) => {
    setPendingView(view);
    setActionError(null);
    db.stageUpsert(contextId, view).catch((err) => {
      if (gone.current) return;
      setPendingView(null);
      setActionError(errorText(err));
    });
  };
  // Zooms about the middle of the view.
  const zoom = (to: number) => {
    const scale = clamp(to, ZOOM_MIN, ZOOM_MAX);
    lift(ZOOM_SETTLE_MS + LIFT_HOLD_MS);
    if (zoomHold.current !== null) clearTimeout(zoomHold.current);
    zoomHold.current = window.setTimeout(() => {
      zoomHold.current = null;
      if (!gone.current) redraw((n) => n + 1);
    }, ZOOM_SETTLE_MS);
    writeView({
      relative_x: stage.relative_x + 0.5 / stage.scale - 0.5 / scale,
      relative_y: stage.relative_y + 0.5 / stage.scale - 0.5 / scale,
      scale,
    });
  };
  // "Whole canvas": every card in view, as near 100% as they fit.
  const showEverything = () => {
    if (!geometry) return writeView({ relative_x: 0, relative_y: 0, scale: 1 });
    const items = [
      ...apps
        .rows()
        .filter((r) => r.visible_on_canvas !== false)
        .map((row) => ({ kind: 'app' as const, row })),
      ...splits.rows().map((row) => ({ kind: 'app' as const, row })),
      ...notes.rows().map((row) => ({ kind: 'note' as const, row })),
      ...files.rows().map((row) => ({ kind: 'file' as const, row })),
    ];
    writeView(viewOfAll(geometry, items, ZOOM_MIN));
  };
  const startPan = (event: PointerEvent) => {
    if (event.button !== 0 || event.target !== event.currentTarget) return;
    event.preventDefault();
    lift(null);
    const node = event.currentTarget as HTMLElement;
    const from = { x: event.clientX, y: event.clientY, view: stage };
    const at = (e: PointerEvent): View => ({
      relative_x: from.view.relative_x - (e.clientX - from.x) / (from.view.scale * size.width),
      relative_y: from.view.relative_y - (e.clientY - from.y) / (from.view.scale * size.height),
      scale: from.view.scale,
    });
    const move = (e: PointerEvent) => {
      const to = at(e);
      panning.current = to;
      const was = chosenFor.current;
      const o = origin.current;
      const near =
        was.scale === to.scale &&
        Math.abs(to.relative_x - was.relative_x) * to.scale < PAN_REDRAW &&
        Math.abs(to.relative_y - was.relative_y) * to.scale < PAN_REDRAW;
      if (near && o && o.size === size) placeLayer(pointOf(o.view.relative_x, o.view.relative_y, size, to), to.scale / o.view.scale);
      else redraw((n) => n + 1);
    };
    follow(node, event.pointerId, move, (e, cancelled) => {
      panning.current = null;
      lift(LIFT_HOLD_MS);
      if (cancelled || (e.clientX === from.x && e.clientY === from.y)) {
        setPendingView(null);
        redraw((n) => n + 1);
      } else writeView(at(e));
    });
  };

  // A card's corner grip scales it, keeping its proportions; one rect update on the drop.
  function startResize(event: PointerEvent, kind: 'app' | 'note', row: Row) {
    if (event.button !== 0) return;
    const box = placed(kind, row);
    event.preventDefault();
    event.stopPropagation();
    const node = (event.currentTarget as HTMLElement).closest('.box') as HTMLElement;
    const id = row.id as string;
    const scale = num(row.scale, 1);
    const start = { x: event.clientX, width: box.width, height: box.height };
    const hold: Held = {
      left: box.left,
      top: box.top,
      width: box.width,
      height: box.height,
      from: [row.position_x, row.position_y, row.scale],
    };
    held.current.set(id, hold);
    const by = zoomBy;
    const ratio = (e: PointerEvent) =>
      clamp((scale * (start.width + e.clientX - start.x)) / start.width, CARD_SCALE_MIN, CARD_SCALE_MAX) / scale;
    const move = (e: PointerEvent) => {
      const r = ratio(e);
      hold.width = start.width * r;
      hold.height = start.height * r;
      node.style.width = hold.width / by + 'px';
      node.style.height = hold.height / by + 'px';
    };
    follow(node, event.pointerId, move, (e, cancelled) => {
      if (cancelled || e.clientX === start.x) {
        held.current.delete(id);
        redraw((n) => n + 1);
        return;
      }
      const to = scale * ratio(e);
      setActionError(null);
      sendCall(kind === 'app' ? mutations.appScale(id, to) : mutations.noteScale(id, to)).catch((err) => {
        if (gone.current) return;
        held.current.delete(id);
        setActionError(errorText(err));
      });
    });
  }

  function startDrag(event: PointerEvent, kind: 'app' | 'note', row: Row) {
    if (event.button !== 0) return;
    const box = placed(kind, row);
    // The card stands on the layer, which does not move while it is dragged.
    const off = shift;
    const by = zoomBy;
    event.preventDefault();
    // The press keeps no focus in a field, so Control+C and the like act on the cards.
    (event.currentTarget as HTMLElement).focus({ preventScroll: true });
    const node = (event.currentTarget as HTMLElement).closest('.box') as HTMLElement;
    const id = row.id as string;
    // The laid-out position, unrounded, so a drop moves by exactly the pointer's offset.
    const start = { x: event.clientX, y: event.clientY, left: box.left, top: box.top };
    const hold: Held = { left: box.left, top: box.top, from: [row.position_x, row.position_y, row.scale] };
    held.current.set(id, hold);
    const move = (e: PointerEvent) => {
      hold.left = start.left + e.clientX - start.x;
      hold.top = start.top + e.clientY - start.y;
      node.style.left = (hold.left - off.x) / by + 'px';
      node.style.top = (hold.top - off.y) / by + 'px';
    };
    follow(node, event.pointerId, move, (e, cancelled) => {
      const moved = e.clientX !== start.x || e.clientY !== start.y;
      if (cancelled || !moved) {
        held.current.delete(id);
        // A shift-click picks the card for a group or a split screen.
        if (!cancelled && e.shiftKey) toggleSelected(kind, id);
        redraw((n) => n + 1);
        return;
      }
      const p = positionOf(start.left + e.clientX - start.x, start.top + e.clientY - start.y, size, stage);
      setActionError(null);
      sendCall(kind === 'app' ? mutations.appRect(id, p) : mutations.noteRect(id, p)).catch((err) => {
        if (gone.current) return;
        held.current.delete(id);
        setActionError(errorText(err));
      });
    });
  }

  // A held box follows its row again once the row has moved.
  const placed = (kind: BoxKind, row: Row) => {
    const box = boxOf(geometry!, kind, row, size, stage);
    const h = held.current.get(row.id as string);
    if (!h) return box;
    if (h.from[0] !== row.position_x || h.from[1] !== row.position_y || h.from[2] !== row.scale) {
      held.current.delete(row.id as string);
      return box;
    }
    return { left: h.left, top: h.top, width: h.width ?? box.width, height: h.height ?? box.height };
  };

  // Every box now in view, for a new one to keep clear of.
  const taken = () => [
    ...apps
      .rows()
      .filter((r) => r.visible_on_canvas !== false)
      .map((r) => placed('app', r)),
    ...notes.rows().map((r) => placed('note', r)),
    ...files.rows().map((r) => placed('file', r)),
    ...splits.rows().map((r) => boxOf(geometry!, 'app', r, size, stage)),
  ];
  // The cards on their way here, so a burst of adds keeps them apart.
  const coming = () => placingRows(contextId, (id) => !!apps.get(id)).map((r) => boxOf(geometry!, 'app', r, size, stage));
  // A note or a file goes to the free place in view, else to the nearest
  // one on the canvas, and the view moves there.
  const spotFor = (kind: 'note' | 'file') => {
    if (!geometry) return null;
    const at = placeBox(geometry, kind, taken(), size, stage, 1);
    return {
      spot: { positionX: at.positionX, positionY: at.positionY, scale: 1 },
      view: at.inView ? null : viewShowing(geometry, kind, at, 1, stage),
    };
  };

  // The note made here takes the focus when its row comes, so typing goes into it.
  const focusNote = useRef<string | null>(null);
  const newNote = () => {
    setActionError(null);
    const placed = spotFor('note');
    if (!placed) return;
    const id = newId();
    focusNote.current = id;
    if (placed.view) writeView(placed.view);
    db.noteCreate({ id, contextId, ...placed.spot, content: '' }).catch((e) => {
      if (focusNote.current === id) focusNote.current = null;
      if (!gone.current) setActionError(errorText(e));
    });
  };

  const address = useRef<HTMLInputElement>(null);
  const [appError, setAppError] = useState<string | null>(null);
  const addApp = (e: Event) => {
    e.preventDefault();
    setAppError(null);
    const input = address.current as HTMLInputElement;
    // Read as a browser's address bar reads it: "example.com/app" is an address.
    const typed = readWebAddress(input.value);
    if (!typed.ok) {
      setAppError(typed.text);
      input.focus();
      return;
    }
    if (!geometry) return;
    createWebApp(contextId, typed.url, () => placeApp(geometry!, [...taken(), ...coming()], size, stage)).then(
      ({ spot }) => {
        if (gone.current) return;
        input.value = '';
        if (spot.view) writeView(spot.view);
      },
      (err) => {
        if (!gone.current) setAppError(errorText(err));
      },
    );
  };

  // The cards take their pages' names.
  useTitleNames(apps);

  // A new tab of a page shown here becomes a card next to it; one for the
  // foreground brings its view along when it had to go out of view.
  useNewTabs(
    (opener) => {
      const row = apps.get(opener);
      return row ? String(row.name ?? '') : null;
    },
    ({ opener, url, openNow }) => {
      const from = apps.get(opener);
      if (!from || !geometry) return;
      createWebApp(contextId, url, () => placeApp(geometry!, [...taken(), ...coming()], size, stage, placed('app', from)), 'new-tab').then(
        ({ spot }) => {
          if (!gone.current && openNow && spot.view) writeView(spot.view);
        },
        (err) => {
          if (!gone.current) setAppError(errorText(err));
        },
      );
    },
  );

  const groupColor = (row: Row) => {
    const g = typeof row.group_id === 'string' ? groups.get(row.group_id) : undefined;
    return g && typeof g.color === 'string' && /^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$/.test(g.color) ? g.color : null;
  };
  const marks = (row: Row): Record<string, string> => {
    const color = groupColor(row);
    const picked = selected.some((m) => m.id === row.id);
    const rings = [picked ? '0 0 0 2px var(--focus)' : '', color ? `0 0 0 ${picked ? 5 : 3}px ${color}` : ''].filter(Boolean);
    return rings.length ? { boxShadow: rings.join(', ') } : {};
  };
  const rowOf = (m: Pick) => (m.kind === 'app' ? apps : m.kind === 'note' ? notes : splits).get(m.id);

  // The picked cards become one group, in the next colour of the palette.
  const makeGroup = () => {
    setActionError(null);
    const id = newId();
    const color = GROUP_COLORS[groups.rows().length % GROUP_COLORS.length];
    const members = selected.map((m) => ({
      member: { kind: m.kind, id: m.id },
      expectedGroupId: (rowOf(m)?.group_id as string | null | undefined) ?? null,
      groupId: id,
    }));
    db.groupUpdate({ contextId, createGroups: [{ id, color }], deleteGroupIds: [], members }).then(
      () => setSelected([]),
      (e) => setActionError(errorText(e)),
    );
  };
  // Two picked web apps side by side in one card, where the first one stood.
  const makeSplit = () => {
    setActionError(null);
    const [left, right] = selected;
    const first = rowOf(left);
    db.splitCreate({
      id: newId(),
      contextId,
      positionX: num(first?.position_x, 0),
      positionY: num(first?.position_y, 0),
      leftAppId: left.id,
      rightAppId: right.id,
    }).then(
      () => setSelected([]),
      (e) => setActionError(errorText(e)),
    );
  };
  const canSplit = selected.length === 2 && selected.every((m) => m.kind === 'app');

  // The groups of the picked cards go, each in one step; the cards stay where they are.
  const pickedGroups = Array.from(
    new Set(selected.map((m) => rowOf(m)?.group_id).filter((g): g is string => typeof g === 'string' && g !== '')),
  );
  const ungroup = async () => {
    setActionError(null);
    try {
      for (const groupId of pickedGroups) await db.groupDissolve(groupId);
      if (!gone.current) setSelected([]);
    } catch (e) {
      if (!gone.current) setActionError(errorText(e));
    }
  };
  // A picked split goes; both its web apps stay on the canvas.
  const pickedSplits = selected.filter((m) => m.kind === 'split').map((m) => m.id);
  const undoSplit = async () => {
    setActionError(null);
    try {
      for (const splitId of pickedSplits) await db.splitDestroy(contextId, splitId);
      if (!gone.current) setSelected([]);
    } catch (e) {
      if (!gone.current) setActionError(errorText(e));
    }
  };

  const clip = useCanvasClipboard({
    contextId,
    selected,
    clearSelected: () => setSelected([]),
    apps,
    notes,
    taken,
    size,
    stage,
    gone,
    fail: (text) => setActionError(text),
    changed: poolsChanged,
    shown: () => !area.current?.closest('[data-left]'),
    reveal: (spot) =>
      writeView({
        relative_x: spot.positionX - (geometry?.gap.x ?? 0) / stage.scale,
        relative_y: spot.positionY - (geometry?.gap.y ?? 0) / stage.scale,
        scale: stage.scale,
      }),
  });
  // A card's menu copies that card alone: picked, then copied once the pick is drawn.
  const copyOne = useRef(false);
  useLayoutEffect(() => {
    if (!copyOne.current) return;
    copyOne.current = false;
    clip.copy(false);
  }, [selected]);
  const cardMenu = useCardMenu({
    contextId,
    rowOf: (kind, id) => (kind === 'app' ? apps : kind === 'note' ? notes : kind === 'file' ? files : splits).get(id),
    appName: (id) => String(apps.get(String(id))?.name ?? 'Web app'),
    copy: (kind, id) => {
      copyOne.current = true;
      setSelected([{ kind, id }]);
    },
    editNote: (id) =>
      (area.current?.querySelector(`.box.note[data-id="${CSS.escape(id)}"] textarea`) as HTMLTextAreaElement | null)?.focus(),
    fail: setActionError,
  });
  const [picking, setPicking] = useState(false);
  const addFileButton = useRef<HTMLButtonElement>(null);
  const closePicker = () => {
    setPicking(false);
    addFileButton.current?.focus();
  };
  const addFile = (file: { path: string; name: string; isDirectory: boolean }) => {
    setActionError(null);
    const placed = spotFor('file');
    if (!placed) return Promise.reject(new Error('The canvas geometry could not be read.'));
    return db
      .fileCreate({ id: newId(), contextId, filePath: file.path, name: file.name, isDirectory: file.isDirectory, ...placed.spot })
      .then(() => {
        if (gone.current) return;
        if (placed.view) writeView(placed.view);
        closePicker();
      });
  };

  // The context's browser profile, which its tabs are made in.
  const ownRow = contextRow(contextId);
  const profileId = ownRow ? String(ownRow.cef_profile_id ?? '') : null;
  const tabError = Array.from(tabErrors.values()).find(Boolean) ?? null;

  const isPicked = (row: Row) => selected.some((m) => m.id === row.id);
  // Space or Enter on a card's handle picks it, as a shift-click does.
  const pickByKey = (e: KeyboardEvent, kind: PickKind, row: Row) => {
    if (e.target !== e.currentTarget || (e.key !== ' ' && e.key !== 'Enter')) return;
    e.preventDefault();
    toggleSelected(kind, row.id as string);
  };

  // The first cards wait for the card pools still on their way (`FirstCards`).
  const view = shownRegion(stage, 0);
  const cardsIn = [apps, notes, files, splits].map((p) => viewIn(p, view));
  const { ready: cardsReady, waitFrom } = firstCards.at(contextId, cardsIn, renderStart);
  useLayoutEffect(() => {
    if (waitFrom === null) return;
    const timer = setTimeout(() => redraw((n) => n + 1), Math.max(0, POOLS_WAIT_MS - (performance.now() - waitFrom)));
    return () => clearTimeout(timer);
  }, [waitFrom]);

  // What is drawn: on a large canvas the cards in or near the view, and any
  // card being dragged or holding the focus wherever it is. Cards new to the
  // region come a batch a frame (`takeCards`): those in view first, as many
  // as a frame's work holds, so a view is whole at once where it can be and
  // a switch, a zoom out or a long pan never holds the screen for longer.
  const region = shownRegion(stage, DRAW_MARGIN);
  const before = drawnKeys.current;
  const drawnNow = new Set<string>();
  const fresh: string[] = [];
  const freshOutside: string[] = [];
  const always = (id: string) => held.current.has(id) || id === focused.current || id === focusNote.current;
  const consider = (kind: BoxKind, { rows, keys }: CardRows) => {
    for (let i = 0; i < rows.length; i += 1) {
      const key = keys.list[i];
      const must = always(rows[i].id as string);
      if (!must && !everything && !reaches(geometry!, kind, rows[i], region)) continue;
      if (must || before.has(key)) drawnNow.add(key);
      else (reaches(geometry!, kind, rows[i], view) ? fresh : freshOutside).push(key);
    }
  };
  const cardPools = [shownApps, shownNotes, shownSplits, shownFiles];
  const laidOut = cardPools.reduce((n, c) => n + c.rows.length, 0);
  // A pool still coming whole after its part may hold any number more.
  const everything = laidOut <= DRAW_ALL_MAX && notes.near() === null && files.near() === null;
  // Nothing is drawn for a view not yet known: it would go once it is.
  if (geometry && !stages.loading() && zoomHold.current !== null) {
    // While zoom steps come the layer is only scaled: a card drawn stays
    // drawn (taking a live one out stops its stream) and none comes in
    // until they stop, bar one that must be (held, focused, just made), so
    // a step costs the cards drawn, not the canvas's thousands.
    for (const key of before) if (cardPools.some((c) => c.keys.has(key))) drawnNow.add(key);
    const musts = [...held.current.keys(), focused.current, focusNote.current];
    for (const id of musts) for (const c of cardPools) if (id !== null && c.keys.has(c.prefix + id)) drawnNow.add(c.prefix + id);
  } else if (geometry && !stages.loading() && cardsReady) {
    consider('app', shownApps);
    consider('note', shownNotes);
    consider('app', shownSplits);
    consider('file', shownFiles);
  }
  const arriving = fresh.length + freshOutside.length;
  const batch = painting.current ? NO_CARDS : takeCards(fresh, freshOutside, keyCost, mountBatches.budget());
  for (const key of batch.taken) drawnNow.add(key);
  drawnKeys.current = drawnNow;
  useLayoutEffect(() => {
    cardsWaiting.current = arriving > batch.taken.length;
    if (batch.taken.length === 0) return;
    // What this render's time says of a card's cost, render to commit.
    mountBatches.learn(batch.budget, batch.units, performance.now() - renderStart);
    painting.current = afterNextFrame(() => {
      painting.current = null;
      if (cardsWaiting.current) drawMore((n) => n + 1);
    });
  });
  // The drawn cards of a pool in made order, found from the few drawn.
  const drawn = (cards: CardRows) => {
    const at: number[] = [];
    for (const key of drawnNow) {
      const i = cards.keys.at(key);
      if (i !== undefined) at.push(i);
    }
    return inMadeOrder(cards, at);
  };
  // A card's box on the layer: laid out from the origin, a held one where it was let go.
  const onLayer = (kind: BoxKind, row: Row): Box => {
    if (!held.current.has(row.id as string)) return boxOf(geometry!, kind, row, size, laidFrom);
    const b = placed(kind, row);
    return { left: (b.left - shift.x) / zoomBy, top: (b.top - shift.y) / zoomBy, width: b.width / zoomBy, height: b.height / zoomBy };
  };
  // The cards' handlers, the same object across renders so a card drawn as
  // before is not drawn again; each reads this render's state.
  const acts = useRef<CardActions | null>(null);
  acts.current = {
    drag: startDrag,
    resize: startResize,
    pick: pickByKey,
    menu: cardMenu.open,
    toggle: toggleSelected,
    tabError: setTabError,
  };
  // How many cards the canvas lays out once every pool is in (those in view drawn).
  const loaded = !!geometry && batch.taken.length >= fresh.length && [apps, notes, files, splits].every((p) => !p.loading());
  // Every card in view drawn, though the rest of a large canvas may still come.
  const viewWhole = !!geometry && !stages.loading() && cardsReady && batch.taken.length >= fresh.length && cardsIn.every(Boolean);
  if (loaded) lastSeen.set(contextId, { view: stage, cards: laidOut });

  const failed = [apps, notes, files, stages, groups, splits].map((p) => p.error()).find(Boolean) ?? null;
  const empty = !failed && [apps, notes, files].every((p) => !p.loading() && p.rows().length === 0);
  return (
    <section class="canvas-page">
      <h2>{contextTitle(contextId) ?? 'Canvas'}</h2>
      {/* Related buttons stay together: a narrow window wraps the bar group by group. */}
      <div class="canvas-toolbar">
        <span class="toolbar-group" role="group" aria-label="Add">
          <button type="button" id="new-note" onClick={newNote}>
            New note
          </button>
          <button type="button" id="add-file" ref={addFileButton} aria-expanded={picking} onClick={() => setPicking((p) => !p)}>
            Add file
          </button>
        </span>
        <form id="add-app" class="add-app toolbar-group" onSubmit={addApp}>
          <input
            type="text"
            id="app-address"
            placeholder="example.com or https://…"
            aria-label="Web app's address"
            maxLength={URL_MAX}
            ref={address}
          />
          <button type="submit" id="add-app-submit">
            Add web app
          </button>
        </form>
        {/* A pointer on its way to a zoom button lifts the layer, so the first step is a light one too. */}
        <span
          class="zoom toolbar-group"
          role="group"
          aria-label="Zoom"
          onPointerEnter={() => {
            if (!holding.current) lift(LIFT_HOLD_MS);
          }}
        >
          <button type="button" id="zoom-out" aria-label="Zoom out" onClick={() => zoom(stage.scale / ZOOM_STEP)}>
            −
          </button>
          <button type="button" id="zoom-reset" onClick={showEverything} title="Show every card of the canvas">
            Whole canvas
          </button>
          <button type="button" id="zoom-in" aria-label="Zoom in" onClick={() => zoom(stage.scale * ZOOM_STEP)}>
            +
          </button>
        </span>
        <span class="toolbar-group" role="group" aria-label="Arrange">
          <button type="button" id="make-group" disabled={selected.length < 2} onClick={makeGroup} title="Shift-click cards to pick them">
            Group
          </button>
          <button type="button" id="make-split" disabled={!canSplit} onClick={makeSplit} title="Shift-click two web apps to pick them">
            Split screen
          </button>
          {pickedGroups.length > 0 ? (
            <button type="button" id="ungroup" onClick={ungroup}>
              Ungroup
            </button>
          ) : null}
          {pickedSplits.length > 0 ? (
            <button type="button" id="undo-split" onClick={undoSplit}>
              Undo split
            </button>
          ) : null}
        </span>
        <span class="clip toolbar-group" role="group" aria-label="Clipboard">
          <button type="button" id="clip-cut" disabled={selected.length === 0} onClick={() => clip.copy(true)} title="Control+X">
            Cut
          </button>
          <button type="button" id="clip-copy" disabled={selected.length === 0} onClick={() => clip.copy(false)} title="Control+C">
            Copy
          </button>
          <button type="button" id="clip-paste" onClick={clip.paste} title="Control+V">
            Paste
          </button>
        </span>
        <span class="toolbar-group toolbar-links" role="group" aria-label="This context's pages">
          <a href={'#/files/' + contextId}>Files</a>
          <a id="open-agent" href={'#/agent/' + contextId}>
            Agent
          </a>
          <a id="open-messengers" href={'#/messenger-overlay/' + contextId}>
            Messengers
          </a>
          <a href={'#/search/' + contextId}>Search here</a>
        </span>
      </div>
      <ErrorSlot name="canvas" text={geometry ? (actionError ?? failed) : 'The canvas geometry could not be read.'} />
      <ErrorSlot name="canvasApp.create" text={appError} />
      <p class="canvas-status" role="status" data-status="clipboard">
        {clip.status ?? ''}
      </p>
      {picking ? <FilePicker contextId={contextId} onPick={addFile} onClose={closePicker} /> : null}
      <ErrorSlot name="tab" text={tabError} />
      <div
        class="canvas"
        data-view="canvas"
        data-context-id={contextId}
        data-items={loaded ? laidOut : undefined}
        data-view-whole={viewWhole || undefined}
        ref={area}
        onPointerDown={startPan}
        onFocusIn={trackFocus}
        onFocusOut={trackFocus}
        title="Drag the free space to move around"
      >
        {/* Inside the view, so it is seen without scrolling; presses go through to the canvas. */}
        {empty ? (
          <p class="canvas-hint">This canvas is empty. Add a web app by its address, a note with “New note” or a file with “Add file”.</p>
        ) : null}
        <div class="canvas-layer" ref={layer}>
          {geometry &&
            drawn(shownApps).map((row) => (
              <AppCard
                key={'app:' + row.id}
                row={row}
                box={onLayer('app', row)}
                marks={marks(row)}
                cut={clip.cut.has(row.id as string)}
                picked={isPicked(row)}
                profileId={profileId}
                contextId={contextId}
                moved={settled}
                acts={acts}
              />
            ))}
          {geometry &&
            drawn(shownNotes).map((row) => (
              <NoteCard
                key={'note:' + row.id}
                row={row}
                box={onLayer('note', row)}
                marks={marks(row)}
                writes={noteWrites}
                error={noteErrors.get(row.id as string) ?? null}
                focusOnce={focusNote}
                picked={isPicked(row)}
                cut={clip.cut.has(row.id as string)}
                acts={acts}
              />
            ))}
          {geometry &&
            drawn(shownSplits).map((row) => {
              const member = (id: unknown) => apps.get(String(id));
              return (
                <SplitCard
                  key={'split:' + row.id}
                  row={row}
                  box={boxOf(geometry!, 'app', row, size, laidFrom)}
                  marks={marks(row)}
                  picked={isPicked(row)}
                  contextId={contextId}
                  acts={acts}
                  left={member(row.left_app_id)}
                  right={member(row.right_app_id)}
                />
              );
            })}
          {geometry &&
            drawn(shownFiles).map((row) => (
              <FileCard key={'file:' + row.id} row={row} box={onLayer('file', row)} contextId={contextId} acts={acts} />
            ))}
        </div>
      </div>
      {cardMenu.element}
    </section>
  );
}

// Cards in the order they were made. A pool's rows come in the order the
// database reads them, which changes once a row is updated; the page's order
// decides which cards overlap a live surface, so another order after a visit
// elsewhere gives the compositor other layers (and more tiles to keep).
// Times are compared as instants: a row read and the same row from an event
// may write one time with different digits.
// Only the drawn cards are put in that order: of a canvas of thousands a
// view draws a few hundred, and a row's time is read once, when it is first
// drawn after its pool changed.
function inMadeOrder({ rows, made }: CardRows, at: number[]): Row[] {
  for (const i of at) {
    if (made[i] === undefined) made[i] = { made: Date.parse(String(rows[i].created_at ?? '')) || 0, id: String(rows[i].id ?? '') };
  }
  at.sort((a, b) => {
    const x = made[a]!;
    const y = made[b]!;
    return x.made - y.made || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0);
  });
  return at.map((i) => rows[i]);
}

// A pool's cards in the pool's order, each with its key among the drawn
// ones (the pool's prefix and the row's id), and the times of those read.
type CardKeys = { list: string[]; has: (key: string) => boolean; at: (key: string) => number | undefined };
type CardRows = { rows: Row[]; keys: CardKeys; prefix: string; made: ({ made: number; id: string } | undefined)[] };

// A pool of cards, its keys listed again only once the pool has changed: a
// zoom step or a pan draws the canvas again over thousands of unchanged rows.
function useCardPool(
  name: PoolName,
  contextId: string,
  changed: () => void,
  prefix: string,
  keep?: (row: Row) => boolean,
  near?: Near | Promise<Near | null> | null,
): [Pool<Row>, CardRows] {
  const stale = useRef(true);
  const pool = usePool<Row>(
    name,
    contextId,
    () => {
      stale.current = true;
      changed();
    },
    near,
  );
  const cards = useRef<CardRows | null>(null);
  if (stale.current || cards.current === null) {
    stale.current = false;
    const rows = keep ? pool.rows().filter(keep) : pool.rows();
    const list = rows.map((r) => prefix + r.id);
    const index = new Map(list.map((key, i) => [key, i]));
    cards.current = { rows, keys: { list, has: (key) => index.has(key), at: (key) => index.get(key) }, prefix, made: [] };
  }
  return [pool, cards.current];
}

// The grip is the card's bottom right corner, drawn by the style sheet.
const GRIP_PX = 14;
function atGrip(e: PointerEvent) {
  return atGripOf(e.currentTarget as HTMLElement, e);
}
function atGripOf(node: HTMLElement, e: PointerEvent) {
  const r = node.getBoundingClientRect();
  return e.clientX >= r.right - GRIP_PX && e.clientY >= r.bottom - GRIP_PX;
}
// A press on a live surface at its card's grip resizes the card.
function atGripOfBox(e: PointerEvent) {
  const box = (e.currentTarget as HTMLElement).closest('.box');
  return box ? atGripOf(box as HTMLElement, e) : false;
}

// What a card calls back; read at the time of the event, so the object
// the cards hold never changes.
interface CardActions {
  drag: (e: PointerEvent, kind: 'app' | 'note', row: Row) => void;
  resize: (e: PointerEvent, kind: 'app' | 'note', row: Row) => void;
  pick: (e: KeyboardEvent, kind: PickKind, row: Row) => void;
  menu: (e: MouseEvent, kind: PickKind | 'file', row: Row) => void;
  toggle: (kind: PickKind, id: string) => void;
  tabError: (id: string, text: string | null) => void;
}
type Acts = { current: CardActions | null };

// Props alike when each is the same value, or a plain object (a box, a
// row, a style) whose own fields are.
function sameProps(a: Record<string, unknown>, b: Record<string, unknown>) {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => {
    const x = a[k];
    const y = b[k];
    if (x === y) return true;
    if (!x || !y || typeof x !== 'object' || typeof y !== 'object' || Object.getPrototypeOf(x) !== Object.prototype) return false;
    const inner = Object.keys(x);
    return (
      inner.length === Object.keys(y).length && inner.every((f) => (x as Record<string, unknown>)[f] === (y as Record<string, unknown>)[f])
    );
  });
}

// A card drawn again only when its own props change: a pan, or a change to
// another card, leaves it as it is.
function memoised<P extends object>(Inner: FunctionComponent<P>) {
  return class extends Component<P> {
    shouldComponentUpdate(next: P) {
      return !sameProps(this.props as Record<string, unknown>, next as Record<string, unknown>);
    }
    render() {
      return h(Inner, this.props as P);
    }
  };
}

// The live pages of cards just drawn come in after the frame that draws
// those cards, all in one render: a view of many web apps is whole at once,
// and a page's picture comes later than that frame anyway.
const liveWaiting = new Set<() => void>();
let liveFrame: (() => void) | null = null;
function afterCardsDrawn(run: () => void) {
  liveWaiting.add(run);
  liveFrame ??= afterNextFrame(() => {
    liveFrame = null;
    const all = [...liveWaiting];
    liveWaiting.clear();
    all.forEach((f) => f());
  });
  return () => {
    liveWaiting.delete(run);
  };
}

// `moved` changes once the view rests after a pan, so a live surface tells its tab where it now stands.
const AppCard = memoised(
  ({
    row,
    box,
    marks,
    cut,
    picked,
    profileId,
    contextId,
    acts,
  }: {
    row: Row;
    box: Box;
    marks: Record<string, string>;
    cut: boolean;
    picked: boolean;
    profileId: string | null;
    contextId: string;
    moved: string;
    acts: Acts;
  }) => {
    const id = row.id as string;
    const on = () => acts.current!;
    const [live, setLive] = useState(false);
    useLayoutEffect(() => (live ? undefined : afterCardsDrawn(() => setLive(true))), []);
    return (
      <div
        class={cut ? 'box app cut' : 'box app'}
        data-kind="app"
        data-id={id}
        style={{ ...px(box), ...marks }}
        onPointerDown={(e) => {
          if (atGrip(e)) on().resize(e, 'app', row);
        }}
        onPointerDownCapture={(e) => {
          if (!atGrip(e) && !(e.target as Element).closest('.handle')) usedApp(id);
        }}
        onKeyDownCapture={(e) => {
          if (!(e.target as Element).closest('.handle')) usedApp(id);
        }}
      >
        <div
          class="handle"
          role="button"
          tabIndex={0}
          aria-pressed={picked}
          onKeyDown={(e) => on().pick(e, 'app', row)}
          onPointerDown={(e) => on().drag(e, 'app', row)}
          onContextMenu={(e) => on().menu(e, 'app', row)}
        >
          <span class="name">{String(row.name ?? '')}</span>
        </div>
        {profileId === null ? null : !live ? (
          // The surface as it stands until its page opens.
          <div class="live" data-state="opening">
            <canvas class="live-surface" />
          </div>
        ) : (
          <LiveTab
            tabId={id}
            url={String(row.url ?? '')}
            profileId={profileId}
            contextId={contextId}
            scroll={{ x: Math.round(num(row.scroll_x, 0)), y: Math.round(num(row.scroll_y, 0)) }}
            leave={atGripOfBox}
            onError={(text) => on().tabError(id, text)}
          />
        )}
        <span class="url">{String(row.url ?? '')}</span>
        <a class="open" href={'#/app/' + contextId + '/' + id}>
          Open
        </a>
      </div>
    );
  },
);

const SplitCard = memoised(
  ({
    row,
    box,
    marks,
    picked,
    contextId,
    left,
    right,
    acts,
  }: {
    row: Row;
    box: Box;
    marks: Record<string, string>;
    picked: boolean;
    contextId: string;
    left: Row | undefined;
    right: Row | undefined;
    acts: Acts;
  }) => {
    const name = (member: Row | undefined) => String(member?.name || 'Web app');
    // What the split holds, side by side as its view shows them.
    const pane = (member: Row | undefined, side: 'left' | 'right') => (
      <div class="split-card-pane" data-side={side}>
        <span class="name">{name(member)}</span>
        <span class="url">{hostOf(String(member?.url ?? ''))}</span>
      </div>
    );
    return (
      <div class="box split" data-kind="split" data-id={row.id} style={{ ...px(box), ...marks }}>
        <div
          class="handle"
          role="button"
          tabIndex={0}
          aria-pressed={picked}
          onKeyDown={(e) => acts.current!.pick(e, 'split', row)}
          onClick={(e) => {
            if (e.shiftKey) acts.current!.toggle('split', row.id as string);
          }}
          onContextMenu={(e) => acts.current!.menu(e, 'split', row)}
        >
          Split screen:{' '}
          <span class="split-members">
            {name(left)} | {name(right)}
          </span>
        </div>
        <div class="split-card-panes">
          {pane(left, 'left')}
          {pane(right, 'right')}
        </div>
        <a class="open" href={'#/split/' + contextId + '/' + row.id}>
          Open
        </a>
      </div>
    );
  },
);

const FileCard = memoised(({ row, box, contextId, acts }: { row: Row; box: Box; contextId: string; acts: Acts }) => (
  <div class="box file" data-kind="file" data-id={row.id} style={px(box)} onContextMenu={(e) => acts.current!.menu(e, 'file', row)}>
    <span class="name">{(row.is_directory ? '📁 ' : '') + String(row.name ?? '')}</span>
    {row.is_directory ? null : <FilePreviewLink contextId={contextId} source={row.file_source} filePath={String(row.file_path ?? '')} />}
    <FilePlace contextId={contextId} source={row.file_source} filePath={String(row.file_path ?? '')} />
  </div>
));

const NoteCard = memoised(
  ({
    row,
    box,
    marks,
    writes,
    error,
    focusOnce,
    picked,
    cut,
    acts,
  }: {
    row: Row;
    box: Box;
    marks: Record<string, string>;
    writes: PendingWrites<string, string>;
    error: string | null;
    focusOnce: { current: string | null };
    picked: boolean;
    cut: boolean;
    acts: Acts;
  }) => {
    const text = useRef<HTMLTextAreaElement>(null);
    const id = row.id as string;
    const content = String(row.content ?? '');
    useLayoutEffect(() => {
      if (focusOnce.current !== id) return;
      focusOnce.current = null;
      text.current?.focus();
    }, []);
    useLayoutEffect(() => {
      const node = text.current as HTMLTextAreaElement;
      // The text being typed wins over the echo of an older write; a note
      // drawn again after it left the view shows the text still to be written.
      if (document.activeElement !== node) node.value = writes.peek(id) ?? content;
    }, [content]);
    const color = typeof row.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(row.color) ? row.color : undefined;
    return (
      <div
        class={cut ? 'box note cut' : 'box note'}
        data-kind="note"
        data-id={id}
        style={{ ...px(box), ...marks, background: color, color: color ? '#26221a' : undefined }}
        onPointerDown={(e) => {
          if (atGrip(e)) acts.current!.resize(e, 'note', row);
        }}
      >
        <div
          class="handle"
          role="button"
          tabIndex={0}
          aria-pressed={picked}
          onKeyDown={(e) => acts.current!.pick(e, 'note', row)}
          onPointerDown={(e) => acts.current!.drag(e, 'note', row)}
          onContextMenu={(e) => acts.current!.menu(e, 'note', row)}
        >
          Note
        </div>
        <textarea
          class="content"
          maxLength={NOTE_MAX}
          aria-label="Note"
          onInput={(e) => writes.write(id, (e.currentTarget as HTMLTextAreaElement).value)}
          onBlur={() => {
            writes.flush(id);
          }}
          ref={text}
        />
        <ErrorSlot name="canvasNote.update" text={error} />
      </div>
    );
  },
);
