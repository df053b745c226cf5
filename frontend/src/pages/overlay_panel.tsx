// The messenger overlay inside the main page: the core sends the messenger's
// events only to the overlay's own web view, so the main page shows that web
// view's page (same origin, its own token) in a frame.
import { useLayoutEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { panelAddress } from '../lib/panel';
import { bridge } from '../shared';

// The hash of the overlay's own document: it draws the screen alone.
export const PANEL_ROUTE = /^#\/panel\/messenger-overlay\/([0-9a-fA-F-]{1,64})$/;
const panelHash = (contextId: string) => '#/panel/messenger-overlay/' + contextId;

// The panel's page path as the core gives it: "/w/<token>/index.html".
const PANEL_PATH = /^\/w\/[A-Za-z0-9_-]{1,128}\/index\.html$/;

export function OverlayPanel({ contextId }: { contextId: string }) {
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useLayoutEffect(() => {
    let gone = false;
    panelAddress(bridge, 'messenger-overlay').then(
      (p) => {
        if (gone) return;
        if (PANEL_PATH.test(p)) setPath(p);
        else setError('The messenger overlay has no page address.');
      },
      (e) => {
        if (!gone) setError(errorText(e));
      },
    );
    return () => {
      gone = true;
    };
  }, []);
  if (error)
    return (
      <p class="error" role="alert" data-error="messenger-panel">
        {error}
      </p>
    );
  if (!path) return <p class="messenger-chats-note">Loading the messengers…</p>;
  return <iframe class="messenger-panel" id="messenger-panel" title="Messengers" src={path + panelHash(contextId)} />;
}
