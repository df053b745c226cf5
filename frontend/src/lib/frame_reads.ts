// Reads of the page's layout that may wait for the next frame, run there
// together. A read in the task that changed the page (a live card's state
// after each of its tab's answers) makes the browser lay the page out again
// for that task alone; a big canvas's tabs answer one task each, so a switch
// paid that layout once a tab. Read at the frame, they share one layout with
// the frame's own. A page whose frames have stopped (hidden, or the window
// minimised) counts `fallbackMs` as a frame.
import { FRAME_FALLBACK_MS, pageClock, type FrameClock } from './frame_batch';

export interface FrameReads {
  // `read` runs at the next frame; a newer request under the same key
  // replaces one still waiting.
  request(key: object, read: () => void): void;
  // The read waiting under `key` does not run.
  drop(key: object): void;
  waiting(): number;
}

export function frameReads(clock: FrameClock = pageClock, fallbackMs = FRAME_FALLBACK_MS): FrameReads {
  const due = new Map<object, () => void>();
  let frame: unknown = null;
  let timer: unknown = null;
  const disarm = () => {
    if (frame !== null) clock.cancelFrame(frame);
    if (timer !== null) clock.cancelLater(timer);
    frame = timer = null;
  };
  const run = () => {
    disarm();
    const reads = Array.from(due.values());
    due.clear();
    for (const read of reads) {
      try {
        read();
      } catch (error) {
        // One failing read neither stops the others nor goes unheard.
        clock.later(() => {
          throw error;
        }, 0);
      }
    }
  };
  return {
    request(key, read) {
      due.set(key, read);
      if (frame !== null) return;
      frame = clock.frame(run);
      timer = clock.later(run, fallbackMs);
    },
    drop(key) {
      due.delete(key);
      if (due.size === 0) disarm();
    },
    waiting: () => due.size,
  };
}

// The page's own, shared by every live card.
export const pageReads = frameReads();
