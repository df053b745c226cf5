// What the canvas and a web app's own view do with the page's title and the
// person's use: the card takes the page's name, and each use is recorded for
// the app's usage statistics.
import { type Pool, type Row } from '../bridge';
import { call, mutation } from '../commands';
import { cleanTitle, nameFromTitle } from '../lib/app_names';
import { AppUse } from '../lib/app_use';
import { bridge, logError, useBridgeEvent } from '../shared';

// The title each card last took or its page last reported, and the name a
// card was made with here; bounded, the oldest forgotten first.
const FOLLOWED_MAX = 500;
const followed = new Map<string, string>();
const madeAs = new Map<string, string>();
const remember = (map: Map<string, string>, id: string, text: string) => {
  map.delete(id);
  map.set(id, text);
  if (map.size > FOLLOWED_MAX) map.delete(map.keys().next().value as string);
};

export function madeWithName(appId: string, name: string) {
  remember(madeAs, appId, name);
}

// Renames the pool's cards after their pages' titles.
export function useTitleNames(apps: Pool<Row>) {
  useBridgeEvent('browser-title-event', ({ payload }) => {
    if (payload?.status !== 'ok' || !payload.data || typeof payload.data.id !== 'string') return;
    const { id, title } = payload.data;
    const row = apps.get(id);
    if (!row || row.app_type === 'file') return;
    const name = nameFromTitle({ name: String(row.name ?? ''), url: String(row.url ?? '') }, title, followed.get(id), madeAs.get(id));
    // The page's title, taken or not: the next one is taken only while the
    // card still bears this one.
    const said = cleanTitle(title);
    if (said !== null) remember(followed, id, said);
    if (name === null) return;
    call(bridge, mutation({ name: 'canvasApp.update', args: { id, name } }))
      .catch((e) => logError('naming a web app after its page: ' + String(e), 'app_use'));
  });
}

// One recorder for the window: turning from one app to another is a use.
const appUse = new AppUse((appId) => {
  call(bridge, mutation({ name: 'canvasAppUsage.record', args: { canvasAppId: appId } }))
    .catch((e) => logError('recording a web app\'s use: ' + String(e), 'app_use'));
});

export function usedApp(appId: string, opened = false) {
  appUse.use(appId, opened);
}
