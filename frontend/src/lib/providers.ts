// The agent's LLM providers as the settings show them: the stored providers
// with their agents, and the calls that connect, change and remove one. A
// provider's API key lives in the desktop's keyring under a reference of its
// own; the database keeps only that reference.
import { call, command, mutation, type Invoker, type Sealed } from '../commands';
import { typedAddress } from './urlbar';

export interface ProviderView {
  id: string;
  name: string;
  endpoint: string;
  keyRef: string | null;
  // The models of its agents, in the agents' order.
  models: string[];
}

type Row = Record<string, unknown>;
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

// The providers sorted by name, each with its agents' models; rows that are
// not a provider's shape are left out.
export function providerViews(providers: Row[], agents: Row[]): ProviderView[] {
  const views: ProviderView[] = [];
  for (const p of providers) {
    const id = text(p.id);
    const name = text(p.name);
    const endpoint = text(p.endpoint);
    if (id === null || name === null || endpoint === null) continue;
    const models = agents
      .filter((a) => a.provider_id === id)
      .map((a) => text(a.model) ?? '')
      .filter((m) => m !== '');
    views.push({ id, name, endpoint, keyRef: text(p.api_key_ref) || null, models });
  }
  return views.sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
}

// The key as the keychain takes it: its UTF-8 bytes.
export function secretBytes(key: string): number[] {
  return Array.from(new TextEncoder().encode(key));
}

export interface Connection {
  name: string;
  endpoint: string;
  key: string;
  model: string;
}

export const providerCalls = {
  update: (id: string, name: string, endpoint: string) =>
    mutation({ name: 'llmProvider.update', args: { id, name: name.trim(), endpoint: typedAddress(endpoint) } }),
  // A key stored (or replaced) under its reference.
  replaceKey: (keyRef: string, key: string) => command('keychain_set_secret', { key: keyRef, secret: secretBytes(key) }),
  remove: (id: string) => mutation({ name: 'llmProvider.remove', args: { id } }),
  forgetKey: (keyRef: string) => command('keychain_delete_secret', { key: keyRef }),
};

// Connects a provider: the key into the keyring (when one is given), then the
// provider with its agent. A refused provider takes its key out again, so no
// key is left without a provider; a key the keyring refused connects nothing.
// Rejects with the core's refusal.
export async function connectProvider(bridge: Invoker | Sealed, c: Connection, ids: { provider: string; agent: string; key: string }) {
  const refused = keyRefusal(c.key);
  if (refused) throw refused;
  const withKey = c.key !== '';
  if (withKey) await call(bridge, providerCalls.replaceKey(ids.key, c.key));
  const connect = mutation({
    name: 'llmProvider.connect',
    args: {
      id: ids.provider,
      name: c.name.trim(),
      endpoint: typedAddress(c.endpoint),
      agentId: ids.agent,
      ...(withKey ? { apiKeyRef: ids.key } : {}),
      ...(c.model.trim() !== '' ? { model: c.model.trim() } : {}),
    },
  });
  try {
    await call(bridge, connect);
  } catch (e) {
    if (withKey) await call(bridge, providerCalls.forgetKey(ids.key)).catch(() => {});
    throw e;
  }
}

// The keychain's limit on a secret, in bytes.
export const KEY_MAX_BYTES = 2560;

// Why a key cannot be stored as typed, or null.
export function keyRefusal(key: string): string | null {
  if (new TextEncoder().encode(key).length > KEY_MAX_BYTES) return 'The API key is longer than ' + KEY_MAX_BYTES + ' bytes.';
  return null;
}
