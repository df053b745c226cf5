import { test } from 'node:test';
import assert from 'node:assert/strict';
import { STEPS, currentStep, progressCounts, readProgress } from '../../frontend/src/lib/tutorial';
import {
  energyWords, envelopeData, networkWords, readAudio, readEnergy, readNetwork,
} from '../../frontend/src/lib/system_state';
import { announcesRelease, errorWords, followUpdates, noticeFor, pollDelay, readUpdateState, versionWords } from '../../frontend/src/lib/update';
import { command } from '../../frontend/src/commands';
import { fakeBridge, tick } from './fake_bridge';

const step = (key: string, revision: number) => ({ id: key, user_id: null, state_key: 'step:' + key, completed_revision: revision, enabled: null });
const settings = (enabled: boolean) => ({ id: 's', user_id: null, state_key: 'settings', completed_revision: null, enabled });

test('the tutorial shows its first unfinished step until it is done or skipped', () => {
  const keys = STEPS.map((s) => s.key);
  const cases: [string, unknown[], number | null][] = [
    ['first start', [], 0],
    ['first step done', [step(keys[0], 1)], 1],
    ['a later step done first', [step(keys[1], 1)], 0],
    ['all done', keys.map((k) => step(k, 1)), null],
    ['skipped', [settings(false)], null],
    ['skipped with steps left', [step(keys[0], 1), settings(false)], null],
    ['switched on again', [step(keys[0], 1), settings(true)], 1],
    // A step key the tutorial no longer has changes nothing.
    ['an unknown step', [step('retired', 3)], 0],
    ['rows of another shape', [null, 'x', { state_key: 7 }, { state_key: 'step:welcome', completed_revision: 0 }], 0],
  ];
  for (const [name, rows, expected] of cases) assert.equal(currentStep(readProgress(rows)), expected, name);
});

test('a step rewritten with a higher revision is shown again, a lower stored revision counts as not done', () => {
  const steps = [{ key: 'a', revision: 2, title: '', text: '' }, { key: 'b', revision: 1, title: '', text: '' }];
  assert.equal(currentStep(readProgress([step('a', 1), step('b', 1)]), steps), 0);
  assert.equal(currentStep(readProgress([step('a', 3), step('b', 1)]), steps), null);
  assert.deepEqual(progressCounts(readProgress([step('a', 1), step('b', 1)]), steps), { completed: 1, total: 2 });
});

test('the network reads from the reply and from the event envelope, other shapes as unknown', () => {
  const cases: [unknown, [string, string, string]][] = [
    [{ networkType: 'wifi', signal: 72.4, isNetworkAvailable: true, wifiEnabled: true }, ['online', 'Online', 'Online over Wi-Fi, signal 72%']],
    [{ networkType: 'ethernet', signal: null, isNetworkAvailable: true, wifiEnabled: null }, ['online', 'Online', 'Online over a network cable']],
    [{ networkType: null, signal: null, isNetworkAvailable: true, wifiEnabled: null }, ['online', 'Online', 'Online']],
    [{ networkType: 'wifi', signal: 10, isNetworkAvailable: false, wifiEnabled: true }, ['offline', 'Offline', 'No network: changes wait until it is back']],
    [{ networkType: 'wifi', signal: 10 }, ['unknown', '', '']],
    ['online', ['unknown', '', '']],
  ];
  for (const [value, words] of cases) assert.deepEqual(networkWords(readNetwork(value)), words, JSON.stringify(value));
  assert.deepEqual(envelopeData({ status: 'ok', data: { isNetworkAvailable: false } }), { isNetworkAvailable: false });
  assert.equal(envelopeData({ status: 'err', data: { code: 1, message: 'no netlink' } }), null);
  assert.equal(envelopeData(null), null);
});

test('the battery and the volume read within their bounds', () => {
  const cases: [unknown, [string, string]][] = [
    [{ type: 'cable' }, ['cable', 'Plugged in']],
    [{ type: 'battery', percent: 64, isCharging: true }, ['charging', 'Battery 64%, charging']],
    [{ type: 'battery', percent: 12, isCharging: false }, ['low', 'Battery 12%']],
    [{ type: 'battery', percent: 250, isCharging: false }, ['battery', 'Battery 100%']],
    [{ type: 'battery', percent: 'full' }, ['unknown', '']],
    [{ type: 'solar' }, ['unknown', '']],
  ];
  for (const [value, words] of cases) assert.deepEqual(energyWords(readEnergy(value)), words, JSON.stringify(value));
  assert.deepEqual(readAudio({ volume_percent: 140, is_muted: false }), { volume_percent: 100, is_muted: false });
  assert.deepEqual(readAudio({ volume_percent: -3.6, is_muted: true }), { volume_percent: 0, is_muted: true });
  assert.equal(readAudio({ volume_percent: Number.NaN, is_muted: true }), null);
  assert.equal(readAudio({ volume_percent: 50 }), null);
});

