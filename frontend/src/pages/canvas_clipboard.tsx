// The canvas's cut, copy and paste (the buttons and Control+X/C/V). Notes
// travel in the core's canvas format: a cut leaves them where they are until
// a paste moves them, keeping their ids, into any context. Web apps travel as
// their addresses in the clipboard's text; a cut web app leaves its canvas
// once the paste made it anew. Pasted cards land in free space.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Pool, type Row } from '../bridge';
import { call, commands, mutations } from '../commands';
import { type Box, type Size } from '../lib/geometry';
import {
  CHANGED, NOT_KEPT, NO_ROOM, completesCut, copyPlan, inView, pastePlan, placeAll, textPlan,
  type AppCut, type ClipContent, type Pick,
} from '../lib/canvas_clipboard';
import { bridge, geometry, newId } from '../shared';

interface ClipboardRead {
  payload?: { text?: string | null; customJson?: string | null } | null;
  content?: ClipContent | null;
  pending?: { operationId?: string | null } | null;
  scope?: unknown;
}

// A cut of web apps lasts as long as the page: the core keeps none for them.
let appCut: AppCut | null = null;

const count = (n: number, one: string, many: string) => (n === 1 ? '1 ' + one : n + ' ' + many);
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
}) {
  const [status, setStatus] = useState<string | null>(null);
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

  const copy = (cut: boolean) => run(async () => {
    const { selected, apps } = latest.current;
    const plan = copyPlan(selected);
    if (plan.kind === 'refused') throw new Error(plan.text);
    if (plan.kind === 'notes') {
      const kept = await call<boolean>(bridge, commands.canvasClipboardWrite(plan.ids.map((id) => ({ kind: 'note', id })), cut));
      if (kept !== true) throw new Error(NOT_KEPT);
      appCut = null;
      latest.current.clearSelected();
      const what = count(plan.ids.length, 'note', 'notes');
      return cut ? `${what} cut: paste to move ${plan.ids.length === 1 ? 'it' : 'them'}.` : `${what} copied.`;
    }
    const text = plan.ids.map((id) => String(apps.get(id)?.url ?? '')).join('\n');
    await call(bridge, commands.clipboardWrite(text, null));
    appCut = cut ? { text, ids: plan.ids } : null;
    latest.current.clearSelected();
    const what = count(plan.ids.length, 'web app', 'web apps');
    return cut ? `${what} cut: paste to move ${plan.ids.length === 1 ? 'it' : 'them'}.` : `${what} copied.`;
  });

  const pasteNotes = async (read: ClipboardRead, content: ClipContent) => {
    const { contextId, taken, size, stage } = latest.current;
    const spots = placeAll(geometry!, 'note', content.entities.map((e) => e.scale), taken(), size, stage);
    if (!spots) throw new Error(NO_ROOM);
    const send = (asCopy: boolean) => {
      const plan = pastePlan(content, read.pending?.operationId ?? null, spots, newId, asCopy);
      return call<string>(bridge, commands.canvasClipboardPaste({ content, contextId, placements: plan.placements, operationId: plan.operationId, scope: read.scope }));
    };
    let outcome = await send(false);
    // The cut's notes changed since the cut: they can only come as copies.
    if (outcome === 'needsCopyPlan') outcome = await send(true);
    if (outcome !== 'applied') throw new Error(CHANGED);
    if (!inView(geometry!, 'note', spots[0], content.entities[0].scale, size, stage)) latest.current.reveal(spots[0]);
    return `${count(content.entities.length, 'note', 'notes')} pasted.`;
  };

  const pasteText = async (text: string | null | undefined) => {
    const { contextId, taken, size, stage } = latest.current;
    const plan = textPlan(text);
    if (plan.kind === 'refused') throw new Error(plan.text);
    if (plan.kind === 'note') {
      const [spot] = placeAll(geometry!, 'note', [1], taken(), size, stage) ?? [];
      if (!spot) throw new Error(NO_ROOM);
      await call(bridge, mutations.noteCreate({ id: newId(), contextId, ...spot, content: plan.text }));
      if (!inView(geometry!, 'note', spot, 1, size, stage)) latest.current.reveal(spot);
      return 'The text was pasted as a note.';
    }
    // The core's reading of each address, before anything is made.
    const shown = await call<({ origin?: string } | null)[] | null>(bridge, commands.formatUrls(plan.urls));
    const origins = plan.urls.map((url, i) => {
      const origin = shown && shown[i] && shown[i]!.origin;
      if (!origin) throw new Error(notAnAddress(url));
      return origin;
    });
    const spots = placeAll(geometry!, 'app', plan.urls.map(() => 1), taken(), size, stage);
    if (!spots) throw new Error(NO_ROOM);
    for (let i = 0; i < plan.urls.length; i += 1) {
      await call(bridge, mutations.appCreate({
        id: newId(), contextId, name: origins[i].replace(/^https?:\/\//, ''), url: plan.urls[i], scale: 1, ...spots[i],
      }));
    }
    if (!inView(geometry!, 'app', spots[0], 1, size, stage)) latest.current.reveal(spots[0]);
    const what = count(plan.urls.length, 'web app', 'web apps');
    if (completesCut(appCut, text)) {
      const cut = appCut;
      appCut = null;
      for (const id of cut.ids) await call(bridge, mutations.appRemove(id));
      return `${what} moved here.`;
    }
    return `${what} pasted.`;
  };

  const paste = () => run(async () => {
    const read = await call<ClipboardRead>(bridge, commands.canvasClipboardRead());
    const content = read && read.content;
    if (content && Array.isArray(content.entities) && content.entities.length > 0) return pasteNotes(read, content);
    return pasteText(read && read.payload ? read.payload.text : null);
  });

  const keys = useRef({ copy, paste });
  keys.current = { copy, paste };
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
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

  return { status, copy, paste };
}
