// Which cards a canvas adds to the page in one render. A card's cost is
// counted in units by its kind, and the canvas learns how many units it
// draws a millisecond from its renders. The cards in view come first, as
// many as one frame's work holds, so that a view is whole in one frame where
// it can be; the cards beyond it (drawn so that a pan finds them there) come
// a smaller batch a frame. A card's cost is the page's and the machine's,
// not one canvas's: what one canvas has learnt starts the next, so a switch
// does not begin again at the first guess and spend frames relearning it.

export type CardKind = 'app' | 'note' | 'file' | 'split';

// Measured render to commit on the big canvas of the scale benchmark: a web
// app's card (its live surface with its observers, listeners and its tab's
// calls) about twenty times a file card's, a note's (its text box) twice; a
// split's names and links about three.
export const CARD_COST: Record<CardKind, number> = { app: 20, note: 2, file: 1, split: 3 };

// A render that draws cards in view may spend a frame's work; one that draws
// only cards beyond the view, half that, so the frames of a pan stay light.
export const VIEW_BUDGET_MS = 16;
export const MORE_BUDGET_MS = 8;
// Units drawn a millisecond: the first guess, and the bounds of what is learnt.
export const RATE_FIRST = 8;
export const RATE_MIN = 0.5;
export const RATE_MAX = 200;
// Below this many units a render's time is mostly the canvas's own work, which
// says little of a card's: the rate stays as it was.
export const MOUNT_LEARN = 16;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export class MountBatches {
  constructor(private rate = RATE_FIRST) {}

  // Units a render may draw: with cards in view waiting, and with none.
  budget(): { view: number; more: number } {
    return { view: this.rate * VIEW_BUDGET_MS, more: this.rate * MORE_BUDGET_MS };
  }

  // Learns from a render given `budget` units that drew `drew` units in
  // `tookMs`, render to commit. A render that spent its whole budget always
  // counts, however small, so that a small budget can grow again; one slow
  // render (a collection, the machine busy elsewhere) halves the rate at most.
  learn(budget: number, drew: number, tookMs: number): void {
    if (!(drew >= Math.min(MOUNT_LEARN, budget)) || !Number.isFinite(tookMs)) return;
    this.rate = clamp(Math.max(drew / Math.max(tookMs, 0.5), this.rate / 2), RATE_MIN, RATE_MAX);
  }
}

export const mountBatches = new MountBatches();

// The cards a render draws, in order: those in view while they fit `view`
// units, then, once all of those are in, those beyond while the whole stays
// within `more`. The first card always comes, whatever it costs, so that
// every render moves on. Returns the cards, the units they cost and the
// budget that held.
export function takeCards<T>(inView: T[], beyond: T[], cost: (card: T) => number, budget: { view: number; more: number }) {
  const taken: T[] = [];
  let units = 0;
  const take = (cards: T[], limit: number) => {
    for (const card of cards) {
      const c = cost(card);
      if (taken.length > 0 && units + c > limit) return false;
      taken.push(card);
      units += c;
    }
    return true;
  };
  const viewDone = take(inView, budget.view);
  if (viewDone) take(beyond, budget.more);
  return { taken, units, budget: inView.length > 0 ? budget.view : budget.more };
}

// How long a canvas's first cards wait for the card pools still on their way.
export const POOLS_WAIT_MS = 100;

// Whether a canvas may draw its first cards. They wait for every card pool,
// for a moment at most: a large pool's answer reaches the page's thread in
// chunks, read between its tasks, so frames spent drawing the cards of the
// small pools held it back by several frames, and the view was whole later
// than had it waited. Once drawn, the cards stay drawn while a pool is read
// again; another context starts over.
export class FirstCards {
  private contextId: string | null = null;
  private since: number | null = null;
  private ready = false;

  // Whether the first cards of `contextId` were let through.
  isReady(contextId: string): boolean {
    return this.contextId === contextId && this.ready;
  }

  // `poolsIn` says which card pools have answered; `waitFrom` is when the
  // wait began, for a timer that asks again once it is over.
  at(contextId: string, poolsIn: boolean[], now: number): { ready: boolean; waitFrom: number | null } {
    if (this.contextId !== contextId) {
      this.contextId = contextId;
      this.since = null;
      this.ready = false;
    }
    if (this.since === null && poolsIn.some(Boolean)) this.since = now;
    if (!this.ready && (poolsIn.every(Boolean) || (this.since !== null && now - this.since >= POOLS_WAIT_MS))) this.ready = true;
    return { ready: this.ready, waitFrom: this.ready ? null : this.since };
  }
}
