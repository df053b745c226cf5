// A site's permissions as the permission view reads them: each type's name
// as a person says it, the values it can take, and the answer of the list.
import type { SitePermission, SitePermissionValue } from '../../../src/bindings/bindings';
import { command } from '../commands';

const NAMES: Record<string, string> = {
  geolocation: 'Location',
  mediastreamCamera: 'Camera',
  cameraPanTiltZoom: 'Camera pan, tilt and zoom',
  mediastreamMic: 'Microphone',
  sensors: 'Motion sensors',
  notifications: 'Notifications',
  javascript: 'JavaScript',
  images: 'Images',
  popups: 'Pop-ups and redirects',
  windowManagement: 'Window management',
  ads: 'Intrusive ads',
  backgroundSync: 'Background sync',
  sound: 'Sound',
  automaticDownloads: 'Automatic downloads',
  protectedMediaIdentifier: 'Protected content IDs',
  midiSysex: 'MIDI devices',
  clipboardReadWrite: 'Clipboard',
  usbGuard: 'USB devices',
  hidGuard: 'HID devices',
  serialGuard: 'Serial ports',
  fileSystemWriteGuard: 'File editing',
  localFonts: 'Fonts',
  bluetoothGuard: 'Bluetooth devices',
  bluetoothScanning: 'Bluetooth scanning',
  handTracking: 'Hand tracking',
  vr: 'Virtual reality',
  ar: 'Augmented reality',
  idleDetection: 'Your device use',
  federatedIdentityApi: 'Third-party sign-in',
  autoPictureInPicture: 'Automatic picture-in-picture',
  capturedSurfaceControl: 'Scrolling and zooming shared tabs',
  automaticFullscreen: 'Automatic full screen',
  keyboardLock: 'Keyboard lock',
  pointerLock: 'Pointer lock',
  webAppInstallation: 'App installation',
  webPrinting: 'Printing',
  localNetwork: 'Local network access',
  loopbackNetwork: 'Apps on this device',
};
// A key this front end does not know yet is shown as it came.
export const permissionName = (key: string) => NAMES[key] ?? key;

const VALUES: Record<SitePermissionValue, string> = { allow: 'Allow', block: 'Block', ask: 'Ask' };
export const valueName = (v: SitePermissionValue) => VALUES[v];
const isValue = (v: unknown): v is SitePermissionValue => v === 'allow' || v === 'block' || v === 'ask';

// The list as the core sent it; rows that are not permissions are left out,
// a value outside the row's own choices is added to them so it shows.
export function readPermissions(v: unknown): SitePermission[] {
  if (!Array.isArray(v)) return [];
  const out: SitePermission[] = [];
  for (const item of v.slice(0, 256)) {
    const p = item as Partial<SitePermission> | null;
    if (!p || typeof p.key !== 'string' || p.key === '' || !isValue(p.value)) continue;
    const values = Array.isArray(p.values) ? p.values.filter(isValue) : [];
    if (!values.includes(p.value)) values.push(p.value);
    out.push({
      key: p.key,
      value: p.value,
      values,
      isDefault: p.isDefault === true,
      isManaged: p.isManaged === true,
      isEmbargoed: p.isEmbargoed === true,
    });
  }
  return out;
}

// The note beside a permission's choice.
export function permissionNote(p: SitePermission): string {
  if (p.isManaged) return 'Set by policy';
  if (p.isEmbargoed) return 'Blocked for a while after repeated refusals';
  return p.isDefault ? 'Default' : 'Set for this site';
}

// Whether a site's list can be reset: some permission is its own.
export const hasExceptions = (list: SitePermission[]) => list.some((p) => !p.isDefault && !p.isManaged);

// The calls the page sends.
export const permissionCalls = {
  list: (id: string) => command('list_site_permissions', { id }),
  set: (id: string, key: string, value: SitePermissionValue) => command('set_site_permission', { id, key, value }),
  reset: (id: string) => command('reset_site_permissions', { id }),
};
