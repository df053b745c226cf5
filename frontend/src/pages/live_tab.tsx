// A web app's tab drawn live: the front end creates and shows the tab at the
// surface's rectangle (its viewport), streams its frames into a <canvas> and
// passes the user's pointer, wheel, keys, paste and focus on to it. The last
// frame of every tab is kept for the page's lifetime, so a card that waits
// for a stream, or whose tab was suspended, still shows its page. The page's
// cursor is the surface's, and a link under the pointer shows its address
// at the lower left, as a browser shows it. The page's pop-up windows are
// drawn over it (live_popups.tsx), and while one is open the page's own
// navigation waits, which the surface says. A tab that
// plays sound, or was muted, shows a button that mutes or unmutes it, and
// the surface's own menu drives the page. A permission the page asks for is
// asked of the person over the surface.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, rawErrorText, type TabFrame } from '../bridge';
import { type Rect } from '../commands';
import { drawPicture, FramePixels, releasePicture, type Picture } from '../lib/frame_pixels';
import {
  ClickCounter,
  FrameQueue,
  keyHandler,
  pointerInput,
  registerTabPoint,
  SurfaceKeep,
  tabPoint,
  textHandler,
  wheelInput,
  type Area,
  type Size,
  type TabInput,
} from '../lib/live';
import { HOLD_NOTICE } from '../lib/popups';
import { LivePopups } from './live_popups';
import { CHOOSER_NOTICE, nextChoosersOpen } from '../lib/file_chooser';
import { bridge, tabMoves, useGone } from '../shared';
import { pageMenu, soundButton, type MenuItem } from '../lib/menus';
import { Menu, useMenu } from './menus';
import { engineCommand, ENGINE_NAVIGATION, readPageMenu, withOwnEntries } from '../lib/page_menu';
import { refreshMute, tabSound, toggleMute } from './menus_sound';
import { PasswordOfferBar, PasswordPickerMenu } from './password_offer';
import { PermissionPromptBar } from './permission_prompt';
import { core, onEvent } from '../lib/core';
import { tabOpenings, type Place } from '../lib/tab_openings';
import { rectPass, type RectSync } from '../lib/rect_pass';

// elsewhere: another window (the same canvas in a second browser) shows the
// page; a click on "Show here" takes it over.
export type LiveState = 'opening' | 'streaming' | 'waiting' | 'suspended' | 'stopped' | 'elsewhere';

// What the page keeps of each tab: its last frame as it came (a JPEG of
// tens of KiB, where its pixels would be MiBs), by tab id.
const LAST_FRAMES_MAX = 32;
const lastFrames = new Map<string, Uint8Array<ArrayBuffer>>();
function keepFrame(tabId: string, bytes: Uint8Array<ArrayBuffer>) {
  lastFrames.delete(tabId);
  lastFrames.set(tabId, bytes);
  while (lastFrames.size > LAST_FRAMES_MAX) lastFrames.delete(lastFrames.keys().next().value as string);
}
// A web app taken off the canvas (here or from another window) lets its tab
// go: a hidden tab stayed in the engine's memory (about 28 MiB a page) until
// the live-tab limit suspended it. `ids` are the canvas's web apps, hidden
// ones included; null while they are loading or could not be read.
export function useReleasedTabs(ids: string[] | null) {
  const before = useRef<Set<string> | null>(null);
  useLayoutEffect(() => {
    if (ids === null) return;
    const now = new Set(ids);
    for (const id of before.current ?? []) {
      if (now.has(id)) continue;
      lastFrames.delete(id);
      core.closeTab(id).catch(() => {});
    }
    before.current = now;
  }, [ids]);
}

// A stream starts once the tab's browser is built (the engine has nothing
// to stream before): the tab core is asked until it lists the tab in memory.
// A start that fails while the tab settles is tried again a few times.
const START_RETRIES = 20;
const START_RETRY_MS = 250;
const BUILD_POLLS = 120;
const SUSPENDED = /is suspended$/;
// The stream's refusal while another window streams the tab, and the reason
// that window's stream stops with when this one takes it over.
const STREAMED_ELSEWHERE = 403;
const SHOWN_ELSEWHERE = 'shown elsewhere';
const failureCode = (e: unknown) => (e && typeof e === 'object' ? (e as { code?: unknown }).code : undefined);
// Input events waiting for the one on its way (the tab core takes 200 a second).
const INPUT_QUEUE_MAX = 200;
// The page's menu asked for in the input's order.
const MENU_INPUT = 'menu';
// A rect that waits behind the inputs before it.
const RECT_INPUT = 'rect';

