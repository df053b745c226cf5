// "Add extension…" on the extensions screen: an unpacked folder or a packed
// .crx or .zip, picked in the desktop's chooser and added to the browser of
// the context the person works in.
import { useState } from 'preact/hooks';
import { addExtension, STORE_SENTENCE, type ExtensionSource } from '../lib/add_extension';
import { activeContextId, bridge, contextRows, useGone } from '../shared';
import { ErrorSlot } from './error_slot';

function activeProfileId(): string | null {
  const id = activeContextId();
  const row = id ? contextRows().find((r) => r.id === id) : undefined;
  return row && typeof row.cef_profile_id === 'string' && row.cef_profile_id !== '' ? row.cef_profile_id : null;
}

export function AddExtension({ onAdded }: { onAdded: () => void }) {
  const gone = useGone();
  const [choosing, setChoosing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [said, setSaid] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const add = (source: ExtensionSource) => {
    setChoosing(false);
    setBusy(true);
    setSaid(null);
    setFailure(null);
    addExtension(bridge, activeProfileId(), source).then((outcome) => {
      if (gone.current) return;
      setBusy(false);
      if (outcome.failed) setFailure(outcome.text);
      else setSaid(outcome.text);
      if (!outcome.failed && outcome.text) onAdded();
    });
  };
  return (
    <div class="extension-add">
      {choosing ? (
        <>
          <button type="button" class="extension-add-folder" onClick={() => add('folder')}>
            An unpacked folder…
          </button>
          <button type="button" class="extension-add-package" onClick={() => add('package')}>
            A .crx or .zip file…
          </button>
          <button type="button" onClick={() => setChoosing(false)}>
            Cancel
          </button>
        </>
      ) : (
        <button type="button" class="extension-add-start" disabled={busy} onClick={() => setChoosing(true)}>
          Add extension…
        </button>
      )}
      <span role="status" class="muted">
        {busy ? 'Waiting for your choice…' : (said ?? '')}
      </span>
      <ErrorSlot name="extension-add" text={failure} />
      <p class="muted extension-store">{STORE_SENTENCE}</p>
    </div>
  );
}
