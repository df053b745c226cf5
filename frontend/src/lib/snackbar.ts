// The snackbar: one short line at the foot of the window confirming what was
// just done ("Copied", "3 notifications dismissed"), gone after a while or
// replaced by the next. Any screen calls `snack(text)`.
import { signal } from '@preact/signals';

export interface Snack {
  text: string;
  // Bumped per call, so the same text twice still restarts the time.
  n: number;
}

export const SNACK_MS = 4000;
// Texts beyond this are cut: the line is one line.
export const SNACK_MAX = 200;

export const snackbar = signal<Snack | null>(null);

let count = 0;
let timer: unknown = null;
interface Timers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (id: unknown) => void;
}
// Called as plain functions: a browser's setTimeout refuses another `this`.
let timers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>) };

export function snack(text: string, ms = SNACK_MS) {
  const line = String(text).replace(/\s+/g, ' ').trim();
  if (!line) return;
  const n = ++count;
  snackbar.value = { text: line.length > SNACK_MAX ? line.slice(0, SNACK_MAX - 1) + '…' : line, n };
  if (timer !== null) timers.clear(timer);
  timer = timers.set(() => {
    timer = null;
    if (snackbar.value?.n === n) snackbar.value = null;
  }, ms);
}

export function closeSnack() {
  if (timer !== null) timers.clear(timer);
  timer = null;
  snackbar.value = null;
}

// Tests drive time themselves.
export function useTimers(t: Timers) {
  timers = t;
}
