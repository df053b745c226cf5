// A canvas left for the Files page stays in the page, hidden in place, until
// Files has drawn what it shows, and goes then: taking down a canvas of
// thousands of cards (their effects, their live surfaces, their pool
// mirrors) in the task that opens Files held back Files' first listing by as
// long. Going back to the canvas before it went shows it again as it was.
// The page that was left is kept for at most LEFT_PAGE_MAX_MS, whatever the
// page shown says.
import { pageClock, type FrameClock } from './frame_batch';

export const LEFT_PAGE_MAX_MS = 2000;

const CANVAS_ROUTE = /^#\/canvas\/[0-9a-fA-F-]{1,64}$/;
const FILES_ROUTE = /^#\/files\/[0-9a-fA-F-]{1,64}$/;

// The route whose page stays, hidden, when the window goes from `from` to
// `to`; null when it goes at once.
export function leftPageKept(from: string, to: string): string | null {
  return CANVAS_ROUTE.test(from) && FILES_ROUTE.test(to) ? from : null;
}

// Who waits for the page shown to have drawn (the window's router).
const waiting = new Set<() => void>();

// `cb` once the page shown says it has drawn; the returned function stops
// the wait.
export function whenPageDrawn(cb: () => void): () => void {
  const once = () => {
    waiting.delete(once);
    cb();
  };
  waiting.add(once);
  return () => waiting.delete(once);
}

// Told by the page shown once its content is in the page: those waiting are
// called a frame after the frame that draws it, so the page left goes after
// that frame, not in it.
export function pageDrawn(clock: FrameClock = pageClock) {
  if (waiting.size === 0) return;
  clock.frame(() =>
    clock.frame(() =>
      clock.later(() => {
        for (const cb of [...waiting]) cb();
      }, 0),
    ),
  );
}
