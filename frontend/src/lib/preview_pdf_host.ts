// The main page's side of the PDF viewer: pdf.js runs in a hidden frame of
// its own (preview_pdf.ts), made when a PDF is opened and removed a little
// after the last one is closed. What pdf.js loads and keeps (its code, the
// documents' fonts, its caches, its worker) then goes with the frame's
// document; imported into the main page it stayed for the window's life,
// some 15 MiB after a few PDFs. The frame's document is written here
// (srcdoc), so it has the page's origin and policy and no bridge of its own;
// the two talk only through a port, and pages come back as bitmaps drawn
// into the preview's own canvases.
import { VIEWER_PORT, VIEWER_READY, type FromViewer, type ToViewer } from './preview_pdf_wire';

// Long enough that going from one PDF to the next keeps the frame.
export const VIEWER_IDLE_MS = 3000;
// The frame's document with its script, fetched and run, within this; its
// script then answers at once, or it could not be run.
const VIEWER_LOAD_MS = 20_000;
const VIEWER_READY_MS = 5000;
const NOT_LOADED = 'The PDF viewer could not be loaded.';
const CLOSED = 'The PDF viewer was closed.';

export interface PdfDocument {
  pages: number;
  // Draws page `n` (from 1) into `canvas`, `cssWidth` pixels wide.
  draw(n: number, canvas: HTMLCanvasElement, cssWidth: number): Promise<void>;
  close(): void;
}

type Request = { op: 'open'; data: ArrayBuffer } | { op: 'draw'; doc: number; page: number; cssWidth: number; ratio: number };

interface Viewer {
  port: Promise<MessagePort>;
  waiting: Map<number, { resolve: (r: FromViewer) => void; reject: (e: Error) => void }>;
  readonly gone: boolean;
  stop(): void;
}

let viewer: Viewer | null = null;
let users = 0;
let idle = 0;
let nextRequest = 1;

function startViewer(): Viewer {
  const frame = document.createElement('iframe');
  frame.className = 'pdf-viewer-frame';
  frame.hidden = true;
  frame.tabIndex = -1;
  frame.title = 'PDF viewer';
  frame.setAttribute('aria-hidden', 'true');
  const script = new URL('preview_pdf.js', document.baseURI).href;
  frame.srcdoc =
    '<!doctype html><meta charset="utf-8"><script type="module" src="' +
    script.replace(/&/g, '&amp;').replace(/"/g, '&quot;') +
    '"></script>';
  const waiting: Viewer['waiting'] = new Map();
  let gone = false;
  const port = new Promise<MessagePort>((resolve, reject) => {
    const fail = () => reject(new Error(NOT_LOADED));
    let timer = window.setTimeout(fail, VIEWER_LOAD_MS);
    frame.addEventListener(
      'load',
      () => {
        if (gone) return;
        window.clearTimeout(timer);
        timer = window.setTimeout(fail, VIEWER_READY_MS);
        const channel = new MessageChannel();
        channel.port1.onmessage = (e: MessageEvent) => {
          if (e.data === VIEWER_READY) {
            window.clearTimeout(timer);
            resolve(channel.port1);
            return;
          }
          const reply = e.data as FromViewer;
          const pending = waiting.get(reply.id);
          waiting.delete(reply.id);
          pending?.resolve(reply);
        };
        frame.contentWindow?.postMessage(VIEWER_PORT, window.location.origin, [channel.port2]);
      },
      { once: true },
    );
  });
  // Known to fail by those who wait for it.
  port.catch(() => {});
  document.body.appendChild(frame);
  return {
    port,
    waiting,
    get gone() {
      return gone;
    },
    stop() {
      gone = true;
      frame.remove();
      port.then(
        (p) => p.close(),
        () => {},
      );
      for (const pending of waiting.values()) pending.reject(new Error(CLOSED));
      waiting.clear();
    },
  };
}

function take(): Viewer {
  window.clearTimeout(idle);
  users += 1;
  if (!viewer) viewer = startViewer();
  return viewer;
}

function release() {
  users -= 1;
  if (users > 0) return;
  idle = window.setTimeout(() => {
    if (users > 0 || !viewer) return;
    viewer.stop();
    viewer = null;
  }, VIEWER_IDLE_MS);
}

async function ask(v: Viewer, request: Request, transfer: Transferable[] = []): Promise<FromViewer> {
  const port = await v.port;
  if (v.gone) throw new Error(CLOSED);
  const id = nextRequest++;
  return new Promise<FromViewer>((resolve, reject) => {
    v.waiting.set(id, { resolve, reject });
    port.postMessage({ ...request, id }, transfer);
  });
}

// Opens the PDF whose bytes `bytes` gives; the viewer starts meanwhile.
export async function openPdf(bytes: Promise<Uint8Array>): Promise<PdfDocument> {
  const v = take();
  let doc: number;
  let pages: number;
  try {
    const data = await bytes;
    // The frame gets the bytes themselves, not a copy.
    const whole = data.byteOffset === 0 && data.byteLength === data.buffer.byteLength ? (data.buffer as ArrayBuffer) : data.slice().buffer;
    const reply = await ask(v, { op: 'open', data: whole }, [whole]);
    if ('error' in reply) throw new Error(reply.error);
    if (!('pages' in reply)) throw new Error(NOT_LOADED);
    ({ doc, pages } = reply);
  } catch (error) {
    release();
    throw error;
  }
  let closed = false;
  return {
    pages,
    async draw(n, canvas, cssWidth) {
      const ratio = Math.min(window.devicePixelRatio || 1, 2);
      const reply = await ask(v, { op: 'draw', doc, page: n, cssWidth, ratio });
      if ('error' in reply) throw new Error(reply.error);
      if (!('bitmap' in reply)) throw new Error(NOT_LOADED);
      const { bitmap } = reply;
      try {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
        canvas.style.width = reply.cssWidth + 'px';
        canvas.style.height = reply.cssHeight + 'px';
        canvas.getContext('2d')?.drawImage(bitmap, 0, 0);
      } finally {
        bitmap.close();
      }
    },
    close() {
      if (closed) return;
      closed = true;
      if (!v.gone)
        v.port.then(
          (p) => p.postMessage({ op: 'close', doc } satisfies ToViewer),
          () => {},
        );
      release();
    },
  };
}
