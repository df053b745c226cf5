// A file's preview: a PDF's pages (pdf.js, in a frame of its own while a
// PDF is shown), an image, the first part of a text, or plainly why it has none.
// The file is read through the core's file commands, within their scope.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { commands, type AnyCall, type FsStat } from '../commands';
import { activeContextId, bridge, contextRows, contextTitle } from '../shared';
import { contextPlaces, placeText, type Places } from './files_names';
import { ErrorSlot } from './error_slot';
import {
  CANNOT_PREVIEW,
  OFFICE_LIMIT,
  OFFICE_NOT_HERE,
  PDF_PAGES_SHOWN,
  convertsToPdf,
  extensionOf,
  SNIFF_BYTES,
  TEXT_SHOWN_BYTES,
  WHOLE_FILE_LIMIT,
  fromBase64,
  imageType,
  nameOf,
  previewKind,
  previewTarget,
  shownText,
  textOrBinary,
  tooLargeText,
} from '../lib/preview';
import { openPdf, type PdfDocument } from '../lib/preview_pdf_host';
import { core, sendCall } from '../lib/core';

type Shown =
  { loading: string } | { error: string; file: boolean } | { pdf: PdfDocument } | { image: string } | { text: string; note: string | null };

// The first `wanted` bytes of the file (fewer when it is shorter).
async function readStart(path: string, wanted: number): Promise<Uint8Array> {
  const rid = await core.openFile(path);
  try {
    const parts: Uint8Array[] = [];
    let got = 0;
    while (got < wanted) {
      const chunk = await core.readOpenFile(rid, wanted - got);
      if (chunk === null) break;
      const bytes = fromBase64(chunk);
      if (bytes.length === 0) break;
      parts.push(bytes);
      got += bytes.length;
    }
    const out = new Uint8Array(got);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  } finally {
    core.closeResource(rid).catch(() => {});
  }
}

// The core's converter makes a PDF of the document the page read.
async function officePdf(path: string, size: number, alive: () => boolean, step: (s: Shown) => void): Promise<Shown> {
  if (size > OFFICE_LIMIT) return { error: tooLargeText(size, OFFICE_LIMIT), file: true };
  const data = await core.readFile(path);
  if (!alive()) return { loading: '' };
  step({ loading: 'Converting to PDF…' });
  return { pdf: await openPdf(core.officeToPdf(data, extensionOf(path)).then(fromBase64)) };
}

async function load(path: string, alive: () => boolean, step: (s: Shown) => void): Promise<Shown> {
  let stat: FsStat;
  try {
    if (!(await core.pathExists(path))) return { error: 'The file \u201c' + nameOf(path) + '\u201d is not there any more.', file: false };
    stat = await core.statPath(path);
  } catch (e) {
    // Out of the file commands' reach (a hidden folder, say): nothing to open either.
    return { error: errorText(e), file: false };
  }
  if (stat.isDirectory) return { error: 'This is a folder; open it in Files.', file: false };
  const kind = previewKind(path);
  if (kind === 'office') return convertsToPdf(path) ? officePdf(path, stat.size, alive, step) : { error: OFFICE_NOT_HERE, file: true };
  if (kind === 'pdf' || kind === 'image') {
    if (stat.size > WHOLE_FILE_LIMIT) return { error: tooLargeText(stat.size), file: true };
    const bytes = core.readFile(path).then(fromBase64);
    // The viewer starts while the file is read.
    if (kind === 'pdf') return { pdf: await openPdf(bytes) };
    const image = await bytes;
    if (!alive()) return { loading: '' };
    return { image: URL.createObjectURL(new Blob([image], { type: imageType(path) ?? '' })) };
  }
  const bytes = await readStart(path, Math.min(stat.size, TEXT_SHOWN_BYTES));
  if (textOrBinary(bytes.subarray(0, SNIFF_BYTES), bytes.length > SNIFF_BYTES || stat.size > bytes.length) === 'binary') {
    return { error: CANNOT_PREVIEW, file: true };
  }
  return shownText(bytes, Math.max(stat.size, bytes.length));
}

