// The rects the page sends for its tabs. From the exit's first request on no
// tab moves or changes size: the exit closes every tab, and a rect for a tab
// that is gone is the tab core's error. The exit hears that the page is ready
// only once the rects already on their way are answered. A cancelled exit (an
// update whose save failed) or a new connection lets the tabs move again, and
// each surface sends its rect anew. A tab the tab core closed gets no rect
// until it is opened again. The bridge may handle calls side by side, so a
// tab has one rect on its way at a time: a newer one waits for its answer
// (replacing any waiting before it), and an older never overtakes it. For the
// same reason a tab is shown again only once its hiding by a card that went
// (a card taken down and made anew, as the canvas does when it scrolls out of
// view and back) is answered: shown first, it would end hidden.
import { call, commands, listen, type Invoker, type Listener, type Rect, type Sealed } from '../commands';

type TabBridge = ((Invoker & Listener) | Sealed) & { connection(cb: (open: boolean) => void): () => void };

// A rect for a tab and the promise its answer keeps.
type Pending = { rect: Rect; onError: (e: unknown) => void; done: Promise<void>; end: () => void };
type Lane = { sending: Pending; waiting: Pending | null };

function pending(rect: Rect, onError: (e: unknown) => void): Pending {
  let end = () => {};
  const done = new Promise<void>((resolve) => {
    end = resolve;
  });
  return { rect, onError, done, end };
}

export class TabMoves {
  private frozen = false;
  private readonly closed = new Set<string>();
  private readonly inFlight = new Set<Promise<void>>();
  private readonly lanes = new Map<string, Lane>();
  private readonly hides = new Map<string, Promise<void>>();
  private readonly thawed = new Set<() => void>();

  constructor(private readonly bridge: TabBridge) {}

  // Follows the exit's requests, the tabs the tab core closes and the
  // connection; returns the stop.
  start(): () => void {
    let wasOpen = true;
    const stops = [
      listen(this.bridge, 'app-exit-prepare-requested', ({ payload }) => this.exitStage(payload?.stage)),
      listen(this.bridge, 'close-tab-event', ({ payload }) => {
        const id = payload?.status === 'ok' ? payload.data?.id : undefined;
        if (typeof id === 'string') this.closed.add(id);
      }),
      this.bridge.connection((open) => {
        if (open && !wasOpen) this.thaw();
        wasOpen = open;
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }

  // "save" and "close" stop every move, "cancel" ends that.
  private exitStage(stage: unknown) {
    if (stage === 'save' || stage === 'close') this.frozen = true;
    else if (stage === 'cancel') this.thaw();
  }

  // Sends the rect unless moves have stopped or the tab is closed; says whether it went.
  move(tabId: string, rect: Rect, onError: (e: unknown) => void): boolean {
    if (this.frozen || this.closed.has(tabId)) return false;
    const lane = this.lanes.get(tabId);
    if (!lane) {
      const first = pending(rect, onError);
      this.lanes.set(tabId, { sending: first, waiting: null });
      this.send(tabId, first);
    } else if (lane.waiting) {
      lane.waiting.rect = rect;
      lane.waiting.onError = onError;
    } else {
      lane.waiting = pending(rect, onError);
    }
    return true;
  }

  // Resolves once the tab has the rect last given for it (or it was
  // dropped); null when none is on its way.
  answered(tabId: string): Promise<void> | null {
    const lane = this.lanes.get(tabId);
    return lane ? (lane.waiting ?? lane.sending).done : null;
  }

  private send(tabId: string, rect: Pending) {
    const sent: Promise<void> = call(this.bridge, commands.setTabRect(tabId, rect.rect))
      .then(() => {}, rect.onError)
      .finally(() => {
        rect.end();
        const lane = this.lanes.get(tabId);
        const next = lane?.waiting ?? null;
        if (lane && next && !this.frozen && !this.closed.has(tabId)) {
          lane.sending = next;
          lane.waiting = null;
          this.send(tabId, next);
        } else {
          next?.end();
          this.lanes.delete(tabId);
        }
        this.inFlight.delete(sent);
      });
    this.inFlight.add(sent);
  }

  // Hides the tab (its card went); an error is no one's to hear, as the card is gone.
  hide(tabId: string) {
    const answered = () => {
      if (this.hides.get(tabId) === sent) this.hides.delete(tabId);
    };
    const sent: Promise<void> = call(this.bridge, commands.hideTab(tabId)).then(answered, answered);
    this.hides.set(tabId, sent);
  }

  // Resolves once the tab's hiding on its way, if any, is answered: what
  // shows the tab waits for it.
  hidden(tabId: string): Promise<void> {
    return this.hides.get(tabId) ?? Promise.resolve();
  }

  // The tab was opened (again): its rects go from now on.
  opened(tabId: string) {
    this.closed.delete(tabId);
  }

  // Resolves once every rect sent so far is answered.
  async settled(): Promise<void> {
    while (this.inFlight.size > 0) await Promise.allSettled(Array.from(this.inFlight));
  }

  // `fn` runs each time moves may start again; returns its removal.
  onThaw(fn: () => void): () => void {
    this.thawed.add(fn);
    return () => {
      this.thawed.delete(fn);
    };
  }

  private thaw() {
    if (!this.frozen) return;
    this.frozen = false;
    for (const fn of Array.from(this.thawed)) fn();
  }
}
