// The agent panel in the main page: the agent's own web view, shown in a
// frame while a context's agent is the page (#/agent/<context>) and kept,
// hidden, when another page is shown, so a turn goes on meanwhile. Closed
// and idle for a while, the frame goes (its page holds some megabytes of the
// main page's renderer); its drafts wait here for the next one. The frame
// asks the main window for what only it may do: registering dropped files,
// showing a preview, and text handed to the agent.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { agentCalls } from '../lib/agent_calls';
import { handOffs, type DraftList } from '../lib/agent_drafts';
import { agentPanelHash, droppedFilePaths, panelAddress, panelMessage, readToHost, type ToPanel } from '../lib/panel';
import { bridge, useGone } from '../shared';
import { sendCall } from '../lib/core';

const AGENT_ROUTE = /^#\/agent\/([0-9a-fA-F-]{1,64})$/;
// How long a closed, idle panel stays: coming back soon after finds it as it was.
export const PANEL_IDLE_MS = 20_000;
// A dropped frame's drafts, for the next one.
let keptDrafts: DraftList = [];

export function AgentFrame({ at }: { at: string }) {
  const m = AGENT_ROUTE.exec(at);
  const contextId = m ? m[1] : null;
  const [address, setAddress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  // The frame's page says whether it may go.
  const [busy, setBusy] = useState(false);
  // Made when shown, kept while hidden until it is released.
  const [released, setReleased] = useState(true);
  const live = contextId !== null || !released;
  const frame = useRef<HTMLIFrameElement>(null);
  const shownContext = useRef<string | null>(null);
  const shown = useRef(contextId !== null);
  shown.current = contextId !== null;
  const gone = useGone();
  useEffect(() => {
    if (contextId !== null) setReleased(false);
  }, [contextId]);

  useEffect(() => {
    if (!live || address !== null) return;
    setError(null);
    panelAddress(bridge, 'agent').then(
      (a) => {
        if (!gone.current) setAddress(a);
      },
      (e) => {
        if (!gone.current) setError('The agent could not be opened: ' + errorText(e));
      },
    );
  }, [live, address, contextId]);

  const post = (message: ToPanel) => frame.current?.contentWindow?.postMessage(panelMessage(message), window.location.origin);

  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const from = frame.current?.contentWindow;
      if (!from || e.source !== from || e.origin !== window.location.origin) return;
      const message = readToHost(e.data);
      if (!message) return;
      if (message.kind === 'ready') {
        // Before any hand-off, which joins the draft.
        if (keptDrafts.length > 0) post({ kind: 'drafts', drafts: keptDrafts });
        keptDrafts = [];
        setReady(true);
      } else if (message.kind === 'busy') setBusy(message.busy);
      else if (message.kind === 'released') {
        // Shown again meanwhile: it stays, and keeps its own drafts.
        if (shown.current) return;
        keptDrafts = message.drafts;
        setReady(false);
        setBusy(false);
        setReleased(true);
      }
      // As if pressed here: the page's own shortcut opens its search.
      else if (message.kind === 'search') window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true }));
      else if (message.kind === 'open') window.location.hash = message.hash;
      else {
        const { requestId } = message;
        const paths =
          message.kind === 'register'
            ? Promise.resolve(message.paths)
            : droppedFilePaths(bridge, message.files).then((found) =>
                found.length > 0 ? found : Promise.reject('The dropped files could not be attached: their place on disk is not known.'),
              );
        paths
          .then((p) => sendCall(agentCalls.registerPaths(p)))
          .then(
            (picks) => post({ kind: 'registered', requestId, picks }),
            (err) => post({ kind: 'registered', requestId, error: errorText(err) }),
          );
      }
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);

  // Hidden, loaded and idle for a while: asked to go.
  const hidden = contextId === null;
  useEffect(() => {
    if (!hidden || !live || !ready || busy) return;
    const timer = setTimeout(() => post({ kind: 'release' }), PANEL_IDLE_MS);
    return () => clearTimeout(timer);
  }, [hidden, live, ready, busy]);

  // Text handed to the agent goes to the panel once it listens.
  const waiting = handOffs.value;
  useEffect(() => {
    if (!ready || waiting.length === 0) return;
    handOffs.value = [];
    for (const h of waiting) post({ kind: 'hand', contextId: h.contextId, text: h.text });
  }, [ready, waiting]);

  if (!live) return null;
  if (error !== null && contextId !== null)
    return (
      <p class="error" role="alert" data-error="agent-frame">
        {error}
      </p>
    );
  if (address === null)
    return contextId !== null ? (
      <p class="agent-loading" role="status">
        Loading…
      </p>
    ) : null;
  // The page's own route; the frame's hash changes with the context, without
  // a reload, and stays while another page is shown.
  if (contextId !== null) shownContext.current = contextId;
  const src = address + agentPanelHash(shownContext.current ?? '');
  return <iframe ref={frame} class="agent-frame" title="Agent" src={src} hidden={contextId === null} />;
}
