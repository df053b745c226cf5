// PDF pages through pdf.js, bundled apart from the main window's script and
// fetched only when a PDF is previewed. Its worker is a file of the front
// end beside this one: the page's policy admits workers of its own origin only.
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy } from 'pdfjs-dist';

GlobalWorkerOptions.workerSrc = new URL('pdf.worker.mjs', import.meta.url).href;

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
  try {
    // Strings are never run as code: the page's policy forbids it.
    doc = await getDocument({ data, isEvalSupported: false, stopAtErrors: false }).promise;
  } catch (error) {
    throw new Error(openFailure(error));
  }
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
      void doc.destroy();
    },
  };
}
