// A file card's "Preview" link and where its file is: a context file's path
// lies in its context's folder, asked for once per context.
import { useLayoutEffect, useState } from 'preact/hooks';
import { bridge, contextTitle } from '../shared';
import { cardFilePath, previewRoute } from '../lib/preview';
import { contextPlaces, knownPlaces, placeText, type Places } from './files_names';

// Read at once when the context's places are already answered (the canvas
// asks for them before its cards come), so a card draws once instead of
// again when they come.
function usePlaces(contextId: string): Places | null {
  const known = knownPlaces(contextId);
  const [places, setPlaces] = useState<Places | null>(null);
  useLayoutEffect(() => {
    if (known) return;
    let alive = true;
    contextPlaces(bridge, contextId).then((p) => {
      if (alive) setPlaces(p);
    });
    return () => {
      alive = false;
    };
  }, [contextId, !known]);
  return known ?? places;
}

// Asks for a context's places before its file cards are drawn, so that they
// are known by then.
export function askPlaces(contextId: string) {
  void contextPlaces(bridge, contextId);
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
