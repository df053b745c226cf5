// Absolute paths as the file browser walks them: written with "/" only,
// without a trailing separator except for the root.

export const PATH_MAX = 4096;
export const NAME_MAX = 255;

export function cleanPath(path: string): string {
  const collapsed = path.replace(/\/+/g, '/');
  return collapsed.length > 1 ? collapsed.replace(/\/$/, '') : collapsed;
}

export const isAbsolute = (path: string) => path.startsWith('/');

// The folder above, or null at the root.
export function parentOf(path: string): string | null {
  const p = cleanPath(path);
  if (p === '/' || !isAbsolute(p)) return null;
  const cut = p.lastIndexOf('/');
  return cut <= 0 ? '/' : p.slice(0, cut);
}

export function joinPath(folder: string, name: string): string {
  return folder === '/' ? '/' + name : folder + '/' + name;
}

export function baseName(path: string): string {
  const p = cleanPath(path);
  return p === '/' ? '/' : p.slice(p.lastIndexOf('/') + 1) || p;
}

export function isInside(path: string, root: string): boolean {
  return root === '/' ? isAbsolute(path) : path === root || path.startsWith(root + '/');
}

// `path` below `root` without the separator, '' for the root itself.
export function relativeTo(path: string, root: string): string {
  if (path === root) return '';
  return root === '/' ? path.slice(1) : path.slice(root.length + 1);
}

// The folders from `root` down to `path`, both included (path inside root).
export function chain(path: string, root: string): string[] {
  const out = [root];
  const rest = relativeTo(path, root);
  if (rest === '') return out;
  let at = root;
  for (const part of rest.split('/')) {
    at = joinPath(at, part);
    out.push(at);
  }
  return out;
}
