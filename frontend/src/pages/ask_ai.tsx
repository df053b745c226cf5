// "Ask AI" from a page's context menu: the assistant is not part of this
// build, so the picked text is offered where a person sees it, to copy or
// put aside. A newer selection takes the place of the one shown.
import { signal } from '@preact/signals';
import { errorText } from '../bridge';
import { call, commands } from '../commands';
import { bridge, useBridgeEvent } from '../shared';
import { readTextSelection, type TextSelection } from '../lib/ask_ai';

const shown = signal<TextSelection | null>(null);
const status = signal<string | null>(null);

function dismiss() {
  shown.value = null;
  status.value = null;
}

function copy(text: string) {
  status.value = null;
  call(bridge, commands.clipboardWrite(text, null)).then(
    () => { status.value = 'Copied to the clipboard.'; },
    (e) => { status.value = 'The text could not be copied: ' + errorText(e); });
}

export function AskAiNotice() {
  useBridgeEvent('text-selection-action-event', (ev) => {
    const picked = readTextSelection(ev.payload);
    if (!picked) return;
    shown.value = picked;
    status.value = null;
  });
  const picked = shown.value;
  if (!picked) return null;
  return (
    <section id="ask-ai-notice" class="ask-ai-notice" aria-labelledby="ask-ai-title" aria-live="polite"
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        dismiss();
      }}>
      <h2 id="ask-ai-title">Ask AI</h2>
      <p>
        {picked.tabId === null ? 'Text picked in a pop-up window.' : 'Text picked in a web app.'} The assistant is not
        part of this build yet, so the text was not sent anywhere.
      </p>
      <blockquote class="ask-ai-text" tabIndex={0} aria-label="The picked text">{picked.text}</blockquote>
      <p class="ask-ai-status" role="status">{status.value ?? ''}</p>
      <div class="ask-ai-actions">
        <button type="button" id="ask-ai-copy" onClick={() => copy(picked.text)}>Copy text</button>
        <button type="button" id="ask-ai-dismiss" onClick={dismiss}>Dismiss</button>
      </div>
    </section>
  );
}
