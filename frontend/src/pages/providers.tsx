// The agent's LLM providers: the ones connected, each with its address, its
// agent's model and whether a key is kept for it; a form that connects
// another (its key goes into the desktop's keyring, never into the
// database); a provider's name and address changed, its key replaced, or the
// provider removed with its agent's chats after a question.
import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { pools } from '../commands';
import { connectProvider, keyRefusal, providerCalls, providerViews, type Connection, type ProviderView } from '../lib/providers';
import { bridge, newId, usePool, useGone } from '../shared';
import { ConfirmDialog } from './dialogs';
import { ErrorSlot } from './error_slot';
import { sendCall } from '../lib/core';

const EMPTY: Connection = { name: '', endpoint: '', key: '', model: '' };
const NAME_MAX = 255;
const ENDPOINT_MAX = 2048;
const MODEL_MAX = 255;
const SHOWN_MAX = 100;

// A key field: hidden until its button is pressed.
function KeyInput({ id, value, onInput, label }: { id: string; value: string; onInput: (v: string) => void; label: string }) {
  const [reveal, setReveal] = useState(false);
  return (
    <span class="password-input">
      <input
        id={id}
        type={reveal ? 'text' : 'password'}
        value={value}
        autocomplete="off"
        spellcheck={false}
        aria-label={label}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
      />
      <button type="button" class="secret-toggle" aria-pressed={reveal} onClick={() => setReveal(!reveal)}>
        {reveal ? 'Hide' : 'Show'}
      </button>
    </span>
  );
}

function ConnectForm() {
  const [form, setForm] = useState<Connection>(EMPTY);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const gone = useGone();
  const set = (field: keyof Connection) => (value: string) => setForm({ ...form, [field]: value });
  const submit = (ev: Event) => {
    ev.preventDefault();
    if (busy) return;
    setFailure(null);
    setBusy(true);
    connectProvider(bridge, form, { provider: newId(), agent: newId(), key: newId() }).then(
      () => {
        if (gone.current) return;
        setBusy(false);
        setForm(EMPTY);
      },
      (e) => {
        if (gone.current) return;
        setBusy(false);
        setFailure(errorText(e));
      },
    );
  };
  return (
    <form class="provider-form password-form" aria-label="Connect a provider" onSubmit={submit} noValidate>
      <h3>Connect a provider</h3>
      <p class="muted">
        An endpoint of the OpenAI Responses API, such as https://api.openai.com/v1. Plain http is taken only for this computer or a private
        network.
      </p>
      <label class="password-field">
        <span>Name</span>
        <span class="password-input">
          <input
            id="provider-name"
            value={form.name}
            maxLength={NAME_MAX}
            autocomplete="off"
            onInput={(e) => set('name')((e.target as HTMLInputElement).value)}
          />
        </span>
      </label>
      <label class="password-field">
        <span>Address</span>
        <span class="password-input">
          <input
            id="provider-endpoint"
            type="url"
            value={form.endpoint}
            maxLength={ENDPOINT_MAX}
            autocomplete="off"
            spellcheck={false}
            placeholder="https://…/v1"
            onInput={(e) => set('endpoint')((e.target as HTMLInputElement).value)}
          />
        </span>
      </label>
      <label class="password-field">
        <span>API key</span>
        <KeyInput id="provider-key" value={form.key} onInput={set('key')} label="API key" />
      </label>
      <label class="password-field">
        <span>Model</span>
        <span class="password-input">
          <input
            id="provider-model"
            value={form.model}
            maxLength={MODEL_MAX}
            autocomplete="off"
            spellcheck={false}
            placeholder="can be chosen later in the agent"
            onInput={(e) => set('model')((e.target as HTMLInputElement).value)}
          />
        </span>
      </label>
      <ErrorSlot name="provider-form" text={failure} />
      <p class="dialog-buttons">
        <button type="submit" id="provider-connect" disabled={busy}>
          {busy ? 'Connecting…' : 'Connect'}
        </button>
      </p>
    </form>
  );
}

