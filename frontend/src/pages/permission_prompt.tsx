// The prompt of a page's permission request, drawn over the tab's surface
// (its card and its view share it): the site, what it asks for, Allow,
// Block and a close button. Closing it, or leaving it for a minute, gives
// the engine's own answer and stores nothing.
import { signal } from '@preact/signals';
import { errorText } from '../bridge';
import { askText, nextPrompts, type PermissionPrompt } from '../lib/permission_prompts';
import { bridge } from '../shared';
import { core, onEvent } from '../lib/core';

const prompts = signal<ReadonlyMap<string, PermissionPrompt>>(new Map());

// One listener for the page's lifetime, from its start: a prompt that opened
// while the tab's card was not drawn shows once it is.
if (bridge) {
  onEvent('browser-permission-prompt-event', ({ payload }) => {
    prompts.value = nextPrompts(prompts.value, payload);
  });
}

type Answer = 'allow' | 'block' | 'dismiss';

export function PermissionPromptBar(props: { tabId: string; onError?: (text: string) => void }) {
  const prompt = prompts.value.get(props.tabId);
  if (!prompt) return null;
  const answer = (choice: Answer) => {
    // Hidden at once; the core's closing event follows.
    prompts.value = nextPrompts(prompts.value, { tabId: prompt.tabId, promptId: prompt.promptId, open: false });
    core.answerPermissionPrompt(prompt.tabId, prompt.promptId, choice).catch((e: unknown) => props.onError?.(errorText(e)));
  };
  const stop = (e: Event) => e.stopPropagation();
  return (
    <div class="live-permission" role="dialog" aria-label="Permission request" onPointerDown={stop} onContextMenu={stop}>
      <p class="live-permission-text">
        <strong class="live-permission-site">{prompt.site}</strong> wants: {askText(prompt.asks)}
      </p>
      <div class="live-permission-buttons">
        <button type="button" onClick={() => answer('block')}>
          Block
        </button>
        <button type="button" class="primary" onClick={() => answer('allow')}>
          Allow
        </button>
      </div>
      <button type="button" class="live-permission-close" aria-label="Close" title="Close" onClick={() => answer('dismiss')}>
        ×
      </button>
    </div>
  );
}
