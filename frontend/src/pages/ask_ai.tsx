// "Ask AI" from a page's context menu: the picked text opens the active
// context's agent with the text put into its next question (nothing is sent
// before the person asks). Without an active context it is offered in a
// notice instead, to copy or to put aside. A newer selection takes the place
// of the one shown.
import { signal } from '@preact/signals';
import { errorText } from '../bridge';
import { activeContextId, useBridgeEvent } from '../shared';
import { askAgentAbout } from '../lib/agent_drafts';
import { readTextSelection, type TextSelection } from '../lib/ask_ai';
import { core } from '../lib/core';

const shown = signal<TextSelection | null>(null);
const status = signal<string | null>(null);

function dismiss() {
  shown.value = null;
  status.value = null;
}

function copy(text: string) {
  status.value = null;
  core.clipboardWrite(text, null).then(
    () => {
      status.value = 'Copied to the clipboard.';
    },
    (e) => {
      status.value = 'The text could not be copied: ' + errorText(e);
    },
  );
}

export function AskAiNotice() {
  useBridgeEvent('text-selection-action-event', (ev) => {
    const picked = readTextSelection(ev.payload);
    if (!picked) return;
    const contextId = activeContextId();
    if (contextId) {
      dismiss();
      askAgentAbout(contextId, picked.text);
      return;
    }
    shown.value = picked;
    status.value = null;
  });
  const picked = shown.value;
  if (!picked) return null;
  return (
    <section
      id="ask-ai-notice"
      class="ask-ai-notice"
      aria-labelledby="ask-ai-title"
      aria-live="polite"
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        dismiss();
      }}
    >
      <h2 id="ask-ai-title">Ask AI</h2>
      <p>
        {picked.tabId === null ? 'Text picked in a pop-up window.' : 'Text picked in a web app.'} It was not sent anywhere: ask the agent
        about it, copy it or put it aside.
      </p>
      <blockquote class="ask-ai-text" tabIndex={0} aria-label="The picked text">
        {picked.text}
      </blockquote>
      <p class="ask-ai-status" role="status">
        {status.value ?? ''}
      </p>
      <div class="ask-ai-actions">
        <button type="button" id="ask-ai-copy" onClick={() => copy(picked.text)}>
          Copy text
        </button>
        {activeContextId() !== null ? (
          <button
            type="button"
            id="ask-ai-agent"
            onClick={() => {
              const contextId = activeContextId();
              if (!contextId) return;
              askAgentAbout(contextId, picked.text);
              dismiss();
            }}
          >
            Ask the agent
          </button>
        ) : null}
        <button type="button" id="ask-ai-dismiss" onClick={dismiss}>
          Dismiss
        </button>
      </div>
    </section>
  );
}
