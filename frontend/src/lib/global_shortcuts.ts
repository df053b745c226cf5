// What the desktop-wide shortcuts do in the main window. The core grabs them
// while the application has the keyboard and sends each press (and, for the
// switches, each release) as "global-shortcut-triggered-event":
//   switch-app (Control+Tab)            the view used before this one, like
//                                        switching applications; pressed again
//                                        soon after, the one before that
//   switch-app-forward (Control+Shift+Tab) the same list the other way round
//   toggle-search (Control+K)           opens or closes the search
//   reopen-closed-window (Control+Shift+T) the web app view left last, again
//   toggle-window-mode (Alt+Enter)      full screen on and off
// The grab takes the keys before the page sees them, so the page's own
// Control+K handler never runs in the application window: this is the path.

export type ShortcutAction = 'switch-app' | 'switch-app-forward' | 'toggle-search' | 'reopen-closed-window' | 'toggle-window-mode';
export type ShortcutState = 'Pressed' | 'Released';

export interface ShortcutHost {
  go(hash: string): void;
  toggleSearch(): void;
  toggleFullscreen(): void;
  now(): number;
}

// Views remembered, each list at most this long.
export const MAX_VIEWS = 20;
// A switch pressed within this time of the last one's release goes on through
// the list instead of starting again from the current view.
export const SWITCH_CHAIN_MS = 1500;

const APP_VIEW = /^#\/(app|split)\//;

export class ViewHistory {
  // Most recent first; the current view is the first once it counts.
  recent: string[] = [];
  // Web app views left, most recent last.
  closed: string[] = [];
  private switching: { index: number; at: number } | null = null;
  private current = '';
  // The view a reopen replaces is not closed by it: reopening walks back.
  private reopening = false;

  constructor(private host: ShortcutHost) {}

  // The view shown changed (the page's hashchange).
  visit(hash: string) {
    const left = this.current;
    this.current = hash;
    if (left && left !== hash && APP_VIEW.test(left) && !this.reopening) this.remember(this.closed, left, 'last');
    this.reopening = false;
    this.closed = this.closed.filter((h) => h !== hash);
    // A switch in progress keeps the order it walks.
    if (this.switching && this.recent[this.switching.index] === hash) return;
    this.switching = null;
    this.remember(this.recent, hash, 'first');
  }

  on(action: ShortcutAction, state: ShortcutState) {
    if (action === 'switch-app' || action === 'switch-app-forward') {
      if (state === 'Released') {
        if (this.switching) this.switching.at = this.host.now();
        return;
      }
      this.step(action === 'switch-app' ? 1 : -1);
      return;
    }
    if (state !== 'Pressed' && action !== 'toggle-window-mode') return;
    if (action === 'toggle-search') this.host.toggleSearch();
    else if (action === 'toggle-window-mode') this.host.toggleFullscreen();
    else if (action === 'reopen-closed-window') {
      const again = this.closed.pop();
      if (!again) return;
      this.reopening = true;
      this.host.go(again);
    }
  }

  private step(direction: number) {
    const now = this.host.now();
    if (this.switching && now - this.switching.at > SWITCH_CHAIN_MS) {
      // The last switch is over: where it ended is now the most recent view.
      const ended = this.recent[this.switching.index];
      this.switching = null;
      if (ended) this.remember(this.recent, ended, 'first');
    }
    if (this.recent.length < 2) return;
    const from = this.switching ? this.switching.index : 0;
    const index = (from + direction + this.recent.length) % this.recent.length;
    this.switching = { index, at: now };
    this.host.go(this.recent[index]);
  }

  private remember(list: string[], hash: string, where: 'first' | 'last') {
    const at = list.indexOf(hash);
    if (at >= 0) list.splice(at, 1);
    if (where === 'first') list.unshift(hash);
    else list.push(hash);
    if (list.length > MAX_VIEWS) {
      if (where === 'first') list.pop();
      else list.shift();
    }
  }
}