const state = (extra: Record<string, unknown>) => ({
  enabled: true, status: 'idle', version: null, notes: null, downloaded: 0, total: null, error: null, reboot_confirmation_required: false, ...extra,
});

test('the update notice offers what the updater allows in each state', () => {
  const cases: [Record<string, unknown>, string | null, string[], number | null][] = [
    [{ enabled: false, status: 'available', version: '2.0.0' }, null, [], null],
    [{ status: 'idle' }, null, [], null],
    [{ status: 'checking' }, null, [], null],
    [{ status: 'available', version: '2.0.0' }, 'Version 2.0.0 is available.', ['download'], null],
    [{ status: 'downloading', version: '2.0.0', downloaded: 250, total: 1000 }, 'Downloading version 2.0.0: 25%', ['cancel'], 0.25],
    [{ status: 'downloading', version: '2.0.0', downloaded: 250, total: null }, 'Downloading version 2.0.0…', ['cancel'], null],
    [{ status: 'preparing', version: '2.0.0' }, 'Preparing version 2.0.0…', ['cancel'], null],
    [{ status: 'ready', version: '2.0.0' }, 'Version 2.0.0 is ready to install.', ['install'], null],
    [{ status: 'installing', version: '2.0.0' }, 'Installing version 2.0.0: the application restarts.', [], null],
    [{ status: 'ready', reboot_confirmation_required: true }, 'Restart the computer to finish the update.', ['confirm'], null],
    // After a restart: the last installation's record, also in a build that does not update itself.
    [{ enabled: false, status: 'idle', error: 'installation' }, 'The last update was not installed.', [], null],
    [{ status: 'idle', error: 'shutdown' }, 'The last update was not installed.', [], null],
    [{ enabled: false, status: 'idle', error: 'reboot_unconfirmed', reboot_confirmation_required: true }, 'Restart the computer to finish the update.', ['confirm'], null],
    // A check that failed is no notice: Diagnostics says it.
    [{ status: 'idle', error: 'network' }, null, [], null],
  ];
  for (const [extra, words, actions, progress] of cases) {
    const view = noticeFor(readUpdateState(state(extra)));
    assert.equal(view?.words ?? null, words, JSON.stringify(extra));
    assert.deepEqual(view?.actions ?? [], actions, JSON.stringify(extra));
    assert.equal(view?.progress ?? null, progress, JSON.stringify(extra));
  }
  assert.equal(noticeFor(readUpdateState(state({ enabled: false, error: 'installation' })))?.error, 'The update could not be installed.');
  assert.equal(noticeFor(readUpdateState(state({ error: 'shutdown' })))?.error, 'The application could not close to install the update.');
  // A refused install keeps the button and says why.
  assert.equal(noticeFor(readUpdateState(state({ status: 'ready', version: '2.0.0', error: 'busy' })))?.error,
    'Not now: a copy, an agent request, a download or a quit is still running.');
});

test('an update state of another shape is not drawn, long texts are cut, unknown errors are named', () => {
  assert.equal(readUpdateState({ enabled: true, status: 'exploded' }), null);
  assert.equal(readUpdateState({ status: 'ready' }), null);
  assert.equal(readUpdateState('ready'), null);
  const s = readUpdateState(state({ status: 'available', version: 'v'.repeat(500), notes: 'n'.repeat(10_000), error: 'weird', downloaded: -5 }))!;
  assert.equal(s.version!.length, 64);
  assert.equal(s.notes!.length, 4000);
  assert.equal(s.error, null);
  assert.equal(s.downloaded, 0);
  assert.equal(errorWords('not_installed'), 'This copy is not an installed bundle, so it cannot update itself.');
  assert.equal(errorWords('toString'), 'The updater failed: toString');
  assert.equal(versionWords('0.7.62'), 'Version 0.7.62');
  assert.equal(versionWords('9'.repeat(100)), 'Version ' + '9'.repeat(64));
  for (const v of ['', null, 7, { version: '1' }]) assert.equal(versionWords(v), null, JSON.stringify(v));
});

