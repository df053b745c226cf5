// Making a context the active one, for the sidebar and for what opens a
// context's page from elsewhere (a notification's route).
import { activeContextId } from '../shared';
import { db } from './core';

// Makes `id` the active context: a switch from the active one, or the first
// choice when none is active.
export function activate(id: string): Promise<unknown> {
  const from = activeContextId();
  if (from !== null && from.toLowerCase() === id.toLowerCase()) return Promise.resolve();
  return from ? db.contextSwitch(from, id) : db.appStateSetActive(id);
}
