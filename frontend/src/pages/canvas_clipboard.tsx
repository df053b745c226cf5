// The canvas's cut, copy and paste (the buttons and Control+X/C/V). Notes
// travel in the core's canvas format: a cut leaves them where they are until
// a paste moves them, keeping their ids, into any context. Web apps travel as
// their addresses in the clipboard's text; a cut web app leaves its canvas
// once the paste made it anew. Pasted cards land in free space.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { CanvasClipboardRead } from '../../../src/bindings/bindings';
import { errorText, type Pool, type Row } from '../bridge';

import { core, db } from '../lib/core';
import { boxOf, newAppScale, placeBox, type Box, type Size } from '../lib/geometry';
import {
  CHANGED,
  NOT_KEPT,
  NO_ROOM,
  PASTE_NOTES_MAX,
  TOO_MANY,
  completesCut,
  copyPlan,
  inView,
  pastePlan,
  placeAll,
  textPlan,
  type AppCut,
  type ClipContent,
  type Pick,
} from '../lib/canvas_clipboard';
import { geometry, newId, useBridgeEvent } from '../shared';
import { madeWithName } from './app_use';

// The core's view of its pending cut.
interface PendingCut {
  revision?: number;
  operationId?: string | null;
  sources?: { entity?: { id?: unknown } | null }[] | null;
}

// A cut of web apps lasts as long as the page: the core keeps none for them.
let appCut: AppCut | null = null;

const count = (n: number, one: string, many: string) => (n === 1 ? '1 ' + one : n + ' ' + many);
const NO_GEOMETRY = 'The canvas geometry could not be read.';
const notAnAddress = (url: string) => `“${url.slice(0, 200)}” is not a web address: it needs http:// or https:// and a host.`;

// Keys typed into a field (a note, the address, a live page's keys) are that field's own.
function typingInField(target: EventTarget | null) {
  const el = target as HTMLElement | null;
  return !!el && (el.matches?.('input, textarea, select') || el.isContentEditable);
}

