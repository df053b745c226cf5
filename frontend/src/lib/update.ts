// The update notice as the updater's state draws it. The updater sends no
// events: the page asks for its state, often while something runs, seldom
// otherwise, and not at all when this build cannot update itself.
import type { AppUpdateState, UpdateError, UpdateStatus } from '../../../src/bindings/bindings';
import { call, commands, type AnyCall, type Invoker, type Sealed } from '../commands';

const STATUSES: readonly UpdateStatus[] = ['idle', 'checking', 'available', 'downloading', 'preparing', 'ready', 'installing'];

export const ERROR_TEXTS: Record<UpdateError, string> = {
  unavailable: 'Updates are not available in this build.',
  forbidden: 'Only the main window can update the application.',
  busy: 'Not now: a copy, an agent request, a download or a quit is still running.',
  not_installed: 'This copy is not an installed bundle, so it cannot update itself.',
  network: 'The update server could not be reached.',
  invalid_artifact: 'The update did not pass its signature check.',
  preparation: 'The update could not be prepared.',
  shutdown: 'The application could not close to install the update.',
  installation: 'The update could not be installed.',
  installation_cancelled: 'The installation was cancelled.',
  installer_busy: 'Another installation is running.',
  installation_blocked: 'The installation was blocked.',
  reboot_required: 'Restart the computer to finish the update.',
  reboot_unconfirmed: 'Confirm the restart to finish the update.',
};

export function errorWords(error: unknown): string {
  if (typeof error === 'string' && Object.hasOwn(ERROR_TEXTS, error)) return ERROR_TEXTS[error as UpdateError];
  const message =
    error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string'
      ? (error as { message: string }).message
      : String(error);
  return 'The updater failed: ' + message.slice(0, 200);
}

const text = (v: unknown, max: number) => (typeof v === 'string' ? v.slice(0, max) : null);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

export function readUpdateState(value: unknown): AppUpdateState | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.enabled !== 'boolean' || !STATUSES.includes(v.status as UpdateStatus)) return null;
  return {
    enabled: v.enabled,
    status: v.status as UpdateStatus,
    version: text(v.version, 64),
    notes: text(v.notes, 4000),
    downloaded: count(v.downloaded) ?? 0,
    total: count(v.total),
    error: typeof v.error === 'string' && Object.hasOwn(ERROR_TEXTS, v.error) ? (v.error as UpdateError) : null,
    reboot_confirmation_required: v.reboot_confirmation_required === true,
  };
}

export type UpdateAction = 'download' | 'cancel' | 'install' | 'confirm';

export interface UpdateNoticeView {
  words: string;
  actions: UpdateAction[];
  // 0..1 while downloading with a known size.
  progress: number | null;
  error: string | null;
}

// The codes only an installation's record carries: at start the updater
// reports what became of the last installation with one of these.
const INSTALL_RECORD_ERRORS: ReadonlySet<UpdateError> = new Set<UpdateError>([
  'shutdown',
  'installation',
  'installation_cancelled',
  'installer_busy',
  'installation_blocked',
  'reboot_required',
]);

// What the notice says, or null when there is nothing to say. The outcome of
// the last installation is told even by a build that does not update itself
// (the one an update installed may carry no release key).
export function noticeFor(s: AppUpdateState | null): UpdateNoticeView | null {
  if (!s) return null;
  if (s.reboot_confirmation_required)
    return { words: 'Restart the computer to finish the update.', actions: ['confirm'], progress: null, error: null };
  if (s.status === 'idle' && s.error && INSTALL_RECORD_ERRORS.has(s.error)) {
    return { words: 'The last update was not installed.', actions: [], progress: null, error: errorWords(s.error) };
  }
  if (!s.enabled) return null;
  const version = s.version ? 'Version ' + s.version : 'A new version';
  const error = s.error ? errorWords(s.error) : null;
  switch (s.status) {
    case 'available':
      return { words: version + ' is available.', actions: ['download'], progress: null, error };
    case 'downloading': {
      const progress = s.total && s.total > 0 ? Math.min(1, s.downloaded / s.total) : null;
      return {
        words: 'Downloading ' + version.toLowerCase() + (progress !== null ? ': ' + Math.floor(progress * 100) + '%' : '…'),
        actions: ['cancel'],
        progress,
        error: null,
      };
    }
    case 'preparing':
      return { words: 'Preparing ' + version.toLowerCase() + '…', actions: ['cancel'], progress: null, error: null };
    case 'ready':
      return { words: version + ' is ready to install.', actions: ['install'], progress: null, error };
    case 'installing':
      return { words: 'Installing ' + version.toLowerCase() + ': the application restarts.', actions: [], progress: null, error: null };
    default:
      return null;
  }
}

// Whether a published notification announces a release: the check that
// found it has ended, so the state is worth asking for at once.
export function announcesRelease(payload: unknown): boolean {
  const envelope = payload && typeof payload === 'object' ? (payload as { envelope?: unknown }).envelope : null;
  return !!envelope && typeof envelope === 'object' && (envelope as { kind?: unknown }).kind === 'appUpdate';
}

// The running version as the page shows it; null until it is known.
export function versionWords(version: unknown): string | null {
  return typeof version === 'string' && version !== '' ? 'Version ' + version.slice(0, 64) : null;
}

// How long until the state is asked again; null: never (no updater here).
export function pollDelay(s: AppUpdateState | null): number | null {
  if (!s) return 60_000;
  if (!s.enabled) return null;
  return s.status === 'checking' || s.status === 'downloading' || s.status === 'preparing' || s.status === 'installing' ? 1_000 : 60_000;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}
const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

export interface UpdateFollower {
  // Asks for the state now; the next ask is scheduled from its answer.
  refresh(): Promise<void>;
  // Sends an updater command; a refusal is told in the updater's words.
  act(c: AnyCall): Promise<void>;
  stop(): void;
}

// Follows the updater's state: `onState` with each state read, `onError`
// with an action's refusal (null when an action is sent).
export function followUpdates(
  bridge: Invoker | Sealed,
  onState: (s: AppUpdateState) => void,
  onError: (text: string | null) => void,
  timers: Timers = realTimers,
): UpdateFollower {
  let last: AppUpdateState | null = null;
  let timer: unknown = null;
  let stopped = false;
  const refresh = (): Promise<void> => {
    if (timer !== null) timers.clear(timer);
    timer = null;
    return call(bridge, commands.updateState())
      .then(
        (v) => {
          const next = readUpdateState(v);
          if (next) {
            last = next;
            onState(next);
          }
        },
        () => {},
      )
      .then(() => {
        const delay = pollDelay(last);
        if (!stopped && delay !== null && timer === null)
          timer = timers.set(() => {
            timer = null;
            void refresh();
          }, delay);
      });
  };
  return {
    refresh,
    act: (c) => {
      onError(null);
      return call(bridge, c).then(
        () => refresh(),
        (e) => {
          onError(errorWords(e));
          return refresh();
        },
      );
    },
    stop: () => {
      stopped = true;
      if (timer !== null) timers.clear(timer);
      timer = null;
    },
  };
}
