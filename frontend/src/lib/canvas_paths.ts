// Where a typed path lies against the context's folder: inside it (relative
// to it, with "." and ".." worked out) or outside it, which is refused.
export type Inside = { ok: true; relative: string; absolute: string } | { ok: false; text: string };

export const outsideText = (typed: string) => `“${typed.slice(0, 200)}” is outside this context's folder.`;

// `folder` is absolute; `here` is the shown subfolder (relative, may be
// empty); `typed` is absolute or relative to `here`.
export function insideFolder(folder: string, here: string, typed: string): Inside {
  const root = folder.split('/').filter(Boolean);
  const start = typed.startsWith('/') ? [] : [...root, ...here.split('/').filter(Boolean)];
  const parts = [...start];
  for (const seg of typed.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') parts.pop();
    else parts.push(seg);
  }
  const within = parts.length > root.length && root.every((seg, i) => parts[i] === seg);
  if (!within) return { ok: false, text: outsideText(typed) };
  return { ok: true, relative: parts.slice(root.length).join('/'), absolute: '/' + parts.join('/') };
}
