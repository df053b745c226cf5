// The machine's state in the header: online or offline, the battery, and the
// sound output's volume with its mute switch. Each is asked once and then
// follows the core's events; what the machine cannot tell is not shown.
import { signal } from '@preact/signals';
import { useLayoutEffect, useState } from 'preact/hooks';
import type { AudioState, EnergySource, Network } from '../../../src/bindings/bindings';
import { errorText } from '../bridge';
import { commands } from '../commands';
import { clampPercent, energyWords, envelopeData, networkWords, readAudio, readEnergy, readNetwork } from '../lib/system_state';
import { bridge, useBridgeEvent, useGone } from '../shared';
import { core, sendCall } from '../lib/core';

const network = signal<Network | null>(null);
const energy = signal<EnergySource | null>(null);
const audio = signal<AudioState | null>(null);

function Volume() {
  const gone = useGone();
  const [error, setError] = useState<string | null>(null);
  const a = audio.value;
  if (!a) return null;
  // The core's event brings the new state; until then the control shows what was asked.
  const send = (c: ReturnType<typeof commands.setMute> | ReturnType<typeof commands.setVolume>, next: AudioState) => {
    setError(null);
    const before = audio.value;
    audio.value = next;
    sendCall(c).catch((e) => {
      if (gone.current) return;
      audio.value = before;
      setError(errorText(e));
    });
  };
  const words = a.is_muted ? 'Muted' : 'Sound ' + a.volume_percent + '%';
  // The summary says the state; the switch and the slider open below it.
  return (
    <details class="system-volume">
      <summary id="system-sound" title="Sound output">
        {words}
      </summary>
      <div class="system-volume-panel" role="group" aria-label="Sound output">
        <button
          type="button"
          id="system-mute"
          aria-pressed={a.is_muted}
          onClick={() => send(commands.setMute(!a.is_muted), { ...a, is_muted: !a.is_muted })}
        >
          {a.is_muted ? 'Turn sound on' : 'Mute'}
        </button>
        <input
          type="range"
          id="system-volume"
          min={0}
          max={100}
          step={1}
          value={a.volume_percent}
          aria-label="Volume"
          aria-valuetext={a.volume_percent + '%'}
          onChange={(e) => {
            const v = clampPercent(Number((e.currentTarget as HTMLInputElement).value));
            if (Number.isFinite(v) && v !== a.volume_percent) send(commands.setVolume(v), { ...a, volume_percent: v });
          }}
        />
        <span class="error" role="alert" data-error="volume" hidden={!error}>
          {error ?? ''}
        </span>
      </div>
    </details>
  );
}

export function SystemState() {
  const gone = useGone();
  useLayoutEffect(() => {
    const ask = () => {
      core.networkState().then(
        (v) => {
          if (!gone.current) network.value = readNetwork(v);
        },
        () => {},
      );
      core.batteryState().then(
        (v) => {
          if (!gone.current) energy.value = readEnergy(v);
        },
        () => {},
      );
      // No sound server: the control stays away.
      core.audioState().then(
        (v) => {
          if (!gone.current) audio.value = readAudio(v);
        },
        () => {},
      );
    };
    ask();
    // Events sent while the bridge was down are gone: ask again once it is back.
    return bridge.connection((open) => {
      if (open) ask();
    });
  }, []);
  useBridgeEvent('network-change-event', (e) => {
    const next = readNetwork(envelopeData(e.payload));
    if (next) network.value = next;
  });
  useBridgeEvent('battery-change-event', (e) => {
    const next = readEnergy(envelopeData(e.payload));
    if (next) energy.value = next;
  });
  useBridgeEvent('audio-event', (e) => {
    const next = readAudio(envelopeData(e.payload));
    if (next) audio.value = next;
  });
  const [netState, netWords, netTitle] = networkWords(network.value);
  const [powerState, powerWords] = energyWords(energy.value);
  return (
    <div class="system-state" role="group" aria-label="This computer">
      {netWords ? (
        <span id="system-network" class="system-item" role="status" data-state={netState} title={netTitle}>
          {netWords}
        </span>
      ) : null}
      {powerWords ? (
        <span id="system-battery" class="system-item" role="status" data-state={powerState}>
          {powerWords}
        </span>
      ) : null}
      <Volume />
    </div>
  );
}
