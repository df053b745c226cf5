// When a person's use of a web app counts as one more opening of it: each
// time they turn to it from another app (or open its own view), and again
// after a long stretch on the same one. Presses and keys in between are the
// same use, so heavy use counts what it opened, not every click.
export const SAME_USE_MS = 10 * 60 * 1000;
// The apps remembered; the oldest is forgotten first.
const REMEMBERED_MAX = 500;

export class AppUse {
  private last: string | null = null;
  private at = new Map<string, number>();

  constructor(
    private readonly send: (appId: string) => void,
    private readonly now: () => number = Date.now,
  ) {}

  // `opened` says the person opened the app (its own view), which always counts.
  use(appId: string, opened = false) {
    const t = this.now();
    const before = this.at.get(appId);
    const same = this.last === appId && before !== undefined && t - before < SAME_USE_MS;
    this.last = appId;
    if (same && !opened) return;
    this.at.delete(appId);
    this.at.set(appId, t);
    if (this.at.size > REMEMBERED_MAX) this.at.delete(this.at.keys().next().value as string);
    this.send(appId);
  }
}
