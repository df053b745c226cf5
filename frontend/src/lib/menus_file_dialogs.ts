// The desktop's file windows the application has open, as the core tells
// them with "browser-file-dialog-event" {"tabId", "open"}: a page's chooser
// is told on its tab; the application's own pickers (the passwords file,
// the agent's attachments) are told across the window while they are open.
import { nextChoosersOpen } from './file_chooser';

// A tab's id is a UUID; the application's own pickers have fixed names.
const TAB_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const OWNERS_MAX = 16;
const OWNER_MAX = 64;

const PICKERS: Record<string, string> = {
  'passwords-csv': 'Choose the passwords file in the file window of your desktop',
  'agent-attachments': 'Choose the files to attach in the file window of your desktop',
};
const OTHER = 'Choose in the file window of your desktop';

// The open pickers (not a page's) by owner after one event.
export function nextPickers(open: ReadonlyMap<string, number>, payload: unknown): ReadonlyMap<string, number> {
  const owner = (payload as { tabId?: unknown } | null)?.tabId;
  if (typeof owner !== 'string' || owner === '' || owner.length > OWNER_MAX || TAB_ID.test(owner)) return open;
  const before = open.get(owner) ?? 0;
  const after = nextChoosersOpen(before, payload, owner);
  if (after === before) return open;
  const next = new Map(open);
  if (after === 0) next.delete(owner);
  else if (next.has(owner) || next.size < OWNERS_MAX) next.set(owner, after);
  return next;
}

// What the window says while pickers are open, one line each, in the order they opened.
export function pickerNotices(open: ReadonlyMap<string, number>): string[] {
  return [...new Set([...open.keys()].map((owner) => PICKERS[owner] ?? OTHER))];
}
