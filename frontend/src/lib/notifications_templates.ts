// The texts the core puts into the desktop's notifications: it keeps no
// dictionary of its own, so the page hands them over at start and after each
// reconnect (a restarted core has none). Until it has them, update and
// password-import results are not announced at all.
import type { NotificationTemplates } from '../../../src/bindings/bindings';
import { call, command, type Invoker, type Sealed } from '../commands';

export const TEMPLATES: NotificationTemplates = {
  messenger: { reactionGeneric: 'Reacted' },
  agent: {
    replied: 'The agent replied',
    ask: {
      fileSearch: 'The agent wants to search files for',
      fileRead: 'The agent wants to read',
      fileWrite: 'The agent wants to write',
      fileCopy: 'The agent wants to copy',
      fileMove: 'The agent wants to move',
      fileDelete: 'The agent wants to delete',
      telegramChat: 'The agent asks you to choose a chat:',
    },
  },
  update: { title: 'An update is available', version: 'Version {version} is available.' },
  passwordsImport: {
    succeeded: '{imported} passwords imported',
    partial: '{imported} passwords imported, {failed} not',
    failed: 'No passwords were imported',
    body: 'Saved passwords',
  },
};

export function sendTemplates(bridge: Invoker | Sealed): Promise<void> {
  return call(bridge, command('set_notification_templates', { templates: TEMPLATES }));
}
