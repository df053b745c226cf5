// What the canvas's cut, copy and paste decide before they call the core:
// which picked cards go on the clipboard and how, where pasted cards land
// (each in free space, clear of every card and of each other), whether a
// paste completes the pending cut (same ids) or copies (new ids), and what
// plain clipboard text becomes.
import type { CanvasClipboardContent, CanvasClipboardPlacement } from '../../../src/bindings/bindings';
import { boxOf, freeSpot, positionOf, type Box, type Geometry, type Size, type StageRow } from './geometry';

export type PickKind = 'app' | 'note' | 'split';
export interface Pick {
  kind: PickKind;
  id: string;
}

// The most addresses one paste turns into web apps, and the longest text a
// pasted note may hold (the note field's own limit).
export const PASTE_APPS_MAX = 20;
export const PASTE_NOTES_MAX = 50;
export const PASTE_TEXT_MAX = 100000;
export const URL_MAX = 8192;

export const MIXED_PICK = 'Notes and web apps go on the clipboard separately: pick only notes or only web apps.';
export const TOO_MANY_PICKED = `Pick at most ${PASTE_NOTES_MAX} notes or ${PASTE_APPS_MAX} web apps to cut or copy.`;
export const NOTHING_PICKED = 'Shift-click the cards to cut or copy first.';
export const SPLIT_PICKED = 'A split screen is not copied: undo the split, then pick its web apps.';
export const NO_ROOM = 'There is no free space left in this view of the canvas.';
export const EMPTY_CLIPBOARD = 'The clipboard is empty.';
export const TEXT_TOO_LONG = `The clipboard's text is too long for a note (at most ${PASTE_TEXT_MAX.toLocaleString('en')} characters).`;
export const NOT_KEPT = 'The clipboard did not keep what was copied; try again.';
export const CHANGED = 'The clipboard changed while pasting; paste again.';
export const TOO_MANY = `The clipboard holds more cards than one paste places (at most ${PASTE_NOTES_MAX}).`;

// How the picked cards go on the clipboard: notes through the core's canvas
// format, web apps as their addresses in plain text.
export type CopyPlan = { kind: 'notes'; ids: string[] } | { kind: 'apps'; ids: string[] } | { kind: 'refused'; text: string };

export function copyPlan(picked: Pick[]): CopyPlan {
  if (picked.length === 0) return { kind: 'refused', text: NOTHING_PICKED };
  if (picked.some((p) => p.kind === 'split')) return { kind: 'refused', text: SPLIT_PICKED };
  const notes = picked.filter((p) => p.kind === 'note').map((p) => p.id);
  const apps = picked.filter((p) => p.kind === 'app').map((p) => p.id);
  if (notes.length > 0 && apps.length > 0) return { kind: 'refused', text: MIXED_PICK };
  if (notes.length > PASTE_NOTES_MAX || apps.length > PASTE_APPS_MAX) return { kind: 'refused', text: TOO_MANY_PICKED };
  return notes.length > 0 ? { kind: 'notes', ids: notes } : { kind: 'apps', ids: apps };
}

// How far past the view a pasted card may land, in views to the right and
// below, when the view itself has no room at the card's own scale.
export const PASTE_REACH = 3;

const overlaps = (a: Box, b: Box, gap: number) =>
  a.left < b.left + b.width + gap && b.left < a.left + a.width + gap && a.top < b.top + b.height + gap && b.top < a.top + a.height + gap;

// The first free place, row by row from the top left, in the view and then in
// the area `reach` views wide and high from the view's top left corner.
export function freeSpotNear(
  geometry: Geometry,
  kind: 'app' | 'note',
  taken: Box[],
  size: Size,
  stage: StageRow | null | undefined,
  scale: number,
  reach = PASTE_REACH,
) {
  const inView = freeSpot(geometry, kind, taken, size, stage, scale);
  if (inView || reach <= 1) return inView;
  const box = boxOf(geometry, kind, { position_x: 0, position_y: 0, scale }, size, stage);
  const gap = geometry.gap.x * size.width;
  const step = Math.max(8, Math.round(gap * 2));
  for (let top = gap; top + box.height <= size.height * reach; top += step) {
    for (let left = gap; left + box.width <= size.width * reach; left += step) {
      const at = { left, top, width: box.width, height: box.height };
      if (!taken.some((t) => overlaps(at, t, gap))) return positionOf(left, top, size, stage);
    }
  }
  return null;
}

