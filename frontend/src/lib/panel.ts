// The panels that run in web views of their own (the agent, the messenger
// overlay): the main page shows each one's page in a frame and the two talk
// by messages. Only a frame of the same origin, and only its own frame or
// parent, is listened to; every message is read field by field and bounded.
import type { AgentAttachmentPick } from '../../../src/bindings/bindings';
import { call, command, type Invoker, type Sealed } from '../commands';
import { DRAFTS_MAX, type DraftList } from './agent_drafts';

export type PanelLabel = 'agent' | 'messenger-overlay';

// The routes of the panels' own pages.
export const AGENT_PANEL_ROUTE = '#/agent-panel/';
const CONTEXT_ID = /^[0-9a-fA-F-]{1,64}$/;

// Bounds on what a message carries.
export const PATHS_MAX = 20;
export const PATH_MAX = 4096;
export const TEXT_MAX = 200_000;
const HASH_MAX = 8192;
const NAME_MAX = 1024;

export function agentPanelHash(contextId: string): string {
  return AGENT_PANEL_ROUTE + contextId;
}

// The context of an agent panel's page, or null when the hash is no such page.
export function agentPanelContext(hash: string): string | null {
  if (!hash.startsWith(AGENT_PANEL_ROUTE)) return null;
  const id = hash.slice(AGENT_PANEL_ROUTE.length);
  return CONTEXT_ID.test(id) ? id : null;
}

// Where the agent's providers are connected.
export const PROVIDERS_HASH = '#/settings/providers';

export function isAgentPanelPage(hash: string): boolean {
  return hash.startsWith(AGENT_PANEL_ROUTE);
}

// Panel to main page.
export type ToHost =
  | { kind: 'ready' }
  // Control+K pressed in the panel: the main page's search.
  | { kind: 'search' }
  // A link of the panel, shown in the main page: only the preview and the
  // settings of the agent's providers.
  | { kind: 'open'; hash: string }
  // Files dropped on the panel: the main window registers them for it.
  | { kind: 'register'; requestId: number; paths: string[] }
  // Files dropped from the desktop, whose places only the main window can ask.
  | { kind: 'register-files'; requestId: number; files: File[] }
  // Whether something goes on that the frame must stay for: a turn, a
  // question of the agent's, files attached to the next question.
  | { kind: 'busy'; busy: boolean }
  // The answer to a release: the drafts, for the frame to go.
  | { kind: 'released'; drafts: DraftList };

// Main page to panel.
export type ToPanel =
  // Text picked elsewhere for a context's next question.
  | { kind: 'hand'; contextId: string; text: string }
  | { kind: 'registered'; requestId: number; picks: AgentAttachmentPick[] }
  | { kind: 'registered'; requestId: number; error: string }
  // The frame is to go: its drafts, or word that it is busy after all.
  | { kind: 'release' }
  // Drafts kept while there was no frame.
  | { kind: 'drafts'; drafts: DraftList };

const TAG = 'brindlecourt-agent-panel';

export function panelMessage<M extends ToHost | ToPanel>(m: M): { tag: string } & M {
  return { tag: TAG, ...m };
}

function record(data: unknown): Record<string, unknown> | null {
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return null;
  const r = data as Record<string, unknown>;
  return r.tag === TAG ? r : null;
}

const isRequestId = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
const shortText = (v: unknown, max: number): v is string => typeof v === 'string' && v.length > 0 && v.length <= max;
function draftList(v: unknown): DraftList | null {
  if (!Array.isArray(v) || v.length > DRAFTS_MAX) return null;
  const ok = v.every(
    (d) => Array.isArray(d) && d.length === 2 && typeof d[0] === 'string' && CONTEXT_ID.test(d[0]) && shortText(d[1], TEXT_MAX),
  );
  return ok ? v.map((d) => [d[0], d[1]] as [string, string]) : null;
}

