import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RESTART_FOR_EXTENSIONS, RESTART_WITHOUT_EXTENSIONS, watchProfileRestarts } from '../../frontend/src/lib/profile_restart';
import { closeSnack, snackbar, useTimers } from '../../frontend/src/lib/snackbar';
import { fakeBridge } from './fake_bridge';

test("a profile's browser restart is said in the snackbar, in which direction it goes or why it could not; malformed payloads say nothing", () => {
  useTimers({ set: () => 0, clear: () => {} });
  const bridge = fakeBridge();
  const stop = watchProfileRestarts(bridge);
  const cases: [unknown, string | null][] = [
    [{ status: 'ok', data: { profile_id: 'p1', extensions: true } }, RESTART_FOR_EXTENSIONS],
    [{ status: 'ok', data: { profile_id: 'p1', extensions: false } }, RESTART_WITHOUT_EXTENSIONS],
    [{ status: 'ok', data: { profile_id: 'p1', extensions: true, error: null } }, RESTART_FOR_EXTENSIONS],
    [{ status: 'ok', data: { profile_id: 'p1', extensions: true, error: 'It could not restart' } }, 'It could not restart'],
    [{ status: 'ok', data: { profile_id: 'p1', extensions: true, error: 7 } }, null],
    [{ status: 'error', data: { profile_id: 'p1', extensions: true } }, null],
    [{ status: 'ok', data: { profile_id: 7, extensions: true } }, null],
    [{ status: 'ok', data: { profile_id: 'p1', extensions: 'yes' } }, null],
    [{ status: 'ok' }, null],
    [null, null],
  ];
  for (const [payload, text] of cases) {
    closeSnack();
    bridge.emit('profile-browser-restart-event', payload);
    assert.equal(snackbar.value?.text ?? null, text, JSON.stringify(payload));
  }
  assert.equal(RESTART_FOR_EXTENSIONS, "Restarting this profile's browser to load extensions");
  stop();
  assert.equal(bridge.listenerCount(), 0);
  closeSnack();
  bridge.emit('profile-browser-restart-event', { status: 'ok', data: { profile_id: 'p1', extensions: true } });
  assert.equal(snackbar.value, null);
});