// Places boxes one after another: each lands where the free-space search
// finds room at its own scale, and the next keeps clear of it too. Null when
// one of them finds no room.
export function placeAll(
  geometry: Geometry,
  kind: 'app' | 'note',
  scales: number[],
  taken: Box[],
  size: Size,
  stage?: StageRow | null,
  reach = PASTE_REACH,
) {
  const boxes = [...taken];
  const spots: { positionX: number; positionY: number }[] = [];
  for (const scale of scales) {
    const spot = freeSpotNear(geometry, kind, boxes, size, stage, scale, reach);
    if (!spot) return null;
    spots.push(spot);
    boxes.push(boxOf(geometry, kind, { position_x: spot.positionX, position_y: spot.positionY, scale }, size, stage));
  }
  return spots;
}

// Whether a spot's box lies wholly in the view.
export function inView(
  geometry: Geometry,
  kind: 'app' | 'note',
  spot: { positionX: number; positionY: number },
  scale: number,
  size: Size,
  stage?: StageRow | null,
) {
  const b = boxOf(geometry, kind, { position_x: spot.positionX, position_y: spot.positionY, scale }, size, stage);
  return b.left >= 0 && b.top >= 0 && b.left + b.width <= size.width && b.top + b.height <= size.height;
}

// The canvas content as the core reads it off the clipboard.
// The clipboard's canvas content and a pasted note's place, as the core has them.
export type ClipContent = CanvasClipboardContent;
export type Placement = CanvasClipboardPlacement;

// A paste completes the pending cut when the cut is the content on the
// clipboard: the notes move and keep their ids. Otherwise they are copies
// with new ids (also after the core answered "needsCopyPlan").
export function pastePlan(
  content: ClipContent,
  pendingOperationId: string | null,
  spots: { positionX: number; positionY: number }[],
  newId: () => string,
  asCopy = false,
) {
  const move = !asCopy && pendingOperationId !== null && pendingOperationId === content.operationId;
  const placements: Placement[] = content.entities.map((e, i) => ({
    entityId: e.id,
    id: move ? e.id : newId(),
    position: { x: spots[i].positionX, y: spots[i].positionY },
  }));
  return { operationId: move ? content.operationId : null, placements };
}

// What plain clipboard text becomes on the canvas: web apps when every
// non-blank line is one http(s) address (the core still reads each), else
// one note holding the text.
export type TextPlan = { kind: 'apps'; urls: string[] } | { kind: 'note'; text: string } | { kind: 'refused'; text: string };

const ADDRESS = /^https?:\/\/[^\s/?#]+[^\s]*$/i;

export function textPlan(text: string | null | undefined): TextPlan {
  if (typeof text !== 'string' || text.trim() === '') return { kind: 'refused', text: EMPTY_CLIPBOARD };
  if (text.length > PASTE_TEXT_MAX) return { kind: 'refused', text: TEXT_TOO_LONG };
  const lines = text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
  if (lines.length <= PASTE_APPS_MAX && lines.every((l) => l.length <= URL_MAX && ADDRESS.test(l))) return { kind: 'apps', urls: lines };
  return { kind: 'note', text: text.replace(/\r\n?/g, '\n') };
}

// The web apps a paste makes complete a cut of web apps when the clipboard
// still holds exactly the text that cut wrote.
export interface AppCut {
  text: string;
  ids: string[];
}
export function completesCut(cut: AppCut | null, text: string | null | undefined): cut is AppCut {
  return cut !== null && typeof text === 'string' && text === cut.text;
}
