// The downloads list as the core's "download-status" events draw it: one row
// per download, newest first, what a person can do with each in its state,
// and the texts of its progress.
import type { DownloadState, EventDownloadStatus } from '../../../src/bindings/bindings';

// The rows kept: the oldest ended ones go first past this.
export const DOWNLOADS_KEPT = 200;

export interface DownloadRow {
  id: string;
  url: string;
  contextId: string;
  fileName: string;
  fullPath: string;
  percent: number;
  received: number;
  total: number;
  speed: number;
  state: DownloadState;
  // The received bytes when a pause was asked for, until the core answers it.
  pauseAskedAt: number | null;
  // The engine went on after a pause was asked for.
  unpausable: boolean;
}

const ENDED: readonly DownloadState[] = ['Finished', 'Error', 'Cancel'];
export const ended = (state: DownloadState) => ENDED.includes(state);

const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0);

// The list with one status applied. A status of a download that ended stays
// ended: a late progress event does not bring it back.
export function applyStatus(rows: DownloadRow[], s: EventDownloadStatus): DownloadRow[] {
  if (!s || typeof s.id !== 'string' || s.id === '') return rows;
  const at = rows.findIndex((r) => r.id === s.id);
  const old = at >= 0 ? rows[at] : null;
  if (old && ended(old.state) && !ended(s.state)) return rows;
  const received = count(s.received_bytes);
  let pauseAskedAt = old ? old.pauseAskedAt : null;
  let unpausable = old ? old.unpausable : false;
  if (s.state !== 'InProgress') pauseAskedAt = null;
  else if (pauseAskedAt !== null && received > pauseAskedAt) {
    pauseAskedAt = null;
    unpausable = true;
  }
  const row: DownloadRow = {
    id: s.id,
    url: String(s.url ?? ''),
    contextId: String(s.context ?? ''),
    fileName: String(s.file_name || old?.fileName || ''),
    fullPath: String(s.full_path || old?.fullPath || ''),
    percent: Math.min(100, count(s.percent)),
    received,
    total: count(s.total_bytes),
    speed: count(s.download_speed),
    state: s.state,
    pauseAskedAt,
    unpausable,
  };
  const next = at >= 0 ? rows.map((r, i) => (i === at ? row : r)) : [row, ...rows];
  if (next.length <= DOWNLOADS_KEPT) return next;
  // Past the bound the oldest ended row goes; running ones are all kept.
  for (let i = next.length - 1; i >= 0; i -= 1) {
    if (ended(next[i].state)) return next.slice(0, i).concat(next.slice(i + 1));
  }
  return next;
}

export function pauseAsked(rows: DownloadRow[], id: string): DownloadRow[] {
  return rows.map((r) => (r.id === id && r.state === 'InProgress' ? { ...r, pauseAskedAt: r.received } : r));
}

export type DownloadAction = 'pause' | 'resume' | 'cancel' | 'retry' | 'open' | 'reveal';

export function actionsOf(row: DownloadRow): DownloadAction[] {
  switch (row.state) {
    case 'Pending':
      return ['cancel'];
    case 'InProgress':
      return row.unpausable || row.pauseAskedAt !== null ? ['cancel'] : ['pause', 'cancel'];
    case 'Pause':
      return ['resume', 'cancel'];
    case 'Finished':
      return row.fullPath ? ['open', 'reveal'] : [];
    case 'Error':
    case 'Cancel':
      return row.url ? ['retry'] : [];
  }
}

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB'];
export function bytesText(n: number): string {
  let v = n;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  if (unit === 0) return n === 1 ? '1 byte' : Math.round(v) + ' bytes';
  return (v >= 100 ? Math.round(v).toString() : v.toFixed(1)) + ' ' + UNITS[unit];
}

function amount(row: DownloadRow): string {
  return row.total > 0 ? `${bytesText(row.received)} of ${bytesText(row.total)}` : bytesText(row.received);
}

// The line under a download's name.
export function progressText(row: DownloadRow): string {
  switch (row.state) {
    case 'Pending':
      return 'Starting…';
    case 'InProgress': {
      const parts = [amount(row)];
      if (row.total > 0) parts.unshift(Math.round(row.percent) + '%');
      if (row.speed > 0) parts.push(bytesText(row.speed) + '/s');
      if (row.pauseAskedAt !== null) parts.push('pausing…');
      return parts.join(' · ');
    }
    case 'Pause':
      return 'Paused · ' + amount(row);
    case 'Finished':
      return bytesText(row.total > 0 ? row.total : row.received) + ' · done';
    case 'Error':
      return 'Failed';
    case 'Cancel':
      return 'Cancelled';
  }
}

// What a person calls the download: its file's name, else its address's last part.
export function downloadName(row: DownloadRow): string {
  if (row.fileName) return row.fileName;
  try {
    const last = new URL(row.url).pathname.split('/').filter(Boolean).pop();
    if (last) return decodeURIComponent(last);
  } catch {
    // Not an address to read: the address as it came.
  }
  return row.url.slice(0, 200) || 'Download';
}
