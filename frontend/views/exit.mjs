// The exit hand-shake: Quit asks the application, which may ask back for a
// confirmation; before it closes it asks the page to write what is pending.
import { errorText } from '../lib/pool.mjs';

export function installExit(dialog, quitButton, shared) {
  const { bridge } = shared;
  const quitError = document.getElementById('quit-error');
  const dialogError = document.getElementById('exit-error');
  const show = (node, text) => {
    node.textContent = text;
    node.hidden = false;
  };

  quitButton.addEventListener('click', () => {
    quitError.hidden = true;
    bridge.invoke('request_app_exit', { confirm: true }).catch((e) => show(quitError, errorText(e)));
  });

  bridge.listen('app-exit-confirm-requested', () => {
    dialogError.hidden = true;
    if (!dialog.open) dialog.showModal();
  });
  dialog.addEventListener('close', () => {
    const confirmed = dialog.returnValue === 'quit';
    dialog.returnValue = '';
    bridge.invoke('confirm_app_exit', { confirmed }).catch((e) => show(quitError, errorText(e)));
  });

  bridge.listen('app-exit-prepare-requested', async (event) => {
    const payload = (event && event.payload) || {};
    if (payload.stage === 'cancel') return;
    if (!Number.isSafeInteger(payload.requestId) || payload.requestId < 0) return;
    const succeeded = await shared.flushAll();
    bridge.invoke('confirm_app_exit_prepared', { requestId: payload.requestId, succeeded })
      .catch((e) => show(quitError, errorText(e)));
  });
}