function Provider({ provider }: { provider: ProviderView }) {
  const [mode, setMode] = useState<'view' | 'edit' | 'key'>('view');
  const [name, setName] = useState(provider.name);
  const [endpoint, setEndpoint] = useState(provider.endpoint);
  const [key, setKey] = useState('');
  const [removing, setRemoving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const gone = useGone();
  const run = (work: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setFailure(null);
    work().then(
      () => {
        if (gone.current) return;
        setBusy(false);
        setMode('view');
        setKey('');
      },
      (e) => {
        if (gone.current) return;
        setBusy(false);
        setFailure(errorText(e));
      },
    );
  };
  const save = (ev: Event) => {
    ev.preventDefault();
    run(() => sendCall(providerCalls.update(provider.id, name, endpoint)));
  };
  const replace = (ev: Event) => {
    ev.preventDefault();
    const ref = provider.keyRef;
    if (!ref) return;
    const refused = key === '' ? 'Type the new API key.' : keyRefusal(key);
    if (refused) {
      setFailure(refused);
      return;
    }
    run(() => sendCall(providerCalls.replaceKey(ref, key)));
  };
  const remove = async () => {
    await sendCall(providerCalls.remove(provider.id));
    // The key goes after its provider; a key the keyring keeps anyway is harmless.
    if (provider.keyRef) await sendCall(providerCalls.forgetKey(provider.keyRef)).catch(() => {});
  };
  return (
    <li class="provider" data-id={provider.id}>
      <span class="provider-name" title={provider.name}>
        {provider.name}
      </span>
      <span class="provider-details">
        <span class="provider-endpoint" title={provider.endpoint}>
          {provider.endpoint}
        </span>
        <span class="provider-model muted">
          {provider.models.length > 0 ? 'Model ' + provider.models.join(', ') : 'No model chosen yet'}
        </span>
        <span class="provider-key muted">{provider.keyRef ? 'Key in the desktop’s keyring' : 'No key'}</span>
      </span>
      <span class="provider-actions">
        <button
          type="button"
          class="provider-edit"
          aria-pressed={mode === 'edit'}
          onClick={() => {
            setName(provider.name);
            setEndpoint(provider.endpoint);
            setFailure(null);
            setMode(mode === 'edit' ? 'view' : 'edit');
          }}
        >
          Edit
        </button>
        {provider.keyRef ? (
          <button
            type="button"
            class="provider-replace-key"
            aria-pressed={mode === 'key'}
            onClick={() => {
              setKey('');
              setFailure(null);
              setMode(mode === 'key' ? 'view' : 'key');
            }}
          >
            Replace key
          </button>
        ) : null}
        <button type="button" class="provider-remove" onClick={() => setRemoving(true)}>
          Remove
        </button>
      </span>
      {mode === 'edit' ? (
        <form class="provider-edit-form" aria-label={'Change ' + provider.name} onSubmit={save} noValidate>
          <label>
            Name{' '}
            <input
              class="provider-edit-name"
              value={name}
              maxLength={NAME_MAX}
              onInput={(e) => setName((e.target as HTMLInputElement).value)}
            />
          </label>
          <label>
            Address{' '}
            <input
              class="provider-edit-endpoint"
              type="url"
              value={endpoint}
              maxLength={ENDPOINT_MAX}
              spellcheck={false}
              onInput={(e) => setEndpoint((e.target as HTMLInputElement).value)}
            />
          </label>
          <button type="submit" class="provider-save" disabled={busy}>
            Save
          </button>
          <button type="button" onClick={() => setMode('view')}>
            Cancel
          </button>
        </form>
      ) : null}
      {mode === 'key' ? (
        <form class="provider-key-form" aria-label={'New key for ' + provider.name} onSubmit={replace} noValidate>
          <KeyInput id={'provider-key-' + provider.id} value={key} onInput={setKey} label={'New API key for ' + provider.name} />
          <button type="submit" class="provider-save-key" disabled={busy}>
            Save the key
          </button>
          <button type="button" onClick={() => setMode('view')}>
            Cancel
          </button>
        </form>
      ) : null}
      <ErrorSlot name={'provider-' + provider.id} text={failure} />
      {removing ? (
        <ConfirmDialog
          id="provider-remove-dialog"
          danger
          confirmLabel="Remove provider"
          text={'Remove “' + provider.name + '”? Its agent goes with it, and so do the agent’s chats in every context.'}
          onConfirm={remove}
          onClose={() => setRemoving(false)}
        />
      ) : null}
    </li>
  );
}

export function Providers() {
  const providers = usePool(pools.llmProvider);
  const agents = usePool(pools.aiAgent);
  const list = providerViews(providers.rows(), agents.rows());
  return (
    <div class="providers" data-section="providers">
      <h3>AI providers</h3>
      <p class="muted">The agent of each context asks the provider chosen in its panel.</p>
      {providers.loading() ? (
        <p class="muted">Loading…</p>
      ) : list.length === 0 ? (
        <p class="providers-empty">No provider is connected.</p>
      ) : (
        <ul class="providers-list">
          {list.slice(0, SHOWN_MAX).map((p) => (
            <Provider key={p.id} provider={p} />
          ))}
        </ul>
      )}
      <ConnectForm />
    </div>
  );
}
