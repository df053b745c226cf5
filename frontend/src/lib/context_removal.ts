// Deleting a context: its folder leaves cloud file sync first (the core stops
// new sync runs of it, and stops and waits for one still running), then the
// context and its tabs go. A run the core cannot confirm stopped keeps the
// context, with the core's words; asking again goes on, as the context is
// already out of file sync.
import { errorText } from '../bridge';
import { call, commands, type Invoker, type Sealed } from '../commands';

// What the delete dialog shows: the step running, or the words of the one
// that failed.
export type RemovalState =
  { step: 'fileSync' } | { step: 'removing' } | { step: 'removed' } | { step: 'failed'; failed: 'fileSync' | 'remove'; error: string };

export const FILE_SYNC_WAIT_WORDS = 'Waiting for this context’s file sync to finish…';
export const FILE_SYNC_FAILED_WORDS = 'File sync of this context did not stop: ';

export function removalWords(state: RemovalState | null): string | null {
  if (!state) return null;
  if (state.step === 'fileSync') return FILE_SYNC_WAIT_WORDS;
  if (state.step === 'failed') return state.failed === 'fileSync' ? FILE_SYNC_FAILED_WORDS + state.error : state.error;
  return null;
}

export async function removeContext(bridge: Invoker | Sealed, contextId: string, shown: (state: RemovalState) => void): Promise<boolean> {
  const steps = [
    { step: 'fileSync', run: () => call(bridge, commands.retireContextFileSync(contextId)) },
    { step: 'removing', run: () => call(bridge, commands.removeContext(contextId)) },
  ] as const;
  for (const { step, run } of steps) {
    shown({ step });
    try {
      await run();
    } catch (e) {
      shown({ step: 'failed', failed: step === 'fileSync' ? 'fileSync' : 'remove', error: errorText(e) });
      return false;
    }
  }
  shown({ step: 'removed' });
  return true;
}