export function useCanvasClipboard(o: {
  contextId: string;
  selected: Pick[];
  clearSelected: () => void;
  apps: Pool<Row>;
  notes: Pool<Row>;
  taken: () => Box[];
  size: Size;
  stage: Record<string, unknown>;
  gone: { current: boolean };
  fail: (text: string | null) => void;
  // Moves the view to a pasted card that landed beside it.
  reveal: (spot: { positionX: number; positionY: number }) => void;
  // Draws the canvas again (at its next frame).
  changed: () => void;
  // Whether the canvas is the page shown: one left for another page, still
  // in it for a moment, takes no keys.
  shown: () => boolean;
}) {
  const [status, setStatus] = useState<string | null>(null);
  // What is cut and waits for a paste: the core's notes, the page's web apps.
  // Kept in a ref and drawn at the next frame with the canvas's pools.
  const cutNotes = useRef<{ revision: number; operationId: string | null; ids: string[] }>({
    revision: -1,
    operationId: null,
    ids: [],
  });
  const [cutApps, setCutApps] = useState<string[]>(appCut ? appCut.ids : []);
  const takeCut = (view: PendingCut | null | undefined) => {
    if (!view || typeof view.revision !== 'number') return;
    const ids = (Array.isArray(view.sources) ? view.sources : [])
      .slice(0, 1000)
      .map((s) => s && s.entity && s.entity.id)
      .filter((id): id is string => typeof id === 'string');
    // The newest view wins, whichever of the reply and the event comes last.
    if (view.revision! < cutNotes.current.revision) return;
    cutNotes.current = { revision: view.revision!, operationId: view.operationId ?? null, ids };
    latest.current.changed();
  };
  useLayoutEffect(() => {
    core.canvasPendingCut().then(takeCut, () => {});
  }, []);
  useBridgeEvent('canvas-pending-cut-changed-event', (event) => takeCut(event.payload));
  const setAppCut = (cut: AppCut | null) => {
    appCut = cut;
    setCutApps(cut ? cut.ids : []);
  };
  const busy = useRef(false);
  const latest = useRef(o);
  latest.current = o;

  const run = async (work: () => Promise<string>) => {
    if (busy.current) return;
    busy.current = true;
    latest.current.fail(null);
    setStatus(null);
    try {
      const done = await work();
      if (!latest.current.gone.current) setStatus(done);
    } catch (e) {
      if (!latest.current.gone.current) latest.current.fail(errorText(e));
    } finally {
      busy.current = false;
    }
  };

  const copy = (cut: boolean) =>
    run(async () => {
      const { selected, apps } = latest.current;
      const plan = copyPlan(selected);
      if (plan.kind === 'refused') throw new Error(plan.text);
      if (plan.kind === 'notes') {
        const kept = await core.canvasClipboardWrite(
          plan.ids.map((id) => ({ kind: 'note', id })),
          cut,
        );
        if (kept !== true) throw new Error(NOT_KEPT);
        setAppCut(null);
        latest.current.clearSelected();
        const what = count(plan.ids.length, 'note', 'notes');
        return cut ? `${what} cut: paste to move ${plan.ids.length === 1 ? 'it' : 'them'}.` : `${what} copied.`;
      }
      const text = plan.ids.map((id) => String(apps.get(id)?.url ?? '')).join('\n');
      await core.clipboardWrite(text, null);
      setAppCut(cut ? { text, ids: plan.ids } : null);
      latest.current.clearSelected();
      const what = count(plan.ids.length, 'web app', 'web apps');
      return cut ? `${what} cut: paste to move ${plan.ids.length === 1 ? 'it' : 'them'}.` : `${what} copied.`;
    });

  const pasteNotes = async (read: CanvasClipboardRead, content: ClipContent) => {
    const { contextId, taken, size, stage } = latest.current;
    // Each card is placed by a search of the free space: a paste places a bounded number.
    if (content.entities.length > PASTE_NOTES_MAX) throw new Error(TOO_MANY);
    const spots = placeAll(
      geometry!,
      'note',
      content.entities.map((e) => e.scale),
      taken(),
      size,
      stage,
    );
    if (!spots) throw new Error(NO_ROOM);
    const send = (asCopy: boolean) => {
      const plan = pastePlan(content, read.pending?.operationId ?? null, spots, newId, asCopy);
      return core.canvasClipboardPaste({
        content,
        contextId,
        placements: plan.placements,
        operationId: plan.operationId,
        scope: read.scope,
      });
    };
    let outcome = await send(false);
    // The cut's notes changed since the cut: they can only come as copies.
    const copied = outcome === 'needsCopyPlan';
    if (copied) outcome = await send(true);
    if (outcome !== 'applied') throw new Error(CHANGED);
    if (!inView(geometry!, 'note', spots[0], content.entities[0].scale, size, stage)) latest.current.reveal(spots[0]);
    const moved = !copied && read.pending?.operationId === content.operationId;
    return `${count(content.entities.length, 'note', 'notes')} ${moved ? 'moved here' : 'pasted'}.`;
  };

  const pasteText = async (text: string | null | undefined) => {
    const { contextId, taken, size, stage } = latest.current;
    const plan = textPlan(text);
    if (plan.kind === 'refused') throw new Error(plan.text);
    if (plan.kind === 'note') {
      const [spot] = placeAll(geometry!, 'note', [1], taken(), size, stage) ?? [];
      if (!spot) throw new Error(NO_ROOM);
      await db.noteCreate({ id: newId(), contextId, ...spot, content: plan.text });
      if (!inView(geometry!, 'note', spot, 1, size, stage)) latest.current.reveal(spot);
      return 'The text was pasted as a note.';
    }
    // The core's reading of each address, before anything is made.
    const shown = await core.formatUrls(plan.urls);
    const origins = plan.urls.map((url, i) => {
      const origin = shown && shown[i] && shown[i]!.origin;
      if (!origin) throw new Error(notAnAddress(url));
      return origin;
    });
    // Web apps the size of a small browser window, each where there is room
    // (out of view when the view has none), clear of the ones before it.
    const scale = newAppScale(geometry!, size, Number(stage?.scale) || 1);
    const boxes = taken();
    const spots = plan.urls.map(() => {
      const at = placeBox(geometry!, 'app', boxes, size, stage, scale);
      boxes.push(boxOf(geometry!, 'app', { position_x: at.positionX, position_y: at.positionY, scale }, size, stage));
      return at;
    });
    for (let i = 0; i < plan.urls.length; i += 1) {
      const id = newId();
      const name = origins[i].replace(/^https?:\/\//, '');
      madeWithName(id, name);
      await db.appCreate({ id, contextId, name, url: plan.urls[i], scale, positionX: spots[i].positionX, positionY: spots[i].positionY });
    }
    if (!spots[0].inView) latest.current.reveal(spots[0]);
    const what = count(plan.urls.length, 'web app', 'web apps');
    if (completesCut(appCut, text)) {
      const cut = appCut;
      setAppCut(null);
      for (const id of cut.ids) await db.appRemove(id);
      return `${what} moved here.`;
    }
    return `${what} pasted.`;
  };

  const paste = () =>
    run(async () => {
      if (!geometry) throw new Error(NO_GEOMETRY);
      const read = await core.canvasClipboardRead();
      const content = read && read.content;
      if (content && Array.isArray(content.entities) && content.entities.length > 0) return pasteNotes(read, content);
      return pasteText(read && read.payload ? read.payload.text : null);
    });

  // Escape lets go of a cut: its cards stay where they are.
  const cancelCut = () => {
    const op = cutNotes.current.operationId;
    if (op === null && appCut === null) return false;
    setAppCut(null);
    setStatus('The cut was let go; the cards stay where they are.');
    if (op !== null)
      core.canvasPendingCutCancel(op).catch((e) => {
        if (!latest.current.gone.current) latest.current.fail(errorText(e));
      });
    return true;
  };

  const keys = useRef({ copy, paste, cancelCut, shown: o.shown });
  keys.current = { copy, paste, cancelCut, shown: o.shown };
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!keys.current.shown()) return;
      // An Escape that closes a dialog or was taken by a field is not the canvas's.
      if (
        e.key === 'Escape' &&
        !e.defaultPrevented &&
        !e.ctrlKey &&
        !e.metaKey &&
        !e.altKey &&
        !typingInField(e.target) &&
        !(e.target as HTMLElement | null)?.closest?.('dialog')
      ) {
        if (keys.current.cancelCut()) e.preventDefault();
        return;
      }
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || typingInField(e.target)) return;
      const key = e.key.toLowerCase();
      if (key !== 'x' && key !== 'c' && key !== 'v') return;
      e.preventDefault();
      if (key === 'v') keys.current.paste();
      else keys.current.copy(key === 'x');
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const cut = new Set([...cutNotes.current.ids, ...cutApps]);
  return { status, copy, paste, cut };
}
