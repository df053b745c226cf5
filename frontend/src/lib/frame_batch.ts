// Runs `run` at most once a frame for a burst of schedule() calls: the first
// request since the last frame runs at once (the first cards are not held
// back), later ones wait for the next animation frame and run there once.
// A page whose frames have stopped (hidden, or the window minimised) counts
// `fallbackMs` as a frame.

export interface FrameClock {
  frame(fn: () => void): unknown;
  cancelFrame(id: unknown): void;
  later(fn: () => void, ms: number): unknown;
  cancelLater(id: unknown): void;
}

export const pageClock: FrameClock = {
  frame: (fn) => requestAnimationFrame(fn),
  cancelFrame: (id) => cancelAnimationFrame(id as number),
  later: (fn, ms) => setTimeout(fn, ms),
  cancelLater: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export interface FrameBatch {
  schedule(): void;
  // Whether a run waits for the next frame.
  pending(): boolean;
  // Drops a waiting run; schedule() works again afterwards.
  cancel(): void;
}

export const FRAME_FALLBACK_MS = 50;

export function frameBatch(run: () => void, clock: FrameClock = pageClock, fallbackMs = FRAME_FALLBACK_MS): FrameBatch {
  let frame: unknown = null;
  let timer: unknown = null;
  // A run happened since the last frame.
  let spent = false;
  let waiting = false;
  const disarm = () => {
    if (frame !== null) clock.cancelFrame(frame);
    if (timer !== null) clock.cancelLater(timer);
    frame = timer = null;
  };
  const arm = () => {
    if (frame !== null) return;
    frame = clock.frame(onFrame);
    timer = clock.later(onFrame, fallbackMs);
  };
  function onFrame() {
    disarm();
    spent = false;
    if (!waiting) return;
    waiting = false;
    spent = true;
    arm();
    run();
  }
  return {
    schedule() {
      if (waiting) return;
      if (spent) {
        waiting = true;
        arm();
        return;
      }
      spent = true;
      arm();
      run();
    },
    pending: () => waiting,
    cancel() {
      disarm();
      spent = waiting = false;
    },
  };
}
