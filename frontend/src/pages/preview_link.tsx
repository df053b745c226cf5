// The "Preview" link of a file card on the canvas: a context file's path
// lies in its context's folder, asked for once per context.
import { useLayoutEffect, useState } from 'preact/hooks';
import { bridge } from '../shared';
import { cardFilePath, previewRoute } from '../lib/preview';
import { contextPlaces } from './files_names';

export function FilePreviewLink({ contextId, source, filePath }: { contextId: string; source: unknown; filePath: string }) {
  const [folder, setFolder] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (source !== 'context') return;
    let alive = true;
    contextPlaces(bridge, contextId).then((p) => { if (alive) setFolder(p?.contextFolder ?? null); });
    return () => { alive = false; };
  }, [contextId, source]);
  const path = cardFilePath(source, filePath, folder);
  return path ? <a class="file-preview" href={previewRoute(path)}>Preview</a> : null;
}
