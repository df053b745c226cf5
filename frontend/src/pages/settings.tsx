// The settings: a site's permissions, the saved passwords and the browser's
// extensions, each a section of its own under one heading.
import { Extensions } from './extensions';
import { Passwords } from './passwords';
import { Permissions } from './permissions';

export type SettingsSection = 'permissions' | 'passwords' | 'extensions';
const SECTIONS: [SettingsSection, string][] = [
  ['permissions', 'Site permissions'], ['passwords', 'Passwords'], ['extensions', 'Extensions'],
];

export function Settings({ section, tabId }: { section: SettingsSection | null; tabId: string | null }) {
  const at = section ?? 'permissions';
  return (
    <section class="settings" data-view="settings">
      <h2>Settings</h2>
      <nav class="settings-nav" aria-label="Settings">
        {SECTIONS.map(([key, label]) => (
          <a href={'#/settings/' + key} aria-current={key === at ? 'page' : undefined}>{label}</a>
        ))}
      </nav>
      {at === 'permissions' ? <Permissions tabId={tabId} /> : at === 'passwords' ? <Passwords /> : <Extensions />}
    </section>
  );
}
