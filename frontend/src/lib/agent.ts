// The agent panel's state: the turns of one chat while they run (the
// question, the tool steps the core reports, the answer or its failure), the
// history sent with a new question, and the files an answer names.
import type { AgentChatHistoryMessage, AgentToolProgressEvent } from '../../../src/bindings/bindings';

// The core's own refusal of a blank question.
export const EMPTY_PROMPT = 'Prompt is empty';
// Bounds on what the panel keeps and sends.
export const PROMPT_MAX = 100_000;
export const HISTORY_MAX = 200;
export const ATTACHMENTS_MAX = 20;
export const STEPS_MAX = 200;
export const TITLE_MAX = 80;

export type TurnState = 'running' | 'answered' | 'failed' | 'stopped';

export interface Step {
  toolName: string;
  running: boolean;
}

export interface Turn {
  id: string;
  chatId: string;
  prompt: string;
  attachments: string[];
  state: TurnState;
  steps: Step[];
  answer: string | null;
  error: string | null;
}

// A tool step as a person reads it, while it runs and once done; the tools'
// own names are the model's, never shown.
const TOOL_WORDS: Record<string, [string, string]> = {
  read_canvas_page_content: ['Reading the pages on the canvas…', 'Read the pages on the canvas'],
  fs_search_files: ['Searching the files…', 'Searched the files'],
  fs_read_file: ['Reading a file…', 'Read a file'],
  fs_write_file: ['Writing a file…', 'Wrote a file'],
  fs_copy_file: ['Copying a file…', 'Copied a file'],
  fs_move_file: ['Moving a file…', 'Moved a file'],
  fs_delete_file: ['Deleting a file…', 'Deleted a file'],
  db_query_readonly: ['Looking through your canvases…', 'Looked through your canvases'],
  db_scheme_with_description: ['Looking through your canvases…', 'Looked through your canvases'],
  sync_context_summary: ['Updating the context\u2019s summary…', 'Updated the context\u2019s summary'],
  telegram_list_chats: ['Looking at the Telegram chats…', 'Looked at the Telegram chats'],
  telegram_list_unread_chats: ['Looking at the unread Telegram chats…', 'Looked at the unread Telegram chats'],
  telegram_get_unread_messages: ['Reading the unread Telegram messages…', 'Read the unread Telegram messages'],
  telegram_get_chat_messages: ['Reading a Telegram chat…', 'Read a Telegram chat'],
};

export function stepWords(toolName: string, running: boolean): string {
  const words = Object.hasOwn(TOOL_WORDS, toolName) ? TOOL_WORDS[toolName] : ['Using a tool…', 'Used a tool'];
  return running ? words[0] : words[1];
}

// What the core counts as blank: nothing but white space.
export function isBlank(text: string): boolean {
  return /^[\s\u0085\u180e\u200b-\u200d\u2060\ufeff]*$/u.test(text);
}

// Why a question cannot go, or null when it can.
export function promptRefusal(prompt: string): string | null {
  if (isBlank(prompt)) return EMPTY_PROMPT;
  if (Array.from(prompt).length > PROMPT_MAX) return 'The question is too long (at most ' + PROMPT_MAX + ' characters).';
  return null;
}

// A new question in a chat puts aside its failed and stopped turns: shown
// after the stored messages, they would stand below the newer answer.
export function startTurn(turns: Turn[], t: { id: string; chatId: string; prompt: string; attachments: string[] }): Turn[] {
  const kept = turns.filter((o) => o.chatId !== t.chatId || o.state === 'running' || o.state === 'answered');
  return [...kept, { ...t, state: 'running', steps: [], answer: null, error: null }];
}

// A tool started or finished in the chat's running turn; other chats' and
// one-shot prompts' events are not this panel's.
export function applyProgress(turns: Turn[], event: AgentToolProgressEvent): Turn[] {
  if (!event || typeof event.chatId !== 'string' || typeof event.toolName !== 'string') return turns;
  const at = turns.findIndex((t) => t.state === 'running' && t.chatId === event.chatId);
  if (at < 0) return turns;
  const turn = turns[at];
  let steps = turn.steps;
  if (event.status === 'started') {
    if (steps.length >= STEPS_MAX) return turns;
    steps = [...steps, { toolName: event.toolName, running: true }];
  } else if (event.status === 'finished') {
    const i = steps.findIndex((s) => s.running && s.toolName === event.toolName);
    if (i < 0) return turns;
    steps = steps.map((s, j) => (j === i ? { ...s, running: false } : s));
  } else {
    return turns;
  }
  const next = turns.slice();
  next[at] = { ...turn, steps };
  return next;
}

