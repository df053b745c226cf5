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

// Calls `fire` once at the next frame, or after `fallbackMs` when frames
// have stopped, whichever comes first; arming again while armed does nothing.
export interface FrameAlarm {
  arm(): void;
  disarm(): void;
}

export function frameAlarm(fire: () => void, clock: FrameClock = pageClock, fallbackMs = FRAME_FALLBACK_MS): FrameAlarm {
  let frame: unknown = null;
  let timer: unknown = null;
  const disarm = () => {
    if (frame !== null) clock.cancelFrame(frame);
    if (timer !== null) clock.cancelLater(timer);
    frame = timer = null;
  };
  const due = () => {
    disarm();
    fire();
  };
  return {
    arm() {
      if (frame !== null || timer !== null) return;
      frame = clock.frame(due);
      timer = clock.later(due, fallbackMs);
    },
    disarm,
  };
}

export function frameBatch(run: () => void, clock: FrameClock = pageClock, fallbackMs = FRAME_FALLBACK_MS): FrameBatch {
  // A run happened since the last frame.
  let spent = false;
  let waiting = false;
  const alarm = frameAlarm(onFrame, clock, fallbackMs);
  const arm = alarm.arm;
  const disarm = alarm.disarm;
  function onFrame() {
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

// Calls `run` once the next frame is drawn: a message sent from that frame's
// animation callback runs after the frame's own work. What a render in a
// reply's task put in the page is drawn by the next frame, so the work meant
// for the frame after it waits for that one to be done, not to begin.
// Returns what cancels it.
export function afterNextFrame(run: () => void): () => void {
  let channel: MessageChannel | null = null;
  const frame = requestAnimationFrame(() => {
    channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel?.port1.close();
      channel = null;
      run();
    };
    channel.port2.postMessage(0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (channel) channel.port1.close();
    channel = null;
  };
}