export function readToHost(data: unknown): ToHost | null {
  const r = record(data);
  if (!r) return null;
  if (r.kind === 'ready') return { kind: 'ready' };
  if (r.kind === 'search') return { kind: 'search' };
  if (r.kind === 'busy') return typeof r.busy === 'boolean' ? { kind: 'busy', busy: r.busy } : null;
  if (r.kind === 'released') {
    const list = draftList(r.drafts);
    return list ? { kind: 'released', drafts: list } : null;
  }
  if (r.kind === 'open') {
    const shown = shortText(r.hash, HASH_MAX) && (/^#\/preview\?path=[^#]+$/.test(r.hash) || r.hash === PROVIDERS_HASH);
    return shown ? { kind: 'open', hash: r.hash as string } : null;
  }
  if (r.kind === 'register') {
    const paths = r.paths;
    if (!isRequestId(r.requestId) || !Array.isArray(paths) || paths.length === 0 || paths.length > PATHS_MAX) return null;
    if (!paths.every((p) => shortText(p, PATH_MAX))) return null;
    return { kind: 'register', requestId: r.requestId, paths: paths as string[] };
  }
  if (r.kind === 'register-files') {
    const files = r.files;
    if (!isRequestId(r.requestId) || !Array.isArray(files) || files.length === 0 || files.length > PATHS_MAX) return null;
    if (!files.every((f) => f instanceof File)) return null;
    return { kind: 'register-files', requestId: r.requestId, files: files as File[] };
  }
  return null;
}

// The main page's table of dropped files, which the core reads in the
// application window: a drop from the desktop gives the page File objects,
// and only the window's browser knows where each one lives.
const DROP_TABLE = '__brindlecourtDrops';
function dropTable(): Map<string, File[]> {
  const g = globalThis as unknown as Record<string, unknown>;
  if (!(g[DROP_TABLE] instanceof Map)) g[DROP_TABLE] = new Map<string, File[]>();
  return g[DROP_TABLE] as Map<string, File[]>;
}

// The places on disk of dropped files, as far as they are known; the files
// are held only while the core asks.
export async function droppedFilePaths(bridge: Invoker | Sealed, files: File[]): Promise<string[]> {
  const key = crypto.randomUUID();
  dropTable().set(key, files.slice(0, PATHS_MAX));
  try {
    const paths = await call(bridge, command('get_dropped_file_paths', { key }));
    return paths.filter((p) => p.startsWith('/') && p.length <= PATH_MAX);
  } finally {
    dropTable().delete(key);
  }
}

export function readToPanel(data: unknown): ToPanel | null {
  const r = record(data);
  if (!r) return null;
  if (r.kind === 'release') return { kind: 'release' };
  if (r.kind === 'drafts') {
    const list = draftList(r.drafts);
    return list ? { kind: 'drafts', drafts: list } : null;
  }
  if (r.kind === 'hand') {
    if (typeof r.contextId !== 'string' || !CONTEXT_ID.test(r.contextId) || !shortText(r.text, TEXT_MAX)) return null;
    return { kind: 'hand', contextId: r.contextId, text: r.text };
  }
  if (r.kind === 'registered' && isRequestId(r.requestId)) {
    if (typeof r.error === 'string') return { kind: 'registered', requestId: r.requestId, error: r.error.slice(0, NAME_MAX) };
    const picks = r.picks;
    if (!Array.isArray(picks) || picks.length > PATHS_MAX) return null;
    const ok = picks.every(
      (p) =>
        typeof p === 'object' &&
        p !== null &&
        shortText((p as AgentAttachmentPick).id, NAME_MAX) &&
        shortText((p as AgentAttachmentPick).name, NAME_MAX),
    );
    return ok ? { kind: 'registered', requestId: r.requestId, picks: picks.map((p) => ({ id: p.id, name: p.name })) } : null;
  }
  return null;
}

// The paths of files dropped from Files (their own data type, `ownType`) or
// from the desktop (file: URIs), each once.
export function droppedPaths(ownType: string, read: (type: string) => string): string[] {
  const out: string[] = [];
  const add = (p: string) => {
    if (p.startsWith('/') && p.length <= PATH_MAX && !out.includes(p) && out.length < PATHS_MAX) out.push(p);
  };
  const own = read(ownType);
  if (own) add(own);
  for (const line of read('text/uri-list').split(/\r?\n/)) {
    const uri = line.trim();
    if (!uri.startsWith('file://') || uri.startsWith('#')) continue;
    try {
      const url = new URL(uri);
      if (url.host === '' || url.host === 'localhost') add(decodeURIComponent(url.pathname));
    } catch {
      // not a URI: left out
    }
  }
  return out;
}

// Each panel's page address, asked once; a refusal is asked again next time.
const addresses = new Map<PanelLabel, Promise<string>>();
export function panelAddress(bridge: Invoker | Sealed, label: PanelLabel): Promise<string> {
  let known = addresses.get(label);
  if (!known) {
    known = call(bridge, command('get_panel_address', { label }));
    addresses.set(label, known);
    known.catch(() => {
      addresses.delete(label);
    });
  }
  return known;
}
