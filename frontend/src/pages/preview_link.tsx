// The "Preview" link of a file card on the canvas: a context file's path
// lies in its context's folder, asked for once per context.
import { useLayoutEffect, useState } from 'preact/hooks';
import { call, commands } from '../commands';
import { bridge } from '../shared';
import { cardFilePath, previewRoute } from '../lib/preview';

const folders = new Map<string, Promise<string | null>>();
function contextFolder(contextId: string): Promise<string | null> {
  let known = folders.get(contextId);
  if (!known) {
    known = call(bridge, commands.contextFolder(contextId)).then(
      (answer) => {
        const path = (answer as { path?: unknown } | null)?.path;
        return typeof path === 'string' && path !== '' ? path : null;
      },
      () => {
        folders.delete(contextId);
        return null;
      });
    folders.set(contextId, known);
  }
  return known;
}

export function FilePreviewLink({ contextId, source, filePath }: { contextId: string; source: unknown; filePath: string }) {
  const [folder, setFolder] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (source !== 'context') return;
    let alive = true;
    contextFolder(contextId).then((f) => { if (alive) setFolder(f); });
    return () => { alive = false; };
  }, [contextId, source]);
  const path = cardFilePath(source, filePath, folder);
  return path ? <a class="file-preview" href={previewRoute(path)}>Preview</a> : null;
}