// The core answered; a turn the person stopped keeps its state.
export function endTurn(turns: Turn[], id: string, outcome: { answer: string } | { error: string }): Turn[] {
  return turns.map((t) => {
    if (t.id !== id || t.state !== 'running') return t;
    const steps = t.steps.map((s) => (s.running ? { ...s, running: false } : s));
    return 'answer' in outcome
      ? { ...t, steps, state: 'answered', answer: outcome.answer }
      : { ...t, steps, state: 'failed', error: outcome.error };
  });
}

export function stopTurn(turns: Turn[], id: string): Turn[] {
  return turns.map((t) =>
    t.id === id && t.state === 'running' ? { ...t, state: 'stopped', steps: t.steps.map((s) => ({ ...s, running: false })) } : t,
  );
}

export function runningTurn(turns: Turn[], chatId: string): Turn | null {
  return turns.find((t) => t.chatId === chatId && t.state === 'running') ?? null;
}

export interface MessageRow {
  id: string;
  chat_id: string;
  role: string;
  content: string;
  created_at: string;
}

// The chat's stored messages in order (the same instant: by id, as the core
// lists them), from rows of any shape.
export function chatMessages(rows: readonly Record<string, unknown>[], chatId: string): MessageRow[] {
  const out: MessageRow[] = [];
  for (const r of rows) {
    if (r.chat_id !== chatId || typeof r.id !== 'string' || typeof r.content !== 'string') continue;
    if (r.role !== 'user' && r.role !== 'assistant') continue;
    out.push({ id: r.id, chat_id: chatId, role: r.role, content: r.content, created_at: String(r.created_at ?? '') });
  }
  return out.sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// The earlier messages sent with a question: the newest ones, in order.
export function historyOf(messages: readonly MessageRow[]): AgentChatHistoryMessage[] {
  return messages.slice(-HISTORY_MAX).map((m) => ({ role: m.role, content: m.content }));
}

// A new chat's title: its first question on one line, cut at a whole character.
export function chatTitle(prompt: string): string {
  const line = Array.from(prompt.trim().replace(/\s+/gu, ' '));
  return line.length > TITLE_MAX ? line.slice(0, TITLE_MAX - 1).join('') + '…' : line.join('');
}

export function previewHref(absolutePath: string): string {
  return '#/preview?path=' + encodeURIComponent(absolutePath);
}

// The files inside the context's folder that an answer names, absolute or
// relative to the folder, each once, in order.
export function artifactPaths(answer: string, folder: string | null): string[] {
  if (!folder) return [];
  const root = folder.replace(/\/+$/, '');
  const found: string[] = [];
  const seen = new Set<string>();
  const add = (path: string) => {
    const clean = path.replace(/[.,;:!?]+$/, '');
    if (clean.split('/').some((p) => p === '..' || p === '.')) return;
    if (!clean.startsWith(root + '/') || clean.length === root.length + 1 || clean.endsWith('/')) return;
    if (seen.has(clean) || found.length >= 50) return;
    seen.add(clean);
    found.push(clean);
  };
  for (const m of answer.slice(0, 1_000_000).matchAll(/(?:^|[\s`'"(\[<])(\/[^\s`'"()<>\[\]]+)/gu)) add(m[1]);
  for (const m of answer.slice(0, 1_000_000).matchAll(/`(\/[^`\n]{1,4096})`/gu)) add(m[1]);
  // A relative path in backticks with an extension, as the file tools name them.
  for (const m of answer.slice(0, 1_000_000).matchAll(/`([^`\s/][^`\n]{0,1000}\.[A-Za-z0-9]{1,8})`/gu)) add(root + '/' + m[1]);
  // A name with spaces was also read up to its first space.
  return found.filter((p) => !found.some((q) => q.startsWith(p + ' ')));
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The questions the agent puts to the person while it works, newest last;
// one that timed out or was answered leaves.
export type OperationRequest = import('../../../src/bindings/bindings').AgentOperationRequestEvent;
export const REQUESTS_MAX = 50;

export function addRequest(list: OperationRequest[], request: OperationRequest): OperationRequest[] {
  if (!request || typeof request.id !== 'string' || (request.type !== 'fsApproval' && request.type !== 'telegramChatChoice')) return list;
  const rest = list.filter((r) => r.id !== request.id);
  return [...rest, request].slice(-REQUESTS_MAX);
}

export function dropRequest(list: OperationRequest[], id: string): OperationRequest[] {
  return list.filter((r) => r.id !== id);
}
