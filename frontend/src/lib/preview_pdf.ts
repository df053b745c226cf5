// PDF pages through pdf.js, bundled apart from the main window's script and
// fetched only when a PDF is previewed. Its worker is a file of the front
// end beside this one: the page's policy admits workers of its own origin only.
import { getDocument, GlobalWorkerOptions, PDFWorker, type PDFDocumentProxy } from 'pdfjs-dist';

GlobalWorkerOptions.workerSrc = new URL('pdf.worker.mjs', import.meta.url).href;

// One worker for the documents one after the other: each worker of its own
// is a thread with a heap of its own, and what they leave behind when ended
// made the page grow by a few MiB with every PDF shown. It ends a little
// after the last document is closed (its heap and thread are about 8 MiB
// of the page; starting it again takes a few tens of milliseconds).
const WORKER_IDLE_MS = 5000;
let worker: PDFWorker | null = null;
let openDocuments = 0;
let idle = 0;
function takeWorker(): PDFWorker {
  window.clearTimeout(idle);
  openDocuments += 1;
  if (!worker || worker.destroyed) worker = new PDFWorker();
  return worker;
}
function dropWorker() {
  openDocuments -= 1;
  if (openDocuments > 0) return;
  idle = window.setTimeout(() => {
    if (openDocuments > 0 || !worker) return;
    worker.destroy();
    worker = null;
  }, WORKER_IDLE_MS);
}

export interface PdfDocument {
  pages: number;
  // Draws page `n` (from 1) into `canvas`, `cssWidth` pixels wide.
  draw(n: number, canvas: HTMLCanvasElement, cssWidth: number): Promise<void>;
  close(): void;
}

// Why a PDF cannot be opened, in words for the page.
function openFailure(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === 'PasswordException') return 'This PDF is protected by a password.';
  const message = (error as { message?: unknown } | null)?.message;
  return 'This file cannot be read as a PDF' + (typeof message === 'string' && message ? ': ' + message : '.');
}

export async function openPdf(data: Uint8Array): Promise<PdfDocument> {
  let doc: PDFDocumentProxy;
  const shared = takeWorker();
  try {
    // Strings are never run as code: the page's policy forbids it.
    doc = await getDocument({ data, isEvalSupported: false, stopAtErrors: false, worker: shared }).promise;
  } catch (error) {
    dropWorker();
    throw new Error(openFailure(error));
  }
  let closed = false;
  return {
    pages: doc.numPages,
    async draw(n, canvas, cssWidth) {
      const page = await doc.getPage(n);
      const base = page.getViewport({ scale: 1 });
      const ratio = Math.min(window.devicePixelRatio || 1, 2);
      const viewport = page.getViewport({ scale: (cssWidth / base.width) * ratio });
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      canvas.style.width = Math.floor(viewport.width / ratio) + 'px';
      canvas.style.height = Math.floor(viewport.height / ratio) + 'px';
      await page.render({ canvas, viewport }).promise;
      page.cleanup();
    },
    close() {
      if (closed) return;
      closed = true;
      void doc.destroy().finally(dropWorker);
    },
  };
}
