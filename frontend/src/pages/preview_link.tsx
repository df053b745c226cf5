// A file card's "Preview" link and where its file is: a context file's path
// lies in its context's folder, asked for once per context.
import { useLayoutEffect, useState } from 'preact/hooks';
import { bridge, contextTitle } from '../shared';
import { cardFilePath, previewRoute } from '../lib/preview';
import { contextPlaces, placeText, type Places } from './files_names';

function usePlaces(contextId: string): Places | null {
  const [places, setPlaces] = useState<Places | null>(null);
  useLayoutEffect(() => {
    let alive = true;
    contextPlaces(bridge, contextId).then((p) => {
      if (alive) setPlaces(p);
    });
    return () => {
      alive = false;
    };
  }, [contextId]);
  return places;
}

export function FilePreviewLink({ contextId, source, filePath }: { contextId: string; source: unknown; filePath: string }) {
  const places = usePlaces(contextId);
  const path = cardFilePath(source, filePath, places?.contextFolder ?? null);
  return path ? (
    <a class="file-preview" href={previewRoute(path)}>
      Preview
    </a>
  ) : null;
}

// "Launch plan › Press kit › brief.pdf", "Home › Documents › a.pdf"; the
// path as stored while the places are not known, when it is relative.
export function FilePlace({ contextId, source, filePath }: { contextId: string; source: unknown; filePath: string }) {
  const places = usePlaces(contextId);
  const path = cardFilePath(source, filePath, places?.contextFolder ?? null);
  const shown = path
    ? placeText(path, places ?? { contextFolder: null, home: null }, contextTitle)
    : filePath.startsWith('/')
      ? filePath.slice(filePath.lastIndexOf('/') + 1)
      : filePath;
  return <span class="path">{shown}</span>;
}