test('a published notification of a found release is told from the others', () => {
  assert.equal(announcesRelease({ envelope: { kind: 'appUpdate', id: 'update:available:2.0.0' }, systemDelivery: 'forwarded' }), true);
  for (const p of [{ envelope: { kind: 'agent' } }, { kind: 'appUpdate' }, null, 'appUpdate']) assert.equal(announcesRelease(p), false, JSON.stringify(p));
});

test('the state is asked often only while something runs, and never without an updater', () => {
  const cases: [Record<string, unknown> | null, number | null][] = [
    [null, 60_000],
    [{ enabled: false }, null],
    [{ status: 'idle' }, 60_000],
    [{ status: 'available' }, 60_000],
    [{ status: 'ready' }, 60_000],
    [{ status: 'checking' }, 1_000],
    [{ status: 'downloading' }, 1_000],
    [{ status: 'preparing' }, 1_000],
    [{ status: 'installing' }, 1_000],
  ];
  for (const [extra, delay] of cases) assert.equal(pollDelay(extra ? readUpdateState(state(extra)) : null), delay, JSON.stringify(extra));
});

// Timers the test fires by hand, with the delay each was set for.
function handTimers() {
  const pending: { fn: () => void; ms: number; live: boolean }[] = [];
  return {
    pending,
    live: () => pending.filter((t) => t.live).map((t) => t.ms),
    fire() {
      const t = pending.find((x) => x.live)!;
      t.live = false;
      t.fn();
    },
    set(fn: () => void, ms: number) {
      const t = { fn, ms, live: true };
      pending.push(t);
      return t;
    },
    clear(h: unknown) { (h as { live: boolean }).live = false; },
  };
}

test('the follower asks again each second while a download runs, each minute once it is ready, and never without an updater', async () => {
  const bridge = fakeBridge();
  const timers = handTimers();
  const seen: string[] = [];
  const follower = followUpdates(bridge, (s) => seen.push(s.status), () => {}, timers);
  const answer = async (value: unknown) => {
    const c = bridge.calls.shift()!;
    assert.equal(c.cmd, 'get_update_state');
    c.resolve(value);
    await tick();
    await tick();
  };
  void follower.refresh();
  await answer(state({ status: 'downloading', version: '2.0.0', downloaded: 1, total: 10 }));
  assert.deepEqual(timers.live(), [1_000]);
  timers.fire();
  await answer(state({ status: 'ready', version: '2.0.0' }));
  assert.deepEqual(timers.live(), [60_000]);
  // An ask out of turn replaces the scheduled one rather than adding one.
  void follower.refresh();
  assert.deepEqual(timers.live(), []);
  await answer(state({ status: 'ready', version: '2.0.0' }));
  assert.deepEqual(timers.live(), [60_000]);
  assert.deepEqual(seen, ['downloading', 'ready', 'ready']);
  follower.stop();
  assert.deepEqual(timers.live(), []);

  const off = followUpdates(bridge, () => {}, () => {}, timers);
  void off.refresh();
  await answer(state({ enabled: false }));
  assert.deepEqual(timers.live(), []);
  assert.equal(bridge.calls.length, 0);
});

test('a refused update action is told in the updater words and the state is asked again', async () => {
  const bridge = fakeBridge();
  const errors: (string | null)[] = [];
  const follower = followUpdates(bridge, () => {}, (e) => errors.push(e), handTimers());
  const acted = follower.act(command('apply_update_and_restart', {}));
  const c = bridge.calls.shift()!;
  assert.equal(c.cmd, 'apply_update_and_restart');
  c.reject('busy');
  await tick();
  assert.equal(bridge.calls[0]?.cmd, 'get_update_state');
  bridge.calls.shift()!.resolve(state({ status: 'ready', error: 'busy' }));
  await acted;
  assert.deepEqual(errors, [null, 'Not now: a copy, an agent request, a download or a quit is still running.']);
  const other = follower.act(command('check_update', {}));
  bridge.calls.shift()!.reject({ code: -1, message: 'check_update is not available in this build' });
  await tick();
  bridge.calls.shift()!.resolve(state({}));
  await other;
  assert.equal(errors.at(-1), 'The updater failed: check_update is not available in this build');
});
