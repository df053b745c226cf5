// What a person typed per context for the agent, kept across page changes
// (in the agent panel's page), and text picked elsewhere handed to it: the
// main page queues it for the panel, which adds it to the context's next
// question.
import { signal } from '@preact/signals';
import { isBlank } from './agent';

export const drafts = new Map<string, string>();
export const draftsChanged = signal(0);

export interface HandOff {
  contextId: string;
  text: string;
}
// In the main page: what waits for the agent panel to take it.
export const handOffs = signal<HandOff[]>([]);
const HAND_OFFS_MAX = 20;

// Text picked elsewhere becomes (the end of) the context's next question.
export function askAgentAbout(contextId: string, text: string) {
  handOffs.value = [...handOffs.value, { contextId, text }].slice(-HAND_OFFS_MAX);
  window.location.hash = '#/agent/' + contextId;
}

// In the agent panel: a handed text joins the context's draft.
export function takeHandOff(contextId: string, text: string) {
  const now = drafts.get(contextId) ?? '';
  drafts.set(contextId, isBlank(now) ? text : now.replace(/\s+$/u, '') + '\n\n' + text);
  draftsChanged.value += 1;
}

// The panel's frame goes while it is closed and idle, and its page with it:
// the drafts wait in the main page meanwhile and return to the next frame.
export const DRAFTS_MAX = 50;
export type DraftList = [string, string][];

// The drafts worth keeping (not blank), at most DRAFTS_MAX of them.
export function draftList(): DraftList {
  const out: DraftList = [];
  for (const [contextId, text] of drafts) {
    if (!isBlank(text)) out.push([contextId, text]);
  }
  return out.slice(-DRAFTS_MAX);
}

// Drafts kept for this panel: what was typed in it meanwhile wins.
export function restoreDrafts(list: DraftList) {
  let changed = false;
  for (const [contextId, text] of list) {
    if (!isBlank(drafts.get(contextId) ?? '')) continue;
    drafts.set(contextId, text);
    changed = true;
  }
  if (changed) draftsChanged.value += 1;
}
