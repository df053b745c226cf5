// The pure half of a live tab surface: where a pointer lands in the tab,
// the input events the tab core reads, the key field's handlers that the tab
// and its pop-ups share, the frame queue that decodes only the newest
// frame, and when a surface keeps its pixels.
import type { JsonValue } from '../../../src/bindings/bindings';

export interface Area {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

// A point of the page (client coordinates) in the tab's CSS pixels: the
// surface drawn at `area` shows the tab laid out at `tab`. Points outside
// the surface (a captured drag) land on its nearest edge.
export function tabPoint(clientX: number, clientY: number, area: Area, tab: Size): { x: number; y: number } {
  const axis = (client: number, start: number, shown: number, size: number) => {
    if (!(shown > 0) || !(size > 0)) return 0;
    const v = Math.round(((client - start) * size) / shown);
    return Math.min(size, Math.max(0, Number.isFinite(v) ? v : 0));
  };
  return { x: axis(clientX, area.left, area.width, tab.width), y: axis(clientY, area.top, area.height, tab.height) };
}

// Where a point of the page lands in each shown tab, for what the front end
// places over a tab in the tab's own coordinates (an extension's pop-up under
// its button). The surface drawn last for a tab answers.
const tabPoints = new Map<string, (clientX: number, clientY: number) => { x: number; y: number }>();

export function registerTabPoint(tabId: string, at: (clientX: number, clientY: number) => { x: number; y: number }): () => void {
  tabPoints.set(tabId, at);
  return () => {
    if (tabPoints.get(tabId) === at) tabPoints.delete(tabId);
  };
}

// A client rectangle in the tab's CSS pixels (clamped to the tab), or null
// when the tab is not shown.
export function rectInTab(tabId: string, r: Area): Area | null {
  const at = tabPoints.get(tabId);
  if (!at) return null;
  const a = at(r.left, r.top);
  const b = at(r.left + r.width, r.top + r.height);
  return { left: a.x, top: a.y, width: Math.max(0, b.x - a.x), height: Math.max(0, b.y - a.y) };
}

export interface ModifierKeys {
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

// The tab core's modifier bits: Alt 1, Control 2, Meta 4, Shift 8.
export function modifierBits(e: ModifierKeys): number {
  return (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
}

const BUTTONS = ['left', 'middle', 'right'];
export function buttonName(button: number): string {
  return BUTTONS[button] ?? 'none';
}

export type TabInput = { type: string; [key: string]: JsonValue };

export interface PointerLike extends ModifierKeys {
  type: string;
  clientX: number;
  clientY: number;
  button: number;
  detail?: number;
}

// A pointer event of the page as the tab's input event, or null for one the
// tab does not take.
export function pointerInput(e: PointerLike, area: Area, tab: Size): TabInput | null {
  const type =
    e.type === 'pointermove' ? 'pointerMove' : e.type === 'pointerdown' ? 'pointerDown' : e.type === 'pointerup' ? 'pointerUp' : null;
  if (!type) return null;
  const at = tabPoint(e.clientX, e.clientY, area, tab);
  const out: TabInput = { type, x: at.x, y: at.y, modifiers: modifierBits(e) };
  if (type !== 'pointerMove') {
    out.button = buttonName(e.button);
    out.clickCount = Math.min(3, Math.max(1, e.detail || 1));
  }
  return out;
}

// Pointer events carry no click count (their detail is 0): presses of one
// button close in time and place count up to a triple click, as the
// system counts them, so a double click picks a word in the page.
export const MULTI_CLICK_MS = 500;
const MULTI_CLICK_PX = 4;
export class ClickCounter {
  private last = { at: -Infinity, x: 0, y: 0, button: -1, count: 0 };
  press(e: { timeStamp: number; clientX: number; clientY: number; button: number }): number {
    const l = this.last;
    const near = Math.abs(e.clientX - l.x) <= MULTI_CLICK_PX && Math.abs(e.clientY - l.y) <= MULTI_CLICK_PX;
    const count = e.button === l.button && near && e.timeStamp - l.at <= MULTI_CLICK_MS ? Math.min(3, l.count + 1) : 1;
    this.last = { at: e.timeStamp, x: e.clientX, y: e.clientY, button: e.button, count };
    return count;
  }
  // The count of the press a release ends.
  current(): number {
    return Math.max(1, this.last.count);
  }
}

export interface WheelLike extends ModifierKeys {
  clientX: number;
  clientY: number;
  deltaX: number;
  deltaY: number;
  deltaMode: number;
}

// Lines and pages as pixels, bounded as the tab core bounds them.
const WHEEL_UNIT = [1, 40, 800];
const WHEEL_MAX = 10000;
export function wheelInput(e: WheelLike, area: Area, tab: Size): TabInput {
  const unit = WHEEL_UNIT[e.deltaMode] ?? 1;
  const delta = (d: number) => Math.max(-WHEEL_MAX, Math.min(WHEEL_MAX, Math.round(d * unit)));
  return { type: 'wheel', ...tabPoint(e.clientX, e.clientY, area, tab), deltaX: delta(e.deltaX), deltaY: delta(e.deltaY) };
}

export interface KeyLike extends ModifierKeys {
  type: string;
  key: string;
  code: string;
}

// A key of the page as the tab's key event; a printable key carries its
// text, so the page gets its input from the key itself.
export function keyInput(e: KeyLike): TabInput | null {
  if (e.type !== 'keydown' && e.type !== 'keyup') return null;
  const out: TabInput = { type: e.type === 'keydown' ? 'keyDown' : 'keyUp', key: e.key, code: e.code, modifiers: modifierBits(e) };
  if (e.type === 'keydown') {
    const printable = [...e.key].length === 1 && !e.ctrlKey && !e.metaKey;
    if (printable) out.text = e.key;
    else if (e.key === 'Enter') out.text = '\r';
  }
  return out;
}

// Decodes the frames of one stream one at a time: a frame that arrives while
// one is decoding waits, and a newer one replaces it, so a slow decoder only
// ever draws the newest frame. A frame older than the one drawn is dropped.
export class FrameQueue<F extends { sequence: number }, I> {
  private decoding = false;
  private waiting: F | null = null;
  private drawn = -1;
  private closed = false;

  constructor(
    private readonly decode: (frame: F) => Promise<I>,
    private readonly draw: (image: I, frame: F) => void,
    private readonly dispose: (image: I) => void = () => {},
    private readonly failed: (error: unknown) => void = () => {},
  ) {}

  push(frame: F) {
    if (this.closed) return;
    if (this.decoding) {
      this.waiting = frame;
      return;
    }
    this.run(frame);
  }

  // A new stream of the same tab counts its frames from the start again.
  restart() {
    this.drawn = -1;
  }

  close() {
    this.closed = true;
    this.waiting = null;
  }

  private run(frame: F) {
    if (frame.sequence <= this.drawn) {
      this.next();
      return;
    }
    this.decoding = true;
    this.decode(frame)
      .then(
        (image) => {
          if (this.closed || frame.sequence <= this.drawn) this.dispose(image);
          else {
            this.drawn = frame.sequence;
            this.draw(image, frame);
          }
        },
        (error) => {
          if (!this.closed) this.failed(error);
        },
      )
      .finally(() => {
        this.decoding = false;
        this.next();
      });
  }

  private next() {
    const frame = this.waiting;
    this.waiting = null;
    if (frame && !this.closed) this.run(frame);
  }
}

// Whether a surface's pixels are kept. A canvas holds its page's pixels
// several times over (its own backing and the compositor's copies, about
// 7 MiB for 800x600), so a surface scrolled out of the canvas's view, or in
// a hidden window, lets them go and draws the tab's last frame again when it
// is seen. Frames that come meanwhile are not decoded.
export class SurfaceKeep {
  private seen = true;
  private pageShown = true;

  constructor(
    private readonly node: () => Size | null,
    // Draws the tab's last frame, if the page kept one.
    private readonly redraw: () => void,
  ) {}

  // Whether frames are drawn now.
  drawing(): boolean {
    return this.seen && this.pageShown;
  }

  inView(seen: boolean) {
    this.set(seen, this.pageShown);
  }

  pageVisible(shown: boolean) {
    this.set(this.seen, shown);
  }

  private set(seen: boolean, shown: boolean) {
    const before = this.drawing();
    this.seen = seen;
    this.pageShown = shown;
    const now = this.drawing();
    if (before === now) return;
    if (now) {
      this.redraw();
      return;
    }
    const node = this.node();
    if (!node) return;
    node.width = 0;
    node.height = 0;
  }
}

// A key of a live surface's key field as the page's input: Tab moves the
// focus on through the page; Control+V comes as a paste; Control+L goes to
// the address bar.
export function keyHandler(send: (event: TabInput) => void) {
  return (e: KeyboardEvent) => {
    if (e.key === 'Tab' || ((e.ctrlKey || e.metaKey) && (e.key === 'v' || e.key === 'k' || e.key === 'l'))) return;
    const event = keyInput(e);
    if (!event) return;
    e.preventDefault();
    e.stopPropagation();
    send(event);
  };
}
// Text that comes without a key of its own (an input method, a dictation):
// passed on as text once composed.
export function textHandler(send: (event: TabInput) => void) {
  return (e: Event) => {
    const node = e.currentTarget as HTMLTextAreaElement;
    if ((e as InputEvent).isComposing) return;
    const text = node.value;
    node.value = '';
    if (text !== '') send({ type: 'text', text });
  };
}
