// Each tab's sound as the page knows it: whether it plays (from the tab's
// audio events) and whether it is muted (read back from the tab after each
// change, since showing a tab lets its sound through and hiding mutes it).
// The card, the view and their menus share one state per tab.
import { signal } from '@preact/signals';
import { nextSound, SILENT, type TabSound } from '../lib/menus';
import { bridge } from '../shared';
import { core, onEvent } from '../lib/core';

const SOUNDS_MAX = 256;
const sounds = signal<ReadonlyMap<string, TabSound>>(new Map());
function put(tabId: string, next: (old: TabSound) => TabSound) {
  const old = sounds.value.get(tabId) ?? SILENT;
  const value = next(old);
  if (value.playing === old.playing && value.muted === old.muted && sounds.value.has(tabId)) return;
  const map = new Map(sounds.value);
  map.delete(tabId);
  map.set(tabId, value);
  while (map.size > SOUNDS_MAX) map.delete(map.keys().next().value as string);
  sounds.value = map;
}

// One listener for the page's lifetime, from its start.
if (bridge) {
  onEvent('browser-audio-state', ({ payload }) => {
    const id = (payload as { data?: { id?: unknown } } | null)?.data?.id;
    if (typeof id === 'string' && id.length <= 200) put(id, (old) => nextSound(old, payload, id));
  });
}

export function tabSound(tabId: string): TabSound {
  return sounds.value.get(tabId) ?? SILENT;
}

// Reads the tab's mute state again (after it was shown or hidden).
export function refreshMute(tabId: string): Promise<void> {
  return core.tabMuted(tabId).then((muted) => put(tabId, (old) => ({ ...old, muted: muted === true })));
}

// Mutes or unmutes the tab, then reads back what the tab has.
export function toggleMute(tabId: string): Promise<void> {
  const muted = !(sounds.value.get(tabId) ?? SILENT).muted;
  return core.setTabMute(tabId, muted).then(() => refreshMute(tabId));
}
