// The shared dialogs: a confirmation before an action that cannot be taken
// back, and a one-field form (a rename). Each stays open with the core's
// refusal shown and the typed text kept, and closes once the action is done.
// And the notice of a file picker open on the desktop.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { nextPickers, pickerNotices } from '../lib/menus_file_dialogs';
import { ErrorSlot } from './error_slot';
import { onEvent } from '../lib/core';

export interface ConfirmProps {
  id: string;
  text: string;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
  // The action: the dialog closes once it is done, or shows its refusal.
  onConfirm: () => Promise<unknown>;
  onClose: () => void;
}

export function useModal(onClose: () => void) {
  const node = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    const d = node.current as HTMLDialogElement;
    if (!d.open) d.showModal();
    d.addEventListener('close', onClose);
    return () => {
      d.removeEventListener('close', onClose);
      if (d.open) d.close();
    };
  }, []);
  return node;
}

export function useAction(node: { current: HTMLDialogElement | null }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = (work: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    work().then(
      () => node.current?.close(),
      (e) => {
        setBusy(false);
        setError(errorText(e));
      },
    );
  };
  return { busy, error, setError, run };
}

export function ConfirmDialog(p: ConfirmProps) {
  const node = useModal(p.onClose);
  const action = useAction(node);
  return (
    <dialog id={p.id} class="confirm-dialog" ref={node} aria-label={p.confirmLabel}>
      <p class="dialog-text">{p.text}</p>
      <ErrorSlot name={p.id} text={action.error} />
      <p class="dialog-buttons">
        <button type="button" class="dialog-cancel" onClick={() => node.current?.close()}>
          {p.cancelLabel ?? 'Cancel'}
        </button>
        <button
          type="button"
          class={p.danger ? 'dialog-confirm danger' : 'dialog-confirm'}
          disabled={action.busy}
          onClick={() => action.run(p.onConfirm)}
        >
          {p.confirmLabel}
        </button>
      </p>
    </dialog>
  );
}

export interface FieldProps {
  id: string;
  label: string;
  initial: string;
  submitLabel: string;
  maxLength: number;
  // The value to send, or the reason it is refused (shown, the text kept).
  read: (raw: string) => { ok: true; value: string } | { ok: false; text: string };
  onSubmit: (value: string) => Promise<unknown>;
  onClose: () => void;
}

export function FieldDialog(p: FieldProps) {
  const node = useModal(p.onClose);
  const action = useAction(node);
  const field = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    field.current?.select();
  }, []);
  const submit = (e: Event) => {
    e.preventDefault();
    const got = p.read((field.current as HTMLInputElement).value);
    if (!got.ok) return action.setError(got.text);
    action.run(() => p.onSubmit(got.value));
  };
  return (
    <dialog id={p.id} class="field-dialog" ref={node} aria-label={p.label}>
      <form onSubmit={submit}>
        <label>
          {p.label}
          <input type="text" ref={field} defaultValue={p.initial} maxLength={p.maxLength * 2} />
        </label>
        <ErrorSlot name={p.id} text={action.error} />
        <p class="dialog-buttons">
          <button type="button" class="dialog-cancel" onClick={() => node.current?.close()}>
            Cancel
          </button>
          <button type="submit" class="dialog-confirm" disabled={action.busy}>
            {p.submitLabel}
          </button>
        </p>
      </form>
    </dialog>
  );
}

// While one of the application's own file pickers is open on the desktop,
// the window says where to choose.
export function FilePickerNotice() {
  const [open, setOpen] = useState<ReadonlyMap<string, number>>(new Map());
  useLayoutEffect(() => onEvent('browser-file-dialog-event', ({ payload }) => setOpen((old) => nextPickers(old, payload))), []);
  const notices = pickerNotices(open);
  if (notices.length === 0) return null;
  return (
    <div id="file-picker-notice" class="file-picker-notice" role="status">
      {notices.map((n) => (
        <p key={n}>{n}</p>
      ))}
    </div>
  );
}
