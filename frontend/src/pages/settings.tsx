// The settings: a site's permissions, the saved passwords, the browser's
// extensions and the agent's AI providers, each a section of its own under
// one heading.
import { Extensions } from './extensions';
import { Passwords } from './passwords';
import { Permissions } from './permissions';
import { Providers } from './providers';

export type SettingsSection = 'permissions' | 'passwords' | 'extensions' | 'providers';
const SECTIONS: [SettingsSection, string][] = [
  ['permissions', 'Site permissions'],
  ['passwords', 'Passwords'],
  ['extensions', 'Extensions'],
  ['providers', 'AI providers'],
];

export function Settings({ section, tabId }: { section: SettingsSection | null; tabId: string | null }) {
  const at = section ?? 'permissions';
  return (
    <section class="settings" data-view="settings">
      <h2>Settings</h2>
      <nav class="settings-nav" aria-label="Settings">
        {SECTIONS.map(([key, label]) => (
          <a href={'#/settings/' + key} aria-current={key === at ? 'page' : undefined}>
            {label}
          </a>
        ))}
      </nav>
      {at === 'permissions' ? (
        <Permissions tabId={tabId} />
      ) : at === 'passwords' ? (
        <Passwords />
      ) : at === 'providers' ? (
        <Providers />
      ) : (
        <Extensions />
      )}
    </section>
  );
}
