// A profile's browser restarts on the other Chromium when its first extension
// comes or its last one goes: its tabs go blank for a moment and come back,
// and the person is told why, or why it could not restart.
import { listen, type Listener, type Sealed } from '../commands';
import { snack } from './snackbar';

export const RESTART_FOR_EXTENSIONS = "Restarting this profile's browser to load extensions";
export const RESTART_WITHOUT_EXTENSIONS = "Restarting this profile's browser without extensions";

// The line for one "profile-browser-restart-event" payload: why it did not
// restart when it could not; null for anything malformed.
export function restartText(payload: unknown): string | null {
  const p = payload as { status?: unknown; data?: { profile_id?: unknown; extensions?: unknown; error?: unknown } } | null;
  if (!p || p.status !== 'ok' || !p.data || typeof p.data.profile_id !== 'string' || typeof p.data.extensions !== 'boolean') {
    return null;
  }
  const error = p.data.error;
  if (typeof error === 'string' && error !== '') return error;
  if (error !== undefined && error !== null) return null;
  return p.data.extensions ? RESTART_FOR_EXTENSIONS : RESTART_WITHOUT_EXTENSIONS;
}

// Listens for the page's life; the returned function stops it.
export function watchProfileRestarts(bridge: Listener | Sealed): () => void {
  return listen(bridge, 'profile-browser-restart-event', ({ payload }) => {
    const text = restartText(payload);
    if (text) snack(text);
  });
}
