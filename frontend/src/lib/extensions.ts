// The extensions menu's texts: the browser's answers to a change and to a
// click on an extension's button, as a person reads them.
import type { ExtensionActionResult, ExtensionDisableReason, ExtensionInfo, ExtensionOpStatus } from '../../../src/bindings/bindings';

export const NO_MANAGER = 'This browser has no extension manager: extensions cannot be installed, turned on or off, or removed here.';

// Null when the change was made.
export function statusText(status: ExtensionOpStatus | null | undefined): string | null {
  switch (status) {
    case 'success': return null;
    case 'unknownId': return 'The browser knows no such extension.';
    case 'blockedByPolicy': return 'A policy does not allow this change.';
    case 'noRegistry': return NO_MANAGER;
    default: return 'The browser could not make this change.';
  }
}

export function actionText(result: ExtensionActionResult | null | undefined): string {
  switch (result) {
    case 'popup': return 'The extension opened its pop-up.';
    case 'clicked': return 'The extension took the click.';
    default: return 'The extension has no button for this page, or is turned off.';
  }
}

// The name a person knows the extension by.
export const extensionName = (e: ExtensionInfo) => (e.name || e.shortName || e.id).slice(0, 200);

export function readExtensions(v: unknown): ExtensionInfo[] {
  if (!Array.isArray(v)) return [];
  return v.slice(0, 1000).filter((e): e is ExtensionInfo =>
    !!e && typeof e === 'object' && typeof (e as ExtensionInfo).id === 'string' && (e as ExtensionInfo).id !== '');
}

const DISABLED: Record<ExtensionDisableReason, string> = {
  userAction: 'turned off by you',
  blockedByPolicy: 'blocked by a policy',
  corrupted: 'its files are damaged',
  permissionsIncrease: 'it asks for more permissions',
  externalExtension: 'installed by another program',
  other: 'turned off by the browser',
};
// Why an extension is off, as one line; empty when it is on.
export function disabledText(e: ExtensionInfo): string {
  if (e.enabled) return '';
  const reasons = (Array.isArray(e.disableReasons) ? e.disableReasons : []).map((r) => DISABLED[r] ?? DISABLED.other);
  return reasons.length ? 'Off: ' + Array.from(new Set(reasons)).join(', ') : 'Off';
}
