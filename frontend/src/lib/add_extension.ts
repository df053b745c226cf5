// Adding an extension to the active context's browser profile: the core
// opens the desktop's chooser and answers the new extension's id, nothing
// when the person cancelled, or its refusal in words meant for the person.
import { errorText } from '../bridge';
import { call, command, type Invoker, type Sealed } from '../commands';

export type ExtensionSource = 'folder' | 'package';

// What the screen says after an attempt: a line for the person, and whether
// it is a refusal.
export interface AddOutcome {
  text: string | null;
  failed: boolean;
}

export const NO_PROFILE = 'Open a context first: extensions are added to the browser of the context you work in.';
export const STORE_SENTENCE =
  'Installing from a web store page cannot work in this browser: the store’s install dialog has nowhere to show. ' +
  'Download the extension, or unpack it, and add it here.';

export async function addExtension(bridge: Invoker | Sealed, profileId: string | null, source: ExtensionSource): Promise<AddOutcome> {
  if (!profileId) return { text: NO_PROFILE, failed: true };
  try {
    const id = await call(bridge, command('pick_and_add_extension', { profileId, source }));
    if (typeof id !== 'string' || id === '') return { text: null, failed: false };
    return { text: 'The extension was added.', failed: false };
  } catch (e) {
    return { text: errorText(e).slice(0, 500), failed: true };
  }
}
