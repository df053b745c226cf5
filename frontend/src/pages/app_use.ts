// What the canvas and a web app's own view do with the page's title and the
// person's use: the card takes the page's name, and each use is recorded for
// the app's usage statistics.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { errorText, type Pool, type Row } from '../bridge';
import { cleanTitle, nameFromTitle, pageGaveName } from '../lib/app_names';
import { pendingWrites, type PendingWrites } from '../lib/debounce';
import { AppUse } from '../lib/app_use';
import { logError, useBridgeEvent } from '../shared';
import { db } from '../lib/core';

// Per card, the names its page gave it here (the one it was made with, the
// titles it took, the page's last title); bounded, the oldest card
// forgotten first.
const GIVEN_MAX = 500;
const given = new Map<string, string[]>();
const give = (id: string, ...names: string[]) => {
  const all = [...(given.get(id) ?? []), ...names].slice(-4);
  given.delete(id);
  given.set(id, all);
  if (given.size > GIVEN_MAX) given.delete(given.keys().next().value as string);
};

export function madeWithName(appId: string, name: string) {
  give(appId, name);
}

// A page may change its title many times a second: the card takes the
// latest once it has been quiet this long.
const NAME_QUIET_MS = 500;

// Renames the pool's cards after their pages' titles.
export function useTitleNames(apps: Pool<Row>) {
  const writes = useRef<PendingWrites<string, string> | null>(null);
  if (writes.current === null) {
    writes.current = pendingWrites<string, string>((id, name) => {
      // A name the person gave meanwhile stays.
      const row = apps.get(id);
      if (!row || !pageGaveName({ name: String(row.name ?? ''), url: String(row.url ?? '') }, [...(given.get(id) ?? [])]))
        return Promise.resolve();
      return db.appRename(id, name).catch((e) => logError('naming a web app after its page: ' + errorText(e), 'app_use'));
    }, NAME_QUIET_MS);
  }
  const pending = writes.current;
  useLayoutEffect(
    () => () => {
      pending.flushAll();
    },
    [],
  );
  useBridgeEvent('browser-title-event', ({ payload }) => {
    if (payload?.status !== 'ok' || !payload.data || typeof payload.data.id !== 'string') return;
    const { id, title } = payload.data;
    const row = apps.get(id);
    if (!row || row.app_type === 'file') return;
    const current = String(row.name ?? '');
    const name = nameFromTitle({ name: current, url: String(row.url ?? '') }, title, given.get(id) ?? []);
    const said = cleanTitle(title);
    if (name !== null) {
      give(id, current, name);
      pending.write(id, name);
    } else if (said !== null) {
      // The page's title, though not taken: the next one is taken while the
      // card still bears this one (a name kept from an earlier run).
      give(id, said);
    }
  });
}

// One recorder for the window: turning from one app to another is a use.
const appUse = new AppUse((appId) => {
  db.appUsageRecord(appId).catch((e) => logError("recording a web app's use: " + errorText(e), 'app_use'));
});

export function usedApp(appId: string, opened = false) {
  appUse.use(appId, opened);
}
