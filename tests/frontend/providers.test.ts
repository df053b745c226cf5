import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectProvider, providerViews, secretBytes } from '../../frontend/src/lib/providers';
import { fakeBridge, tick } from './fake_bridge';

const IDS = {
  provider: 'c1000000-0000-4000-8000-000000000001',
  agent: 'c1000000-0000-4000-8000-000000000002',
  key: 'c1000000-0000-4000-8000-000000000003',
};
const REFUSAL = 'endpoint must be an absolute https URL without user info (http only for a loopback or private-network host)';

test('a key goes into the keyring before the provider that names it, and the provider is sent trimmed', async () => {
  const bridge = fakeBridge();
  const done = connectProvider(bridge, { name: ' Work ', endpoint: ' https://llm.example/v1 ', key: 'sk-ä', model: ' gpt-5.6 ' }, IDS);
  await tick();
  assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [
    ['keychain_set_secret', { key: IDS.key, secret: [115, 107, 45, 0xc3, 0xa4] }],
  ]);
  bridge.calls[0].resolve(null);
  await tick();
  assert.deepEqual(bridge.calls[1].args, {
    input: {
      name: 'llmProvider.connect',
      args: { id: IDS.provider, name: 'Work', endpoint: 'https://llm.example/v1', agentId: IDS.agent, apiKeyRef: IDS.key, model: 'gpt-5.6' },
    },
  });
  bridge.calls[1].resolve(null);
  await done;
  assert.equal(bridge.calls.length, 2);
});

test('a refused provider takes its key out again and rejects with the core’s words', async () => {
  const bridge = fakeBridge();
  const done = connectProvider(bridge, { name: 'Work', endpoint: 'ftp://llm.example', key: 'sk-1', model: '' }, IDS);
  await tick();
  bridge.calls[0].resolve(null);
  await tick();
  bridge.calls[1].reject(REFUSAL);
  await tick();
  assert.deepEqual(bridge.calls[2].cmd, 'keychain_delete_secret');
  assert.deepEqual(bridge.calls[2].args, { key: IDS.key });
  // Even when the keyring cannot take it out, the refusal is what the person reads.
  bridge.calls[2].reject('Failed to delete keychain secret');
  await assert.rejects(done, (e) => e === REFUSAL);
});

test('without a key the provider names none, and a key the keyring refuses connects nothing', async () => {
  const bridge = fakeBridge();
  const keyless = connectProvider(bridge, { name: 'Local', endpoint: 'http://127.0.0.1:11434/v1', key: '', model: '' }, IDS);
  await tick();
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['db_execute_mutation']);
  assert.deepEqual((bridge.calls[0].args as { input: { args: object } }).input.args,
    { id: IDS.provider, name: 'Local', endpoint: 'http://127.0.0.1:11434/v1', agentId: IDS.agent });
  bridge.calls[0].resolve(null);
  await keyless;

  const refused = fakeBridge();
  const done = connectProvider(refused, { name: 'Work', endpoint: 'https://llm.example/v1', key: 'sk-1', model: '' }, IDS);
  await tick();
  refused.calls[0].reject('Failed to store keychain secret: no Secret Service');
  await assert.rejects(done, (e) => e === 'Failed to store keychain secret: no Secret Service');
  assert.equal(refused.calls.length, 1);
});

test('a key over the keyring’s limit is refused before anything is sent', async () => {
  const bridge = fakeBridge();
  await assert.rejects(connectProvider(bridge, { name: 'W', endpoint: 'https://x/v1', key: 'é'.repeat(1281), model: '' }, IDS),
    (e) => e === 'The API key is longer than 2560 bytes.');
  assert.equal(bridge.calls.length, 0);
  assert.equal(secretBytes('é'.repeat(1280)).length, 2560);
});

test('providers are listed by name with their agents’ models, and rows of another shape are left out', () => {
  const views = providerViews(
    [
      { id: 'p2', name: 'Zeta', endpoint: 'https://z/v1', api_key_ref: null },
      { id: 'p1', name: 'Alpha', endpoint: 'https://a/v1', api_key_ref: 'k1' },
      { id: 'p3', name: 42, endpoint: 'https://n/v1' },
    ],
    [{ id: 'a1', provider_id: 'p1', model: 'gpt-5.6' }, { id: 'a2', provider_id: 'p2', model: null }],
  );
  assert.deepEqual(views, [
    { id: 'p1', name: 'Alpha', endpoint: 'https://a/v1', keyRef: 'k1', models: ['gpt-5.6'] },
    { id: 'p2', name: 'Zeta', endpoint: 'https://z/v1', keyRef: null, models: [] },
  ]);
});
