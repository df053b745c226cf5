// How many cards a canvas adds to the page in one frame: sized from how long
// the last batch took to draw, so that a batch fits a budget of the frame.
// A card's cost is the page's and the machine's, not one canvas's: what one
// canvas has learnt starts the next, so a switch does not begin again at the
// first guess and spend frames growing back from it.

export const MOUNT_BUDGET_MS = 8;
export const MOUNT_FIRST = 16;
export const MOUNT_MIN = 4;
export const MOUNT_MAX = 60;
// Below this many cards a render's time is mostly the canvas's own work, which
// says little of a card's: the batch stays as it was.
export const MOUNT_LEARN = 8;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export class MountBatches {
  private learnt = MOUNT_FIRST;

  // The first batch of a canvas drawn now.
  first(): number {
    return this.learnt;
  }

  // The batch after one of `batch` that drew `drew` cards (fewer when fewer
  // were waiting) in `tookMs`, render to commit. A whole batch always counts,
  // however small, so that a batch once small can grow again; one slow render
  // (a collection, the machine busy elsewhere) takes it down by half at most.
  next(batch: number, drew: number, tookMs: number): number {
    if (!(drew >= Math.min(MOUNT_LEARN, batch)) || !Number.isFinite(tookMs)) return batch;
    const fits = Math.round((drew * MOUNT_BUDGET_MS) / Math.max(tookMs, 0.5));
    this.learnt = clamp(Math.max(fits, Math.ceil(batch / 2)), MOUNT_MIN, MOUNT_MAX);
    return this.learnt;
  }
}

export const mountBatches = new MountBatches();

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
