// The downloads of this window's life, as the core's "download-status"
// events tell them: apart from the downloads screen, which is fetched only
// when first shown, since the header counts the running ones.
import { signal } from '@preact/signals';
import { listen } from '../commands';
import { bridge } from '../shared';
import { applyStatus, ended, type DownloadRow } from './downloads';

export const rows = signal<DownloadRow[]>([]);

// Listens for the whole life of the page: downloads go on while another page is shown.
export function startDownloads() {
  listen(bridge, 'download-status', ({ payload }) => {
    if (payload?.status === 'ok' && payload.data) rows.value = applyStatus(rows.value, payload.data);
  });
}

export function activeDownloads(): number {
  return rows.value.filter((r) => !ended(r.state)).length;
}
