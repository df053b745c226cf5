// What the main page and its PDF viewer's frame (preview_pdf.ts) say to each
// other over the port the page hands the frame.

// Posted to the frame's window with the port.
export const VIEWER_PORT = 'brindlecourt-pdf-viewer-port';
// Said on the port once the frame listens.
export const VIEWER_READY = 'ready';
// A drawn page's longest side in device pixels: a page of strange
// proportions is drawn smaller rather than not at all.
export const PAGE_PIXELS_MAX = 8192;

export type ToViewer =
  | { id: number; op: 'open'; data: ArrayBuffer }
  | { id: number; op: 'draw'; doc: number; page: number; cssWidth: number; ratio: number }
  | { op: 'close'; doc: number };

export type FromViewer =
  | { id: number; doc: number; pages: number }
  | { id: number; bitmap: ImageBitmap; cssWidth: number; cssHeight: number }
  | { id: number; error: string };

// The scale that draws a page of `width` by `height` points `cssWidth`
// pixels wide at `ratio` device pixels a pixel, within PAGE_PIXELS_MAX.
export function pageScale(width: number, height: number, cssWidth: number, ratio: number): number {
  const wanted = (cssWidth / Math.max(width, 1)) * ratio;
  return Math.min(wanted, PAGE_PIXELS_MAX / Math.max(width, height, 1));
}