export interface LiveTabProps {
  tabId: string;
  url: string;
  profileId: string;
  contextId: string;
  scroll?: { x: number; y: number };
  class?: string;
  // Pointer presses the surface leaves to its container (a card's resize grip).
  leave?: (e: PointerEvent) => boolean;
  onError?: (text: string | null) => void;
  onState?: (state: LiveState) => void;
}

// The page's tabs are opened after the frame that draws their cards, and
// their surfaces measured together once a frame.
const openings = tabOpenings();
const rects = rectPass();

// The canvas placed the layer under its cards without rendering them (it
// came to rest after a held animation): every live surface is measured again.
export const surfacesMoved = () => rects.moved();

const rectOf = (r: Place): Rect => ({
  x: Math.round(r.left),
  y: Math.round(r.top),
  width: Math.max(1, Math.round(r.width)),
  height: Math.max(1, Math.round(r.height)),
});

const NO_SIZE = { width: 1, height: 1 };

const sameRect = (a: Rect | null, b: Rect) => !!a && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

export function LiveTab(props: LiveTabProps) {
  const { tabId } = props;
  const surface = useRef<HTMLCanvasElement>(null);
  // The keys and text go through a field of their own, so that input
  // methods and pasting work as in any field of the page.
  const keys = useRef<HTMLTextAreaElement>(null);
  const latest = useRef(props);
  latest.current = props;
  const [state, setState] = useState<LiveState>('opening');
  const [cursor, setCursor] = useState('default');
  const [link, setLink] = useState<string | null>(null);
  const [hovered, setHovered] = useState(false);
  // The page's pop-ups (drawn by LivePopups) and whether one holds its navigation.
  const [popups, setPopups] = useState(0);
  const [hold, setHold] = useState(false);
  const popupOpen = useRef(false);
  const holdTimer = useRef(0);
  // file chooser: the desktop's chooser the page opened, while it is open.
  const [choosers, setChoosers] = useState(0);
  const sound = tabSound(tabId);
  const nav = useRef({ canBack: false, canForward: false, loading: false });
  const menu = useMenu();
  const stateRef = useRef<LiveState>('opening');
  const gone = useGone();
  const s = useRef({
    opened: false,
    streaming: false,
    sentRect: null as Rect | null,
    // Where the tab was made, until its first opening sends it.
    createdAt: null as Rect | null,
    retries: 0,
    retryTimer: 0,
    pendingMove: null as TabInput | null,
    moveFrame: 0,
    queue: null as FrameQueue<TabFrame, Picture> | null,
    inputs: [] as TabInput[],
    inputBusy: false,
    takingOver: false,
  }).current;

  const fail = (e: unknown) => {
    if (!gone.current) latest.current.onError?.(errorText(e));
  };
  const toState = (next: LiveState) => {
    if (gone.current) return;
    stateRef.current = next;
    setState(next);
    latest.current.onState?.(next);
  };

  const rect = (): Rect => rectOf((surface.current as HTMLCanvasElement).getBoundingClientRect());
  const measured = useRef<RectSync<Rect>>({
    read: () => (!s.opened || gone.current || !surface.current ? null : rect()),
    send: (r) => {
      if (!s.opened || gone.current || sameRect(s.sentRect, r)) return;
      if (s.inputs.length === 0) {
        if (tabMoves.move(latest.current.tabId, r, fail)) s.sentRect = r;
        return;
      }
      // The inputs waiting were mapped to the size the tab has: a move that
      // overtook them (a release behind its press) would put them elsewhere.
      const last = s.inputs.length - 1;
      const queued: TabInput = { type: RECT_INPUT, ...r };
      if (s.inputs[last].type === RECT_INPUT) s.inputs[last] = queued;
      else s.inputs.push(queued);
      s.sentRect = r;
    },
  }).current;
  // Where layout is clean anyway (a resize observed), read at once.
  const syncRect = () => {
    const r = measured.read();
    if (r) measured.send(r);
  };
  // Measured in the page's one pass of the frame, after the whole render's
  // layout effects: the canvas sets its layer's scale after its cards'
  // effects, and a card measured before that (its new layout under the old
  // scale) would give its page a size that stays wrong until the next move.
  const remeasure = () => rects.mark(measured);
  useLayoutEffect(() => {
    if (s.opened) remeasure();
  });

  const startWhenBuilt = (polls = BUILD_POLLS) => {
    if (gone.current || !s.opened) return;
    core.tabsInMemory().then((ids) => {
      if (gone.current || !s.opened) return;
      if (Array.isArray(ids) && ids.includes(tabId)) startStream();
      else if (polls > 0) s.retryTimer = window.setTimeout(() => startWhenBuilt(polls - 1), START_RETRY_MS);
      else fail(`The page of ${latest.current.url.slice(0, 200)} did not open.`);
    }, fail);
  };

  const startStream = () => {
    if (gone.current || !s.opened || document.hidden) return;
    window.clearTimeout(s.retryTimer);
    s.queue?.restart();
    const takeOver = s.takingOver;
    core.startTabStream(tabId, window.devicePixelRatio || 1, takeOver).then(
      (reply) => {
        s.takingOver = false;
        s.retries = 0;
        s.streaming = true;
        // Showing the tab let its sound through.
        refreshMute(tabId).catch(() => {});
        latest.current.onError?.(null);
        toState(reply === 'streaming' ? 'streaming' : 'waiting');
      },
      (e) => {
        const text = rawErrorText(e);
        if (failureCode(e) === STREAMED_ELSEWHERE) {
          s.takingOver = false;
          elsewhere();
          return;
        }
        if (SUSPENDED.test(text)) {
          s.takingOver = false;
          s.opened = false;
          toState('suspended');
          return;
        }
        if (gone.current || !bridge.connected()) return;
        // A start tried again while the tab settles still takes it over.
        if (s.retries++ < START_RETRIES) s.retryTimer = window.setTimeout(startStream, START_RETRY_MS);
        else {
          s.takingOver = false;
          fail(e);
        }
      },
    );
  };
  const stopStream = () => {
    window.clearTimeout(s.retryTimer);
    if (!s.streaming) return;
    s.streaming = false;
    core.stopTabStream(tabId).catch(() => {});
  };

  // Another window shows the page: this one leaves the tab's rectangle and
  // its showing to that window until the person takes it over.
  const elsewhere = () => {
    s.opened = false;
    s.streaming = false;
    toState('elsewhere');
  };
  const showHere = () => {
    s.takingOver = true;
    s.retries = 0;
    show();
  };

  // Shows the tab (resuming it when it was suspended) and streams it.
  // `built`: the tab core listed the tab in memory just before, so its
  // browser is there to stream without asking again.
  const show = (built = false) => {
    toState('opening');
    // A card of this tab that went before may still be hiding it.
    void tabMoves.hidden(tabId).then(() => {
      if (!gone.current) core.openTab(tabId).then(opened(built), fail);
    });
  };
  const opened = (built: boolean) => () => {
    if (gone.current) return;
    s.opened = true;
    tabMoves.opened(tabId);
    s.sentRect = null;
    // Placed at once, before anything else is asked of the tab: at its
    // first opening where it was made (read by the openings' pass, so no
    // layout is read again), at a later showing where the surface stands
    // now. The frame's pass follows any change since.
    const createdAt = s.createdAt;
    s.createdAt = null;
    if (createdAt) measured.send(createdAt);
    else syncRect();
    remeasure();
    if (built) startStream();
    else startWhenBuilt();
  };

  // Makes the tab (a tab that exists stays as it is) and shows it, unless it
  // was drawn before and is no longer in memory: then it was suspended and
  // waits for a click.
  // `at`: where the surface stands, when the caller has just read it.
  const begin = (at?: Rect) => {
    const { url, profileId, contextId, scroll } = latest.current;
    const drawn = lastFrames.has(tabId);
    const made = at ?? rect();
    s.createdAt = made;
    core
      .createTab({ id: tabId, url, profileId, contextId, rect: made, scrollPos: scroll ?? { x: 0, y: 0 } })
      .then(() => (drawn ? core.tabsInMemory() : null))
      .then((inMemory) => {
        if (gone.current) return;
        const listed = Array.isArray(inMemory) && inMemory.includes(tabId);
        if (drawn && !listed) {
          s.createdAt = null;
          toState('suspended');
        } else show(listed);
      }, fail);
  };

  useLayoutEffect(() => {
    const node = surface.current as HTMLCanvasElement;
    // Until the tab is asked for after the frame (below).
    let waitingOpen = true;
    // The last frame the page kept of the tab, until the stream draws one:
    // at the start, and when the surface is seen again after it let its
    // pixels go.
    let streamed = 0;
    const drawKept = () => {
      const kept = lastFrames.get(tabId);
      if (!kept) return;
      const before = streamed;
      new FramePixels().decode(kept).then(
        (picture) => {
          if (streamed !== before || gone.current || !keep.drawing()) releasePicture(picture);
          else drawPicture(surface.current, picture);
        },
        () => {},
      );
    };
    const keep = new SurfaceKeep(() => surface.current, drawKept);
    keep.pageVisible(!document.hidden);
    drawKept();
    const pixels = new FramePixels();
    s.queue = new FrameQueue<TabFrame, Picture>(
      (frame) => pixels.decode(frame.image as Uint8Array<ArrayBuffer>),
      (picture, frame) => {
        streamed += 1;
        if (keep.drawing()) drawPicture(surface.current, picture);
        else releasePicture(picture);
        keepFrame(tabId, frame.image as Uint8Array<ArrayBuffer>);
      },
      releasePicture,
    );
    const seen = new IntersectionObserver((entries) => keep.inView(entries[entries.length - 1].isIntersecting));
    seen.observe(node);
    const stops = [
      // Out of sight a frame is only kept, not decoded.
      bridge.tabFrames(tabId, (frame) => {
        if (keep.drawing()) s.queue?.push(frame);
        else keepFrame(tabId, frame.image as Uint8Array<ArrayBuffer>);
      }),
      // The tab core names the cursor from a fixed list and gives only web
      // and mail addresses, bounded in length.
      onEvent('tab-cursor-event', (event) => {
        const data = (event.payload as { data?: { id?: unknown; cursor?: unknown; link?: unknown } } | null)?.data;
        if (!data || data.id !== tabId || gone.current) return;
        setCursor(typeof data.cursor === 'string' ? data.cursor : 'default');
        setLink(typeof data.link === 'string' ? data.link : null);
      }),
      // file chooser
      onEvent('browser-file-dialog-event', (event) => {
        if (!gone.current) setChoosers((old) => nextChoosersOpen(old, event.payload, tabId));
      }),
      onEvent('nav-state-event', ({ payload }) => {
        const d = payload?.data;
        if (!d || d.id !== tabId) return;
        nav.current = { canBack: d.can_back === true, canForward: d.can_forward === true, loading: d.is_loading === true };
        popupOpen.current = d.popup_open === true;
        if (!popupOpen.current) setHold(false);
      }),
      onEvent('tab-stream-state-event', (event) => {
        const data = (event.payload as { data?: { id?: unknown; state?: unknown; reason?: unknown } } | null)?.data;
        if (!data || data.id !== tabId) return;
        if (data.state === 'streaming') toState('streaming');
        else if (data.state === 'stopped') {
          // Every window of the page hears it: the one taking over goes on.
          if (data.reason === SHOWN_ELSEWHERE) {
            if (!s.takingOver && stateRef.current !== 'elsewhere') elsewhere();
            return;
          }
          if (stateRef.current === 'elsewhere') return;
          s.streaming = false;
          if (data.reason !== 'connection closed') toState('stopped');
        }
      }),
      // A lost connection ended the stream: shown and streamed again once it is back.
      bridge.connection((open) => {
        if (!open) {
          s.streaming = false;
          return;
        }
        if (s.opened) show();
        else if (stateRef.current === 'opening' && !waitingOpen) begin();
      }),
    ];
    const visibility = () => {
      keep.pageVisible(!document.hidden);
      if (document.hidden) stopStream();
      else startStream();
    };
    document.addEventListener('visibilitychange', visibility);
    const observer = new ResizeObserver(syncRect);
    observer.observe(node);
    window.addEventListener('resize', remeasure);
    stops.push(
      // After a cancelled exit the tab core may hold an older rect.
      tabMoves.onThaw(() => {
        s.sentRect = null;
        remeasure();
      }),
      rects.follow(measured),
    );

    const dropOpening = openings.add({
      measure: () => node.getBoundingClientRect(),
      open: (at) => {
        waitingOpen = false;
        begin(rectOf(at));
      },
    });

    return () => {
      dropOpening();
      stops.forEach((stop) => stop());
      document.removeEventListener('visibilitychange', visibility);
      observer.disconnect();
      seen.disconnect();
      window.removeEventListener('resize', remeasure);
      window.cancelAnimationFrame(s.moveFrame);
      s.queue?.close();
      // Its pixels go now, not whenever the element is collected.
      node.width = 0;
      node.height = 0;
      stopStream();
      if (s.opened) tabMoves.hide(tabId);
      s.opened = false;
    };
  }, [tabId]);

  // One input call at a time, each after the one before was answered: the
  // bridge may handle calls side by side, and a release that overtook its
  // press would be no click. For the same reason an input waits for the
  // rect given before it, whose size it was mapped to. A move waiting
  // behind others gives way to a newer one.
  const pumpInput = () => {
    if (s.inputBusy || gone.current) return;
    const event = s.inputs.shift();
    if (!event) return;
    s.inputBusy = true;
    // The page's menu waits behind the input before it: the page must have
    // had the double click that picked a word before the menu is asked for.
    const deliver = (): Promise<unknown> => (event.type === MENU_INPUT ? askMenu(event) : core.tabInput(tabId, event));
    const sent = event.type === RECT_INPUT ? moveQueued(event) : (tabMoves.answered(tabId)?.then(deliver) ?? deliver());
    sent.catch(fail).finally(() => {
      s.inputBusy = false;
      pumpInput();
    });
  };
  // Sent in order before the next input, which waits for its answer.
  const moveQueued = (event: TabInput) => {
    const { x, y, width, height } = event as unknown as Rect;
    tabMoves.move(tabId, { x, y, width, height }, fail);
    return Promise.resolve();
  };
  const send = (event: TabInput) => {
    if (!s.streaming) return;
    const last = s.inputs.length - 1;
    if (event.type === 'pointerMove' && last >= 0 && s.inputs[last].type === 'pointerMove') s.inputs[last] = event;
    else if (s.inputs.length < INPUT_QUEUE_MAX) s.inputs.push(event);
    else return;
    pumpInput();
  };
  const area = (): Area => (surface.current as HTMLCanvasElement).getBoundingClientRect();
  const tabSize = () => s.sentRect ?? rect();
  // A press is mapped to where the surface stands now: a rect the pass has
  // not sent yet (a zoom step, a pan, the layer come to rest) goes first,
  // from the read the press makes anyway, so the tab has the size the press
  // was mapped to when the press reaches it.
  const pressArea = (): [Area, Size] => {
    const box = (surface.current as HTMLCanvasElement).getBoundingClientRect();
    measured.send(rectOf(box));
    return [box, s.sentRect ?? rectOf(box)];
  };
  // The move waiting for its frame goes before a press (and its rect).
  const sendPendingMove = () => {
    if (!s.pendingMove) return;
    send(s.pendingMove);
    s.pendingMove = null;
  };
  useEffect(() => registerTabPoint(tabId, (x, y) => tabPoint(x, y, area(), tabSize())), [tabId]);

  const clicks = useRef(new ClickCounter());
  const onPointer = (e: PointerEvent) => {
    if (state === 'suspended') {
      if (e.type === 'pointerdown' && e.button === 0) {
        e.preventDefault();
        e.stopPropagation();
        show();
      }
      return;
    }
    if (e.type === 'pointerdown' && latest.current.leave?.(e)) return;
    e.stopPropagation();
    const moving = e.type === 'pointermove';
    if (!moving) sendPendingMove();
    const event = moving ? pointerInput(e, area(), tabSize()) : pointerInput(e, ...pressArea());
    if (!event) return;
    // The right button's click is the engine's to press, with the page's menu.
    if (e.button === 2 && e.type !== 'pointermove') {
      if (e.type === 'pointerdown') keys.current?.focus({ preventScroll: true });
      e.preventDefault();
      return;
    }
    if (e.type === 'pointerdown') event.clickCount = clicks.current.press(e);
    else if (e.type === 'pointerup') event.clickCount = clicks.current.current();
    if (e.type === 'pointerdown') {
      keys.current?.focus({ preventScroll: true });
      (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
      e.preventDefault();
    }
    if (event.type === 'pointerMove') {
      // One move per frame of the page; the newest wins.
      if (s.pendingMove === null) {
        s.moveFrame = window.requestAnimationFrame(() => {
          const move = s.pendingMove;
          s.pendingMove = null;
          if (move) send(move);
        });
      }
      s.pendingMove = event;
      return;
    }
    send(event);
  };
  const onWheel = (e: WheelEvent) => {
    if (state === 'suspended') return;
    e.preventDefault();
    e.stopPropagation();
    sendPendingMove();
    send(wheelInput(e, ...pressArea()));
  };
  const onKey = keyHandler(send);
  const onText = textHandler(send);
  const onComposed = (e: CompositionEvent) => {
    const node = e.currentTarget as HTMLTextAreaElement;
    node.value = '';
    if (e.data) send({ type: 'text', text: e.data });
  };
  const onPaste = (e: ClipboardEvent) => {
    const text = e.clipboardData?.getData('text/plain') ?? '';
    e.preventDefault();
    if (text !== '') send({ type: 'paste', text });
  };

  // The wheel listener must be able to cancel the page's own scrolling.
  useLayoutEffect(() => {
    const node = surface.current as HTMLCanvasElement;
    const wheel = (e: WheelEvent) => latestWheel.current(e);
    node.addEventListener('wheel', wheel, { passive: false });
    return () => node.removeEventListener('wheel', wheel);
  }, []);
  const latestWheel = useRef(onWheel);
  latestWheel.current = onWheel;

  const mute = () => {
    toggleMute(tabId).catch(fail);
  };
  const copyText = (text: string | null) => {
    if (text) core.clipboardWrite(text, null).catch(fail);
  };
  const menuLink = useRef<string | null>(null);
  // The engine holds the page's menu open until a choice or its close.
  const pageMenuOpen = useRef(false);
  const onMenu = (e: MouseEvent) => {
    if (state === 'suspended') return;
    menuLink.current = link;
    const own = pageMenu({ ...nav.current, canBack: nav.current.canBack || popups > 0, link, sound });
    if (!s.streaming) {
      menu.open(e, 'Page', own);
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    sendPendingMove();
    const at = tabPoint(e.clientX, e.clientY, ...pressArea());
    menuAsk.current = { clientX: e.clientX, clientY: e.clientY, own };
    send({ type: MENU_INPUT, x: at.x, y: at.y });
  };
  const menuAsk = useRef<{ clientX: number; clientY: number; own: MenuItem[] } | null>(null);
  const askMenu = (event: TabInput) => {
    const asked = menuAsk.current;
    return core.openTabMenu(tabId, Number(event.x), Number(event.y)).then(
      (reply) => {
        // Null: the page kept the click for a menu of its own.
        const page = readPageMenu(reply);
        if (gone.current || !page || !asked) return;
        menuLink.current = page.link;
        pageMenuOpen.current = true;
        menu.openAt(
          asked.clientX,
          asked.clientY,
          'Page',
          withOwnEntries(
            page,
            asked.own.filter((i) => i.id === 'copy-address' || i.id === 'mute'),
          ),
        );
      },
      () => {
        if (!gone.current && asked) menu.openAt(asked.clientX, asked.clientY, 'Page', asked.own);
      },
    );
  };
  const closeMenu = () => {
    menu.close();
    // After the choice, if one comes with this close: a menu left unused is dismissed.
    queueMicrotask(() => {
      if (!pageMenuOpen.current) return;
      pageMenuOpen.current = false;
      core.chooseTabMenu(tabId, null).catch(() => {});
    });
  };
  // While a pop-up is open the page goes nowhere but back (which closes it):
  // said for a while instead of doing nothing.
  const held = () => {
    if (!popupOpen.current && popups === 0) return false;
    setHold(true);
    window.clearTimeout(holdTimer.current);
    holdTimer.current = window.setTimeout(() => {
      if (!gone.current) setHold(false);
    }, 4000);
    return true;
  };
  const choose = (picked: string) => {
    const engine = engineCommand(picked);
    // The engine's Back, Forward and Reload go through the tab, which keeps
    // the pop-up rules (Back closes them, the others wait).
    const navigation = engine === null ? null : (ENGINE_NAVIGATION[engine] ?? null);
    const id = navigation ?? picked;
    if (navigation !== null) {
      pageMenuOpen.current = false;
      core.chooseTabMenu(tabId, null).catch(() => {});
    } else if (engine !== null) {
      pageMenuOpen.current = false;
      core.chooseTabMenu(tabId, engine).catch(fail);
      return;
    }
    if ((id === 'reload' || id === 'forward') && held()) return;
    const run: Record<string, () => void> = {
      back: () => core.tabBack(tabId).catch(fail),
      forward: () => core.tabForward(tabId).catch(fail),
      reload: () => core.tabReload(tabId).catch(fail),
      stop: () => core.tabStop(tabId).catch(fail),
      'copy-link': () => copyText(menuLink.current),
      'copy-address': () => core.tabLink(tabId).then(copyText, fail),
      mute,
    };
    run[id]?.();
  };
  const soundShown = soundButton(sound);
  // Asked in every render of the pop-ups: a tab with none (every tab while
  // it opens, before its first rect went) reads no layout for it.
  const popupsSize = () => s.sentRect ?? (popups > 0 && surface.current ? rect() : NO_SIZE);

  const suspended = state === 'suspended';
  return (
    <div class={'live' + (suspended ? ' suspended' : '') + (props.class ? ' ' + props.class : '')} data-state={state}>
      <canvas
        class="live-surface"
        ref={surface}
        style={suspended ? undefined : { cursor }}
        onPointerDown={onPointer}
        onPointerMove={onPointer}
        onPointerUp={onPointer}
        onPointerEnter={() => setHovered(true)}
        onPointerLeave={() => setHovered(false)}
        onContextMenu={onMenu}
      />
      <textarea
        class="live-keys"
        ref={keys}
        aria-label="The web app's page"
        autocomplete="off"
        spellcheck={false}
        onKeyDown={onKey}
        onKeyUp={onKey}
        onInput={onText}
        onCompositionEnd={onComposed}
        onPaste={onPaste}
        onFocus={() => send({ type: 'focus' })}
        onBlur={() => send({ type: 'blur' })}
      />
      {suspended ? <span class="live-note">Suspended</span> : null}
      {state === 'waiting' ? <span class="live-note waiting">Waiting: six pages are live at a time</span> : null}
      {state === 'elsewhere' ? (
        <div class="live-note live-elsewhere" role="status">
          <span>This web app is shown in another window.</span>{' '}
          <button type="button" class="live-show-here" onPointerDown={(e) => e.stopPropagation()} onClick={showHere}>
            Show here
          </button>
        </div>
      ) : null}
      {link !== null && hovered && !suspended && choosers === 0 ? (
        <span class="live-link" role="status">
          {link}
        </span>
      ) : null}
      <LivePopups
        tabId={tabId}
        live={state === 'streaming' || state === 'waiting'}
        tabSize={popupsSize}
        onChange={(n) => {
          setPopups(n);
          if (n === 0) setHold(false);
        }}
        onError={(text) => latest.current.onError?.(text)}
      />
      {hold ? (
        <span class="live-note live-hold" role="status">
          {HOLD_NOTICE}
        </span>
      ) : null}
      {choosers > 0 ? (
        <span class="live-chooser" role="status">
          {CHOOSER_NOTICE}
        </span>
      ) : null}
      {soundShown ? (
        <button
          type="button"
          class="live-sound"
          aria-label={soundShown.label}
          title={soundShown.label}
          aria-pressed={sound.muted}
          data-playing={sound.playing}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={mute}
        >
          {soundShown.icon}
        </button>
      ) : null}
      {menu.at ? <Menu at={menu.at} onChoose={choose} onClose={closeMenu} /> : null}
      {suspended ? null : <PermissionPromptBar tabId={tabId} onError={fail} />}
      {suspended ? null : <PasswordOfferBar tabId={tabId} onError={fail} />}
      {suspended ? null : <PasswordPickerMenu tabId={tabId} pageSize={tabSize} onError={fail} />}
    </div>
  );
}
