// Surfaces that may have moved are measured together once a frame. A read of
// a rect after the page changed lays the whole page out, which on a canvas of
// thousands of cards costs milliseconds: with a read of its own after every
// render, each answer that re-rendered one card laid everything out again.
// The pass reads every rect first and sends the moves after, so it lays the
// page out at most once, in the frame's callbacks (after every render's
// effects, and where the frame would lay it out anyway). A page whose frames
// have stopped (hidden, minimised) counts the fallback as a frame. A surface
// may also be followed, for a move of what lies under it all (a layer
// placed without a render of its cards), which marks every one followed.
import { FRAME_FALLBACK_MS, frameAlarm, pageClock, type FrameClock } from './frame_batch';

export interface RectSync<T> {
  // Null when there is nothing to measure now.
  read(): T | null;
  send(at: T): void;
}

export interface RectPass {
  // Measures the surface in the next pass (once, however often it is marked).
  mark(sync: RectSync<unknown>): void;
  // Follows the surface until the returned call, which also drops it.
  follow(sync: RectSync<unknown>): () => void;
  // Marks every surface followed.
  moved(): void;
  // A surface that is gone is not measured.
  drop(sync: RectSync<unknown>): void;
  waiting(): number;
}

export function rectPass(clock: FrameClock = pageClock, fallbackMs = FRAME_FALLBACK_MS): RectPass {
  const dirty = new Set<RectSync<unknown>>();
  const followed = new Set<RectSync<unknown>>();
  const alarm = frameAlarm(pass, clock, fallbackMs);
  const arm = alarm.arm;
  const disarm = alarm.disarm;
  function pass() {
    const now = [...dirty];
    dirty.clear();
    const read = now.map((sync) => sync.read());
    // A send that marks a surface again waits for the next pass.
    now.forEach((sync, i) => {
      const at = read[i];
      if (at !== null) sync.send(at);
    });
  }
  const drop = (sync: RectSync<unknown>) => {
    dirty.delete(sync);
    if (dirty.size === 0) disarm();
  };
  return {
    mark(sync) {
      dirty.add(sync);
      arm();
    },
    follow(sync) {
      followed.add(sync);
      return () => {
        followed.delete(sync);
        drop(sync);
      };
    },
    moved() {
      if (followed.size === 0) return;
      followed.forEach((sync) => dirty.add(sync));
      arm();
    },
    drop,
    waiting: () => dirty.size,
  };
}
