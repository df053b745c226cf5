// Frames and timers of a FrameClock that run only when a test says so.
import type { FrameClock } from '../../frontend/src/lib/frame_batch';

export function manualClock() {
  let next = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, { fn: () => void; ms: number }>();
  const clock: FrameClock = {
    frame: (fn) => (frames.set(next, fn), next++),
    cancelFrame: (id) => frames.delete(id as number),
    later: (fn, ms) => (timers.set(next, { fn, ms }), next++),
    cancelLater: (id) => timers.delete(id as number),
  };
  const run = (due: (() => void)[]) => due.forEach((fn) => fn());
  return {
    clock,
    // A frame drawn, then the tasks queued behind it (timers of 0 ms).
    frame: () => {
      const due = [...frames.values()];
      frames.clear();
      run(due);
      const after = [...timers].filter(([, t]) => t.ms === 0);
      after.forEach(([id]) => timers.delete(id));
      run(after.map(([, t]) => t.fn));
    },
    // Frames have stopped: every timer is due.
    fallback: () => {
      const due = [...timers.values()];
      timers.clear();
      run(due.map((t) => t.fn));
    },
    armed: () => frames.size + timers.size,
  };
}
