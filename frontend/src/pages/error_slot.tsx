// A place where a failed command's reply is shown, next to its action.
export function ErrorSlot({ name, text }: { name: string; text: string | null }) {
  return (
    <p class="error" role="alert" data-error={name} hidden={!text}>
      {text ?? ''}
    </p>
  );
}
