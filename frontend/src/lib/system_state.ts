// What the header says about the machine: the network, the battery and the
// sound output, read from the core's replies and its result-envelope events.
// Anything of another shape reads as unknown rather than as a wrong state.
import type { AudioState, EnergySource, Network } from '../../../src/bindings/bindings';

// The value of an {"status":"ok","data":...} event, or null.
export function envelopeData(payload: unknown): unknown {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as { status?: unknown; data?: unknown };
  return p.status === 'ok' ? (p.data ?? null) : null;
}

export function readNetwork(value: unknown): Network | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Partial<Network>;
  if (typeof v.isNetworkAvailable !== 'boolean') return null;
  const type = v.networkType === 'wifi' || v.networkType === 'ethernet' ? v.networkType : null;
  const signal = typeof v.signal === 'number' && Number.isFinite(v.signal) ? v.signal : null;
  return {
    networkType: type,
    signal,
    isNetworkAvailable: v.isNetworkAvailable,
    wifiEnabled: typeof v.wifiEnabled === 'boolean' ? v.wifiEnabled : null,
  };
}

export function readEnergy(value: unknown): EnergySource | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as { type?: unknown; percent?: unknown; isCharging?: unknown };
  if (v.type === 'cable') return { type: 'cable' };
  if (v.type !== 'battery' || typeof v.percent !== 'number' || !Number.isFinite(v.percent)) return null;
  return { type: 'battery', percent: clampPercent(v.percent), isCharging: v.isCharging === true };
}

export function readAudio(value: unknown): AudioState | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as { volume_percent?: unknown; is_muted?: unknown };
  if (typeof v.volume_percent !== 'number' || !Number.isFinite(v.volume_percent) || typeof v.is_muted !== 'boolean') return null;
  return { volume_percent: clampPercent(v.volume_percent), is_muted: v.is_muted };
}

export function clampPercent(n: number): number {
  return Math.min(100, Math.max(0, Math.round(n)));
}

// The state, the short words and the longer description.
export function networkWords(n: Network | null): [string, string, string] {
  if (!n) return ['unknown', '', ''];
  if (!n.isNetworkAvailable) return ['offline', 'Offline', 'No network: changes wait until it is back'];
  if (n.networkType === 'wifi')
    return ['online', 'Online', n.signal !== null ? 'Online over Wi-Fi, signal ' + clampPercent(n.signal) + '%' : 'Online over Wi-Fi'];
  if (n.networkType === 'ethernet') return ['online', 'Online', 'Online over a network cable'];
  return ['online', 'Online', 'Online'];
}

export function energyWords(e: EnergySource | null): [string, string] {
  if (!e) return ['unknown', ''];
  if (e.type === 'cable') return ['cable', 'Plugged in'];
  const low = !e.isCharging && e.percent <= 15;
  return [e.isCharging ? 'charging' : low ? 'low' : 'battery', 'Battery ' + e.percent + '%' + (e.isCharging ? ', charging' : '')];
}
