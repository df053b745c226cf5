// The exit hand-shake: Quit asks the application, which may ask back for a
// confirmation; before it closes it asks the page to write what is pending.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { errorText } from '../bridge';
import { flushAll, tabMoves } from '../shared';
import { core, onEvent } from '../lib/core';

export function QuitButton({ onError }: { onError: (text: string | null) => void }) {
  const quit = () => {
    onError(null);
    core.requestExit(true).catch((e) => onError(errorText(e)));
  };
  return (
    <button type="button" id="quit" onClick={quit}>
      Quit
    </button>
  );
}

export function ExitDialog({ onError }: { onError: (text: string | null) => void }) {
  const dialog = useRef<HTMLDialogElement>(null);

  useLayoutEffect(() => {
    const node = dialog.current as HTMLDialogElement;
    const onClose = () => {
      const confirmed = node.returnValue === 'quit';
      node.returnValue = '';
      core.confirmExit(confirmed).catch((e) => onError(errorText(e)));
    };
    node.addEventListener('close', onClose);
    const stops = [
      onEvent('app-exit-confirm-requested', () => {
        if (!node.open) node.showModal();
      }),
      onEvent('app-exit-prepare-requested', async (event) => {
        const payload = (event.payload ?? {}) as { stage?: unknown; requestId?: unknown };
        if (payload.stage === 'cancel') return;
        const requestId = payload.requestId;
        if (typeof requestId !== 'number' || !Number.isSafeInteger(requestId) || requestId < 0) return;
        const succeeded = await flushAll();
        // The tabs stopped moving with this request; the exit closes them
        // once the rects still on their way are answered.
        await tabMoves.settled();
        core.exitPrepared(requestId, succeeded).catch((e) => onError(errorText(e)));
      }),
    ];
    return () => {
      node.removeEventListener('close', onClose);
      stops.forEach((stop) => stop());
    };
  }, []);

  return (
    <dialog id="exit-dialog" ref={dialog}>
      <form method="dialog">
        <p>Quit Brindlecourt?</p>
        <p id="exit-error" class="error" role="alert" hidden />
        <button value="stay" id="exit-stay">
          Stay
        </button>
        <button value="quit" id="exit-confirm">
          Quit
        </button>
      </form>
    </dialog>
  );
}
