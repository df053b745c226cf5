// What a person typed per context for the agent, kept across page changes,
// and text picked elsewhere handed to it: apart from the agent's screen, which
// is fetched only when first shown.
import { signal } from '@preact/signals';
import { isBlank } from './agent';

export const drafts = new Map<string, string>();
export const draftsChanged = signal(0);

// Text picked elsewhere becomes (the end of) the context's next question.
export function askAgentAbout(contextId: string, text: string) {
  const now = drafts.get(contextId) ?? '';
  drafts.set(contextId, isBlank(now) ? text : now.replace(/\s+$/u, '') + '\n\n' + text);
  draftsChanged.value += 1;
  window.location.hash = '#/agent/' + contextId;
}
