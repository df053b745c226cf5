// A context's agent: its chats, a question with files attached, the tool
// steps as the core reports them, the answer, a stop, and the files the
// answer names opened in the preview. The agent (its provider) and its model
// are the stored agent's settings. It runs in the agent's own web view, shown
// in a frame of the main page (see agent_host.tsx), so the core takes its
// attachments.
import { effect, signal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { pools } from '../commands';
import {
  addRequest,
  applyProgress,
  artifactPaths,
  ATTACHMENTS_MAX,
  baseName,
  chatMessages,
  chatTitle,
  dropRequest,
  endTurn,
  historyOf,
  isBlank,
  previewHref,
  promptRefusal,
  runningTurn,
  startTurn,
  stepWords,
  stopTurn,
  type OperationRequest,
  type Turn,
} from '../lib/agent';
import { agentCalls } from '../lib/agent_calls';
import { draftList, drafts, draftsChanged, restoreDrafts, takeHandOff } from '../lib/agent_drafts';
import { agentPanelContext, droppedPaths, PATHS_MAX, panelMessage, PROVIDERS_HASH, readToPanel, type ToHost } from '../lib/panel';
import { bridge, contextTitle, newId, usePool, useGone } from '../shared';
import { DRAGGED_PATH } from './files_tree';
import { contextPlaces, placeText, type Places } from './files_names';

const NO_PLACES: Places = { contextFolder: null, home: null };
import { ErrorSlot } from './error_slot';
import type { AgentAttachmentPick, AgentProviderModel } from '../../../src/bindings/bindings';
import { onEvent, sendCall } from '../lib/core';

// Turns and the agent's questions live past a page change: a turn goes on
// while another page is shown.
const turns = signal<Turn[]>([]);
const requests = signal<OperationRequest[]>([]);
// Files attached to the question being written: they are not in its draft.
const attachedHeld = signal(false);
let started = false;
// What the main page must keep the frame for.
const busy = () => turns.value.some((t) => t.state === 'running') || requests.value.length > 0 || attachedHeld.value;

// The main page that shows this panel, told and asked by messages.
const inFrame = window.parent !== window;
function toMain(message: ToHost) {
  if (inFrame) window.parent.postMessage(panelMessage(message), window.location.origin);
}
let nextRegistration = 1;
const registrations = new Map<number, { resolve: (p: AgentAttachmentPick[]) => void; reject: (e: string) => void }>();

// Dropped files: only the main window may register them for the agent.
// Either their paths, or the files themselves when the drop gave none.
function registerThroughMain(dropped: { paths: string[] } | { files: File[] }): Promise<AgentAttachmentPick[]> {
  if (!inFrame) return Promise.reject('Files can be dropped on the agent only in the main window.');
  const requestId = nextRegistration++;
  return new Promise((resolve, reject) => {
    registrations.set(requestId, { resolve, reject });
    toMain(
      'paths' in dropped
        ? { kind: 'register', requestId, paths: dropped.paths }
        : { kind: 'register-files', requestId, files: dropped.files },
    );
  });
}

function onMainMessage(e: MessageEvent) {
  if (e.source !== window.parent || e.origin !== window.location.origin) return;
  const message = readToPanel(e.data);
  if (!message) return;
  if (message.kind === 'hand') {
    takeHandOff(message.contextId, message.text);
    return;
  }
  if (message.kind === 'release') {
    toMain(busy() ? { kind: 'busy', busy: true } : { kind: 'released', drafts: draftList() });
    return;
  }
  if (message.kind === 'drafts') {
    restoreDrafts(message.drafts);
    return;
  }
  const waiting = registrations.get(message.requestId);
  if (!waiting) return;
  registrations.delete(message.requestId);
  if ('error' in message) waiting.reject(message.error);
  else waiting.resolve(message.picks);
}

export function startAgent() {
  if (started) return;
  started = true;
  if (inFrame) {
    window.addEventListener('message', onMainMessage);
    let was = false;
    effect(() => {
      const now = busy();
      if (now !== was) toMain({ kind: 'busy', busy: now });
      was = now;
    });
  }
  onEvent('agent-tool-progress-event', ({ payload }) => {
    turns.value = applyProgress(turns.value, payload);
  });
  onEvent('agent-operation-request-event', ({ payload }) => {
    requests.value = addRequest(requests.value, payload);
  });
  onEvent('agent-operation-timeout-event', ({ payload }) => {
    if (typeof payload?.requestId === 'string') requests.value = dropRequest(requests.value, payload.requestId);
  });
}

function Steps({ turn }: { turn: Turn }) {
  if (turn.steps.length === 0) return null;
  return (
    <ol class="agent-steps" aria-label="Tool steps">
      {turn.steps.map((s) => (
        <li class="agent-step" data-running={s.running ? 'true' : 'false'}>
          <span class="agent-step-name">{stepWords(s.toolName, s.running)}</span>
        </li>
      ))}
    </ol>
  );
}

function Artifacts({ answer, places }: { answer: string; places: Places | null }) {
  const folder = places?.contextFolder ?? null;
  const [shown, setShown] = useState<string[]>([]);
  const gone = useGone();
  useLayoutEffect(() => {
    // Only what is there: an answer may name a file it did not write.
    const named = artifactPaths(answer, folder);
    Promise.all(
      named.map((p) =>
        sendCall(agentCalls.entryExists(p)).then(
          (e) => e,
          () => false,
        ),
      ),
    ).then((there) => {
      if (!gone.current) setShown(named.filter((_, i) => there[i]));
    });
  }, [answer, folder]);
  if (shown.length === 0) return null;
  return (
    <ul class="agent-artifacts" aria-label="Files the agent named">
      {shown.map((p) => (
        <li>
          <a
            class="agent-artifact"
            href={previewHref(p)}
            title={placeText(p, places ?? NO_PLACES, contextTitle)}
            onClick={(e) => {
              // The preview is the main page's.
              if (!inFrame) return;
              e.preventDefault();
              toMain({ kind: 'open', hash: previewHref(p) });
            }}
          >
            {baseName(p)}
          </a>
        </li>
      ))}
    </ul>
  );
}

function Message({ role, text, places }: { role: string; text: string; places: Places | null }) {
  return (
    <li class={'agent-message agent-' + role} data-role={role}>
      <span class="agent-who">{role === 'user' ? 'You' : 'Agent'}</span>
      <p class="agent-text">{text}</p>
      {role === 'assistant' ? <Artifacts answer={text} places={places} /> : null}
    </li>
  );
}

function Request({ request, places }: { request: OperationRequest; places: Places | null }) {
  const [error, setError] = useState<string | null>(null);
  const answer = (result: Parameters<typeof agentCalls.resolve>[1]) => {
    setError(null);
    sendCall(agentCalls.resolve(request.id, result)).then(
      () => {
        requests.value = dropRequest(requests.value, request.id);
      },
      (e) => setError(errorText(e)),
    );
  };
  return (
    <li class="agent-request" data-id={request.id}>
      {request.type === 'fsApproval' ? (
        <>
          <p>
            The agent asks to {request.operation}{' '}
            <code>{request.contextRelativePath ?? placeText(request.path, places ?? NO_PLACES, contextTitle)}</code>: {request.reason}
          </p>
          <button type="button" class="agent-allow" onClick={() => answer({ type: 'fsApproval', data: { approved: true } })}>
            Allow
          </button>
          <button type="button" class="agent-deny" onClick={() => answer({ type: 'fsApproval', data: { approved: false } })}>
            Deny
          </button>
        </>
      ) : (
        <>
          <p>The agent asks which chat “{request.query}” means.</p>
          {request.chats.slice(0, 50).map((c) => (
            <button
              type="button"
              class="agent-chat-choice"
              onClick={() => answer({ type: 'telegramChatChoice', data: { chatId: c.chatId } })}
            >
              {c.title}
            </button>
          ))}
          <button type="button" class="agent-deny" onClick={() => answer({ type: 'telegramChatChoice', data: { chatId: null } })}>
            None of these
          </button>
        </>
      )}
      <ErrorSlot name={'agent-request-' + request.id} text={error} />
    </li>
  );
}

function Settings({
  agentId,
  agents,
  onAgent,
}: {
  agentId: string | null;
  agents: Record<string, unknown>[];
  onAgent: (id: string) => void;
}) {
  const [models, setModels] = useState<AgentProviderModel[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const gone = useGone();
  const providers = usePool(pools.llmProvider);
  const agent = agents.find((a) => a.id === agentId) ?? null;
  const model = typeof agent?.model === 'string' ? agent.model : '';
  // A provider given another address (or changed otherwise) is asked again.
  const provider = providers.rows().find((p) => p.id === agent?.provider_id);
  const providerVersion = provider ? String(provider.endpoint ?? '') + ' ' + String(provider.updated_at ?? '') : '';
  // A replaced key changes no row: the person asks again.
  const [asked, setAsked] = useState(0);
  useLayoutEffect(() => {
    setModels(null);
    setError(null);
    if (!agentId) return;
    let current = true;
    sendCall(agentCalls.listModels(agentId)).then(
      (list) => {
        if (current && !gone.current) setModels(list.slice(0, 500));
      },
      (e) => {
        if (current && !gone.current) setError(errorText(e));
      },
    );
    return () => {
      current = false;
    };
  }, [agentId, providerVersion, asked]);
  const choose = (next: string) => {
    if (!agentId || next === model) return;
    setError(null);
    sendCall(agentCalls.setModel(agentId, next)).catch((e) => setError(errorText(e)));
  };
  const listed = models ?? [];
  const options = model !== '' && !listed.some((m) => m.id === model) ? [{ id: model, displayName: model }, ...listed] : listed;
  return (
    <div class="agent-settings" role="group" aria-label="Agent settings">
      <label>
        Agent{' '}
        <select id="agent-pick" value={agentId ?? ''} onChange={(e) => onAgent((e.target as HTMLSelectElement).value)}>
          {agents.map((a) => (
            <option value={String(a.id)}>{String(a.name ?? a.id)}</option>
          ))}
        </select>
      </label>
      <label>
        Model{' '}
        <select
          id="agent-model"
          value={model}
          disabled={options.length === 0}
          onChange={(e) => choose((e.target as HTMLSelectElement).value)}
        >
          {options.map((m) => (
            <option value={m.id}>{m.displayName || m.id}</option>
          ))}
        </select>
      </label>
      <ErrorSlot name="agent-settings" text={error} />
      <button type="button" id="agent-models-again" disabled={!agentId} onClick={() => setAsked((n) => n + 1)}>
        {error !== null ? 'Ask the provider again' : 'Refresh the list'}
      </button>
    </div>
  );
}

export function Agent({ contextId }: { contextId: string }) {
  const agentsPool = usePool(pools.aiAgent);
  const chatsPool = usePool(pools.aiChat, contextId);
  const messagesPool = usePool(pools.aiChatMessage, contextId);
  const [chatId, setChatId] = useState<string | null>(null);
  const [pickedAgent, setPickedAgent] = useState<string | null>(null);
  const [prompt, setPrompt] = useState(drafts.get(contextId) ?? '');
  const [attached, setAttached] = useState<AgentAttachmentPick[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [places, setPlaces] = useState<Places | null>(null);
  const gone = useGone();
  const handed = draftsChanged.value;

  useLayoutEffect(() => {
    if (handed > 0) setPrompt(drafts.get(contextId) ?? '');
  }, [handed]);

  useEffect(() => {
    attachedHeld.value = attached.length > 0;
  }, [attached.length]);
  useEffect(
    () => () => {
      attachedHeld.value = false;
    },
    [],
  );

  useLayoutEffect(() => {
    startAgent();
    contextPlaces(bridge, contextId).then((p) => {
      if (!gone.current && p?.contextFolder) setPlaces(p);
    });
  }, [contextId]);

  const agents = agentsPool.rows().filter((a) => typeof a.id === 'string');
  const chats = chatsPool
    .rows()
    .filter((c) => typeof c.id === 'string')
    .sort((a, b) => String(b.updated_at ?? b.created_at).localeCompare(String(a.updated_at ?? a.created_at)));
  const chat = chats.find((c) => c.id === chatId) ?? null;
  const agentId =
    (chat && typeof chat.agent_id === 'string' ? chat.agent_id : null) ?? pickedAgent ?? (agents[0]?.id as string | undefined) ?? null;
  const messages = chatId ? chatMessages(messagesPool.rows(), chatId) : [];
  const mine = chatId ? turns.value.filter((t) => t.chatId === chatId) : [];
  const running = chatId ? runningTurn(turns.value, chatId) : null;
  const title = contextTitle(contextId);

  const type = (text: string) => {
    setPrompt(text);
    drafts.set(contextId, text);
  };

  const attach = (picks: AgentAttachmentPick[]) => {
    setAttached((now) => {
      const all = [...now, ...picks.filter((p) => !now.some((n) => n.id === p.id))];
      if (all.length > ATTACHMENTS_MAX) setError('At most ' + ATTACHMENTS_MAX + ' files go with one question.');
      return all.slice(0, ATTACHMENTS_MAX);
    });
  };
  const pick = () => {
    setError(null);
    sendCall(agentCalls.pickAttachments()).then(
      (p) => {
        if (!gone.current) attach(p);
      },
      (e) => {
        if (!gone.current) setError(errorText(e));
      },
    );
  };
  const drop = (e: DragEvent) => {
    const data = e.dataTransfer;
    if (!data || !canDrop(data)) return;
    e.preventDefault();
    const paths = droppedPaths(DRAGGED_PATH, (type) => data.getData(type));
    // From a file manager the page gets the files but not their places.
    const files = paths.length === 0 ? Array.from(data.files).slice(0, PATHS_MAX) : [];
    if (paths.length === 0 && files.length === 0) {
      setError('The dropped files could not be attached: their place on disk is not known.');
      return;
    }
    setError(null);
    const names = paths.length > 0 ? paths.map(baseName) : files.map((f) => f.name);
    registerThroughMain(paths.length > 0 ? { paths } : { files }).then(
      (p) => {
        if (gone.current) return;
        // The core leaves out, without a word, what is not a file it can read.
        const left = names.filter((name) => !p.some((pick) => pick.name === name));
        if (left.length > 0) {
          setError(
            left.join(', ') +
              ' could not be attached: ' +
              (left.length === 1 ? 'it is not a file' : 'they are not files') +
              ' that can be read.',
          );
        }
        if (p.length > 0) attach(p);
      },
      (err) => {
        if (!gone.current) setError(errorText(err));
      },
    );
  };

  // While a new chat is being made a second Enter must not ask twice; once
  // the turn runs (no wait in between), the panel draws "Stop" instead.
  const sending = useRef(false);
  const sent = useRef<{ turnId: string; question: string; files: AgentAttachmentPick[] } | null>(null);
  const send = async () => {
    if (sending.current) return;
    const refused = promptRefusal(prompt);
    if (refused) {
      setError(refused);
      return;
    }
    if (!agentId) {
      setError('There is no agent to ask: connect an LLM provider first.');
      return;
    }
    setError(null);
    const question = prompt;
    const files = attached;
    let id = chatId;
    sending.current = true;
    try {
      if (!id) {
        id = newId();
        await sendCall(agentCalls.chatCreate(id, contextId, agentId, chatTitle(question)));
        if (!gone.current) setChatId(id);
      }
    } catch (e) {
      setError(errorText(e));
      return;
    } finally {
      sending.current = false;
    }
    const turnId = newId();
    const history = historyOf(messages);
    turns.value = startTurn(turns.value, { id: turnId, chatId: id, prompt: question, attachments: files.map((f) => f.name) });
    // Sent: the question shows in the chat, the box is free for the next one.
    sent.current = { turnId, question, files };
    if (drafts.get(contextId) === question) drafts.delete(contextId);
    if (!gone.current) {
      setPrompt((now) => (now === question ? '' : now));
      setAttached((now) => (now === files ? [] : now));
    }
    try {
      const answer = await sendCall(
        agentCalls.askForChat({ agentId, chatId: id, prompt: question, history, attachments: files.map((f) => f.id) }),
      );
      const turn = turns.value.find((t) => t.id === turnId);
      if (turn?.state !== 'running') return;
      await sendCall(agentCalls.messageCreate(newId(), id, 'user', question));
      await sendCall(agentCalls.messageCreate(newId(), id, 'assistant', answer));
      turns.value = endTurn(turns.value, turnId, { answer });
    } catch (e) {
      const stopped = turns.value.find((t) => t.id === turnId)?.state !== 'running';
      turns.value = endTurn(turns.value, turnId, { error: errorText(e) });
      if (!stopped) giveBack(turnId);
    }
  };
  // A question that failed or was stopped comes back to the box (unless
  // another one is typed there meanwhile), to be changed or asked again.
  const giveBack = (turnId: string) => {
    const was = sent.current;
    if (!was || was.turnId !== turnId) return;
    sent.current = null;
    if (isBlank(drafts.get(contextId) ?? '')) drafts.set(contextId, was.question);
    if (gone.current) return;
    setPrompt((now) => (isBlank(now) ? was.question : now));
    setAttached((now) => (now.length === 0 ? was.files : now));
  };
  const stop = (turnId: string) => {
    turns.value = stopTurn(turns.value, turnId);
    giveBack(turnId);
  };

  // Stored messages show the answered turns; the others show as turns.
  const live = mine.filter((t) => t.state !== 'answered');
  // The newest is in view as it comes.
  const logRef = useRef<HTMLOListElement>(null);
  const newest = messages.length + ':' + live.map((t) => t.state + t.steps.length).join();
  useLayoutEffect(() => {
    const el = logRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [newest, chatId]);
  return (
    <section
      class="agent"
      data-view="agent"
      aria-labelledby="agent-title"
      onDragOver={(e) => {
        if (e.dataTransfer && canDrop(e.dataTransfer)) e.preventDefault();
      }}
      onDrop={drop}
    >
      <h2 id="agent-title">Agent{title !== null ? ' · ' + title : ''}</h2>
      {agents.length === 0 && !agentsPool.loading() ? (
        <p class="agent-none">
          No agent is set up yet:{' '}
          <a
            id="agent-connect"
            href={PROVIDERS_HASH}
            onClick={(e) => {
              // The settings are the main page's.
              if (!inFrame) return;
              e.preventDefault();
              toMain({ kind: 'open', hash: PROVIDERS_HASH });
            }}
          >
            connect an LLM provider
          </a>{' '}
          to ask one.
        </p>
      ) : (
        <Settings
          agentId={agentId}
          agents={agents}
          onAgent={(id) => {
            setPickedAgent(id);
            setChatId(null);
          }}
        />
      )}
      <div class="agent-chats" role="group" aria-label="Chats">
        <button type="button" id="agent-new-chat" aria-pressed={chatId === null} onClick={() => setChatId(null)}>
          New chat
        </button>
        {chats.slice(0, 100).map((c) => (
          <button
            type="button"
            class="agent-chat"
            data-id={String(c.id)}
            aria-pressed={c.id === chatId}
            onClick={() => setChatId(String(c.id))}
          >
            {String(c.title ?? '') || 'Untitled chat'}
          </button>
        ))}
      </div>
      <ol class="agent-log" aria-live="polite" ref={logRef} tabIndex={0} aria-label="Chat">
        {messages.map((m) => (
          <Message key={m.id} role={m.role} text={m.content} places={places} />
        ))}
        {live.map((t) => (
          <li class="agent-turn" key={t.id} data-state={t.state}>
            <Message role="user" text={t.prompt} places={places} />
            {t.attachments.length > 0 ? <p class="agent-attached">With {t.attachments.join(', ')}</p> : null}
            <Steps turn={t} />
            {t.state === 'running' ? (
              <p class="agent-thinking" role="status">
                The agent is working…
              </p>
            ) : null}
            {t.state === 'stopped' ? (
              <p class="agent-stopped" role="status">
                Stopped: its answer will not be shown.
              </p>
            ) : null}
            <ErrorSlot name={'agent-turn-' + t.id} text={t.error} />
          </li>
        ))}
      </ol>
      {requests.value.filter((r) => r.sourceChatId === null || r.sourceChatId === chatId).length > 0 ? (
        <ul class="agent-requests" aria-label="The agent asks">
          {requests.value
            .filter((r) => r.sourceChatId === null || r.sourceChatId === chatId)
            .map((r) => (
              <Request key={r.id} request={r} places={places} />
            ))}
        </ul>
      ) : null}
      <form
        class="agent-ask"
        onSubmit={(e) => {
          e.preventDefault();
          if (!running) void send();
        }}
      >
        <textarea
          id="agent-prompt"
          aria-label="Your question"
          rows={3}
          value={prompt}
          maxLength={200_000}
          onInput={(e) => type((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              if (!running) void send();
            }
          }}
        />
        {attached.length > 0 ? (
          <ul class="agent-attachments" aria-label="Attached files">
            {attached.map((f) => (
              <li>
                {f.name}{' '}
                <button
                  type="button"
                  aria-label={'Remove ' + f.name}
                  onClick={() => setAttached((now) => now.filter((n) => n.id !== f.id))}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : null}
        <div class="agent-actions">
          <button type="button" id="agent-attach" onClick={pick}>
            Attach files…
          </button>
          {running ? (
            // Keyed apart: the click on "Stop" must not become a submit of the "Ask" drawn in its place.
            <button
              key="stop"
              type="button"
              id="agent-stop"
              onClick={(e) => {
                e.preventDefault();
                stop(running.id);
              }}
            >
              Stop
            </button>
          ) : (
            <button key="ask" type="submit" id="agent-send">
              Ask
            </button>
          )}
        </div>
        <ErrorSlot name="agent" text={error} />
      </form>
    </section>
  );
}

// Files from Files or from the desktop.
function canDrop(data: DataTransfer): boolean {
  return data.types.includes(DRAGGED_PATH) || data.types.includes('text/uri-list') || data.types.includes('Files');
}

// The agent web view's page: the context of its hash, which the main page
// changes as the person moves between contexts.
export function AgentPanel() {
  const [contextId, setContextId] = useState(() => agentPanelContext(window.location.hash));
  useEffect(() => {
    const follow = () => setContextId(agentPanelContext(window.location.hash));
    window.addEventListener('hashchange', follow);
    // The main page's search shortcut works here too.
    const shortcut = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'k') return;
      e.preventDefault();
      toMain({ kind: 'search' });
    };
    window.addEventListener('keydown', shortcut);
    startAgent();
    toMain({ kind: 'ready' });
    return () => {
      window.removeEventListener('hashchange', follow);
      window.removeEventListener('keydown', shortcut);
    };
  }, []);
  if (contextId === null) return <p class="error">There is no such context.</p>;
  return <Agent key={contextId} contextId={contextId} />;
}