function PdfPages({ doc }: { doc: PdfDocument }) {
  const box = useRef<HTMLDivElement>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const shown = Math.min(doc.pages, PDF_PAGES_SHOWN);
  useLayoutEffect(() => {
    let alive = true;
    const pages = box.current as HTMLDivElement;
    const width = Math.max(200, Math.min(pages.clientWidth - 16, 900));
    (async () => {
      // In order, one at a time: a long document does not hold every page at once.
      for (let n = 1; n <= shown && alive; n += 1) {
        const canvas = (box.current as HTMLDivElement).querySelector<HTMLCanvasElement>(`canvas[data-page="${n}"]`);
        if (!canvas) return;
        await doc.draw(n, canvas, width);
        canvas.dataset.drawn = 'true';
      }
    })().catch((e) => {
      if (alive) setFailure('A page could not be drawn: ' + errorText(e));
    });
    return () => {
      alive = false;
      doc.close();
      // The pages' pixels go now, not whenever the canvases are collected.
      pages.querySelectorAll('canvas').forEach((c) => {
        c.width = 0;
        c.height = 0;
      });
    };
  }, [doc]);
  return (
    <div class="preview-pdf" ref={box}>
      <p class="muted preview-count">
        {doc.pages === 1 ? '1 page' : doc.pages + ' pages'}
        {doc.pages > shown ? '; only the first ' + shown + ' are shown.' : ''}
      </p>
      <ErrorSlot name="preview-page" text={failure} />
      {Array.from({ length: shown }, (_, i) => (
        <canvas key={i + 1} data-page={i + 1} role="img" aria-label={'Page ' + (i + 1) + ' of ' + doc.pages} />
      ))}
    </div>
  );
}

function PreviewImage({ url, name }: { url: string; name: string }) {
  const [broken, setBroken] = useState(false);
  useLayoutEffect(() => () => URL.revokeObjectURL(url), [url]);
  if (broken)
    return (
      <p class="error preview-message" role="alert">
        This file cannot be shown as an image.
      </p>
    );
  return <img class="preview-image" src={url} alt={name} onError={() => setBroken(true)} />;
}

function Body({ shown, name }: { shown: Shown; name: string }) {
  if ('loading' in shown)
    return (
      <p class="muted preview-loading" role="status">
        {shown.loading || 'Loading…'}
      </p>
    );
  if ('error' in shown)
    return (
      <p class="preview-message" role="status">
        {shown.error}
      </p>
    );
  if ('pdf' in shown) return <PdfPages doc={shown.pdf} />;
  if ('image' in shown) return <PreviewImage url={shown.image} name={name} />;
  if (shown.text === '') return <p class="muted preview-message">This file is empty.</p>;
  return (
    <>
      {shown.note ? <p class="muted preview-note">{shown.note}</p> : null}
      <pre class="preview-text" tabIndex={0} aria-label={'Text of ' + name}>
        {shown.text}
      </pre>
    </>
  );
}

export function Preview({ hash }: { hash: string }) {
  const target = previewTarget(hash);
  const path = 'path' in target ? target.path : null;
  const [shown, setShown] = useState<Shown>(path ? { loading: '' } : { error: (target as { error: string }).error, file: false });
  const [actionError, setActionError] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (!path) return;
    let alive = true;
    load(
      path,
      () => alive,
      (s) => {
        if (alive) setShown(s);
      },
    ).then(
      (s) => {
        if (alive) setShown(s);
        else if ('pdf' in s) s.pdf.close();
        else if ('image' in s) URL.revokeObjectURL(s.image);
      },
      (e) => {
        if (alive) setShown({ error: errorText(e), file: true });
      },
    );
    return () => {
      alive = false;
    };
  }, [path]);
  // Any context's folder tells where the contexts' folders are, so the
  // file's place is told by its context's title, not by the data folder.
  const [places, setPlaces] = useState<Places | null>(null);
  const asking = activeContextId() ?? (contextRows()[0]?.id as string | undefined) ?? null;
  useLayoutEffect(() => {
    if (!asking) return;
    let alive = true;
    contextPlaces(bridge, asking).then((p) => {
      if (alive && p) setPlaces(p);
    });
    return () => {
      alive = false;
    };
  }, [asking]);
  const name = path ? nameOf(path) : 'Preview';
  const where = path ? placeText(path, places ?? { contextFolder: null, home: null }, contextTitle) : null;
  const act = (c: AnyCall) => {
    setActionError(null);
    sendCall(c).catch((e) => setActionError(errorText(e)));
  };
  // Opening needs a file that is there, even when it has no preview.
  const openable = path !== null && !('loading' in shown) && (!('error' in shown) || shown.file);
  return (
    <section class="preview-page" data-view="preview" data-file={path ?? undefined} data-kind={path ? previewKind(path) : undefined}>
      <h2 class="preview-name">{name}</h2>
      {where !== null && where !== name ? <p class="muted preview-path">{where}</p> : null}
      {openable ? (
        <p class="preview-actions">
          <button type="button" id="preview-open" onClick={() => act(commands.openPath(path as string))}>
            Open in the default application
          </button>{' '}
          <button type="button" id="preview-reveal" onClick={() => act(commands.revealPath(path as string))}>
            Show in folder
          </button>
        </p>
      ) : null}
      <ErrorSlot name="preview-action" text={actionError} />
      <Body shown={shown} name={name} />
    </section>
  );
}
