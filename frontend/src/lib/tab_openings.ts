// Live tabs are asked of the tab core after the frame that draws their
// cards, not while they mount: a canvas of dozens of web apps then shows its
// cards (each with its last picture) first. The surfaces waiting are
// measured in one read pass, so their mount forces no layout of its own; the
// tabs in view are opened first and the ones out of view a frame later. A
// page whose frames have stopped (hidden, minimised) counts the fallback
// as a frame.
import { FRAME_FALLBACK_MS, pageClock, type FrameClock } from './frame_batch';

export interface Place {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface TabOpening {
  // Where the surface stands in the window, read in the pass.
  measure(): Place;
  open(at: Place): void;
}

export interface TabOpenings {
  // Opens the tab after the next frame; the returned call drops it if it
  // has not been opened yet.
  add(opening: TabOpening): () => void;
  waiting(): number;
}

const windowSize = () => ({ width: window.innerWidth, height: window.innerHeight });

export function tabOpenings(
  clock: FrameClock = pageClock,
  view: () => { width: number; height: number } = windowSize,
  fallbackMs = FRAME_FALLBACK_MS,
): TabOpenings {
  // In the order they were added.
  const waiting = new Set<TabOpening>();
  let frame: unknown = null;
  let timer: unknown = null;
  const disarm = () => {
    if (frame !== null) clock.cancelFrame(frame);
    if (timer !== null) clock.cancelLater(timer);
    frame = timer = null;
  };
  const arm = () => {
    if (frame !== null || timer !== null) return;
    // The frame's callbacks run before it is drawn: the pass goes right after.
    frame = clock.frame(() => {
      disarm();
      timer = clock.later(pass, 0);
    });
    timer = clock.later(() => {
      disarm();
      pass();
    }, fallbackMs);
  };
  function pass() {
    disarm();
    const { width, height } = view();
    const now = [...waiting].map((opening) => ({ opening, at: opening.measure() }));
    const shown = now.filter(
      ({ at }) => at.width > 0 && at.height > 0 && at.left < width && at.top < height && at.left + at.width > 0 && at.top + at.height > 0,
    );
    // The ones out of view wait a frame more when any in view go now.
    const go = shown.length > 0 ? shown : now;
    for (const { opening } of go) waiting.delete(opening);
    if (waiting.size > 0) arm();
    for (const { opening, at } of go) opening.open(at);
  }
  return {
    add(opening) {
      waiting.add(opening);
      arm();
      return () => {
        waiting.delete(opening);
        if (waiting.size === 0) disarm();
      };
    },
    waiting: () => waiting.size,
  };
}
