// What the preview page makes of a file: its route, its kind by name and by
// its first bytes, and the bounds of what is read for it.

export const PATH_LIMIT = 4096;
// Text: the first part of a file, and a note that there is more.
export const TEXT_SHOWN_BYTES = 256 * 1024;
// Bytes read to tell text from binary.
export const SNIFF_BYTES = 4096;
// Whole files read for a PDF or an image: as base64 in one message, well
// inside what the bridge queues for a page.
export const WHOLE_FILE_LIMIT = 32 * 1024 * 1024;
// Pages drawn of a PDF.
export const PDF_PAGES_SHOWN = 50;

export type PreviewKind = 'pdf' | 'image' | 'office' | 'other';

const IMAGES: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  avif: 'image/avif',
  svg: 'image/svg+xml',
};
const OFFICE = new Set(['docx', 'xlsx', 'pptx', 'doc', 'xls', 'ppt', 'odt', 'ods', 'odp']);
// Those the core converts to PDF, up to its bound.
const CONVERTED = new Set(['docx', 'xlsx', 'pptx']);
export const OFFICE_LIMIT = 10 * 1024 * 1024;

export const convertsToPdf = (path: string) => CONVERTED.has(extensionOf(path));

export function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function nameOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || '/';
}

// By the name alone; 'other' is told apart by its bytes (textOrBinary).
export function previewKind(path: string): PreviewKind {
  const ext = extensionOf(path);
  if (ext === 'pdf') return 'pdf';
  if (ext in IMAGES) return 'image';
  if (OFFICE.has(ext)) return 'office';
  return 'other';
}

export function imageType(path: string): string | null {
  return IMAGES[extensionOf(path)] ?? null;
}

export function previewRoute(path: string): string {
  return '#/preview?path=' + encodeURIComponent(path);
}

// The file a "#/preview?path=..." address names, or why it names none.
export function previewTarget(hash: string): { path: string } | { error: string } {
  const query = hash.startsWith('#/preview?') ? hash.slice('#/preview?'.length) : '';
  const raw = query.split('&').find((p) => p.startsWith('path='));
  if (raw === undefined || raw === 'path=') return { error: 'This preview names no file.' };
  let path: string;
  try {
    path = decodeURIComponent(raw.slice('path='.length));
  } catch {
    return { error: 'This preview\u2019s file is not a readable path.' };
  }
  if (path.includes('\0')) return { error: 'This preview\u2019s file is not a readable path.' };
  if (!path.startsWith('/')) return { error: 'This preview needs an absolute path, not \u201c' + shortened(path) + '\u201d.' };
  if (path.length > PATH_LIMIT) return { error: 'This preview\u2019s path is longer than ' + PATH_LIMIT + ' characters.' };
  return { path };
}

function shortened(text: string): string {
  const chars = Array.from(text);
  return chars.length > 80 ? chars.slice(0, 80).join('') + '…' : text;
}

// Text when the bytes hold no NUL and are UTF-8, but for a character cut
// at the end of what was read.
export function textOrBinary(bytes: Uint8Array, cut: boolean): 'text' | 'binary' {
  if (bytes.includes(0)) return 'binary';
  const whole = cut ? bytes.subarray(0, completeLength(bytes)) : bytes;
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(whole);
    return 'text';
  } catch {
    return 'binary';
  }
}

// The length of the bytes without a UTF-8 sequence that the end cuts off.
function completeLength(bytes: Uint8Array): number {
  let i = bytes.length;
  // At most three continuation bytes stand before a lead byte.
  for (let back = 0; back < 4 && i > 0; back += 1) {
    const b = bytes[i - 1];
    if ((b & 0xc0) !== 0x80) {
      const need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
      return need > back + 1 ? i - 1 : bytes.length;
    }
    i -= 1;
  }
  return bytes.length;
}

// The text shown of a file of `size` bytes whose first bytes are `bytes`.
export function shownText(bytes: Uint8Array, size: number): { text: string; note: string | null } {
  const cut = size > bytes.length;
  const text = new TextDecoder('utf-8').decode(cut ? bytes.subarray(0, completeLength(bytes)) : bytes);
  const note = cut ? 'Only the first ' + bytesText(bytes.length) + ' of ' + bytesText(size) + ' are shown.' : null;
  return { text, note };
}

export function bytesText(n: number): string {
  if (n < 1024) return n + ' bytes';
  if (n < 1024 * 1024) return Math.round(n / 1024) + ' KB';
  return (n / (1024 * 1024)).toFixed(1).replace(/\.0$/, '') + ' MB';
}

export function tooLargeText(size: number, limit = WHOLE_FILE_LIMIT): string {
  return 'This file is ' + bytesText(size) + '; files over ' + bytesText(limit) + ' are not previewed here.';
}

export const CANNOT_PREVIEW = 'This kind of file cannot be previewed here.';
export const OFFICE_NOT_HERE = 'This kind of office document cannot be previewed here.';

// The core's base64 text as bytes.
export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

// The absolute path of a canvas file card: as it is for an absolute one,
// inside the context's folder for a context one; null where it names none
// (a relative path out of that folder, or an unknown source).
export function cardFilePath(source: unknown, filePath: string, contextFolder: string | null): string | null {
  if (filePath === '' || filePath.includes('\0')) return null;
  if (source === 'absolute') return filePath.startsWith('/') ? filePath : null;
  if (source !== 'context' || contextFolder === null) return null;
  const parts = filePath.split('/').filter((p) => p !== '' && p !== '.');
  if (parts.length === 0 || parts.includes('..')) return null;
  return contextFolder.replace(/\/+$/, '') + '/' + parts.join('/');
}
