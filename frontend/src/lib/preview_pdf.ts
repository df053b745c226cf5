// PDF pages through pdf.js, in a hidden frame of the main page that the
// preview makes for it (preview_pdf_host.ts) and removes when no PDF is shown:
// pdf.js's code, fonts, caches and worker go with the frame, where in the main
// page's own document they would stay for as long as the window. Bundled
// apart from the main window's script. Its worker is a file of the front end
// beside this one: the page's policy admits workers of its own origin only.
// The host hands over a port; through it come the file's bytes and the pages
// asked for, and each page goes back as a bitmap.
import { getDocument, GlobalWorkerOptions, PDFWorker, type PDFDocumentProxy } from 'pdfjs-dist';
import { VIEWER_PORT, VIEWER_READY, pageScale, type FromViewer, type ToViewer } from './preview_pdf_wire';

// Why a PDF cannot be opened, in words for the page.
function openFailure(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === 'PasswordException') return 'This PDF is protected by a password.';
  const message = (error as { message?: unknown } | null)?.message;
  return 'This file cannot be read as a PDF' + (typeof message === 'string' && message ? ': ' + message : '.');
}

function startViewer() {
  GlobalWorkerOptions.workerSrc = new URL('pdf.worker.mjs', import.meta.url).href;
  // One worker for the documents one after the other: each worker of its own
  // is a thread with a heap of its own. It ends with the frame.
  let worker: PDFWorker | null = null;
  const documents = new Map<number, PDFDocumentProxy>();
  let nextDoc = 1;

  async function answer(m: ToViewer): Promise<FromViewer | null> {
    if (m.op === 'close') {
      const doc = documents.get(m.doc);
      documents.delete(m.doc);
      await doc?.destroy();
      return null;
    }
    if (m.op === 'open') {
      // Made here: pdf.js would wrap a worker of another address than the
      // frame's own (about:srcdoc) in a blob: script, which the policy refuses.
      if (!worker) worker = PDFWorker.create({ port: new Worker(GlobalWorkerOptions.workerSrc, { type: 'module' }) });
      try {
        // Strings are never run as code: the page's policy forbids it.
        const doc = await getDocument({ data: new Uint8Array(m.data), isEvalSupported: false, stopAtErrors: false, worker }).promise;
        const id = nextDoc++;
        documents.set(id, doc);
        return { id: m.id, doc: id, pages: doc.numPages };
      } catch (error) {
        return { id: m.id, error: openFailure(error) };
      }
    }
    const doc = documents.get(m.doc);
    if (!doc) return { id: m.id, error: 'The document was closed.' };
    const page = await doc.getPage(m.page);
    const base = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: pageScale(base.width, base.height, m.cssWidth, m.ratio) });
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.floor(viewport.width));
    canvas.height = Math.max(1, Math.floor(viewport.height));
    try {
      await page.render({ canvas, viewport }).promise;
      const bitmap = await createImageBitmap(canvas);
      return { id: m.id, bitmap, cssWidth: Math.floor(viewport.width / m.ratio), cssHeight: Math.floor(viewport.height / m.ratio) };
    } finally {
      page.cleanup();
      canvas.width = 0;
      canvas.height = 0;
    }
  }

  // Only the parent's own port, once. The frame's address is about:srcdoc,
  // so its origin is the settings' (the parent's), not its location's.
  const onPort = (e: MessageEvent) => {
    if (e.source !== window.parent || e.origin !== self.origin || e.data !== VIEWER_PORT || !e.ports[0]) return;
    window.removeEventListener('message', onPort);
    const port = e.ports[0];
    port.onmessage = (message: MessageEvent<ToViewer>) => {
      const m = message.data;
      answer(m).then(
        (reply) => {
          if (!reply) return;
          port.postMessage(reply, 'bitmap' in reply ? [reply.bitmap] : []);
        },
        (error) => {
          const text = (error as { message?: unknown } | null)?.message;
          if ('id' in m) port.postMessage({ id: m.id, error: typeof text === 'string' && text ? text : String(error) });
        },
      );
    };
    port.postMessage(VIEWER_READY);
  };
  window.addEventListener('message', onPort);
}

startViewer();
