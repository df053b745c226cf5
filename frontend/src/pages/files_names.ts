// Names and words of the file browser: which folder names a person may give,
// the free name a copy takes beside its original ("notes copy.txt", "notes
// copy 2.txt"), where a path is as a person reads it ("Context folder ›
// Plans"), and the core's refusals of file commands in plain words, without
// the absolute paths they carry.
import { call, commands, type Invoker, type Sealed } from '../commands';
import { baseName, chain, cleanPath, isAbsolute, isInside, joinPath, NAME_MAX, parentOf, relativeTo } from './files_paths';

export interface Places {
  contextFolder: string | null;
  home: string | null;
}

export type PlaceKind = 'context' | 'home' | 'computer';

export const PLACE_LABELS: Record<PlaceKind, string> = { context: 'Context folder', home: 'Home', computer: 'Computer' };

// The place a folder belongs to: the tree's root and the first crumb.
export function placeOf(folder: string, places: Places): { kind: PlaceKind; root: string; label: string } {
  if (places.contextFolder && isInside(folder, places.contextFolder))
    return { kind: 'context', root: places.contextFolder, label: PLACE_LABELS.context };
  if (places.home && isInside(folder, places.home)) return { kind: 'home', root: places.home, label: PLACE_LABELS.home };
  return { kind: 'computer', root: '/', label: PLACE_LABELS.computer };
}

// "Context folder › Plans › 2027" for an absolute path.
export function trailOf(path: string, places: Places): string {
  const place = placeOf(path, places);
  return chain(path, place.root)
    .map((p, i) => (i === 0 ? place.label : baseName(p)))
    .join(' › ');
}

// A context's folder and the home folder as the core tells them, asked
// once per context; a refusal is asked again next time.
const asked = new Map<string, Promise<Places | null>>();
const answered = new Map<string, Places>();
export function contextPlaces(bridge: Invoker | Sealed, contextId: string): Promise<Places | null> {
  let known = asked.get(contextId);
  if (!known) {
    const absolute = (v: unknown) => (typeof v === 'string' && isAbsolute(v) ? cleanPath(v) : null);
    known = call(bridge, commands.contextFolder(contextId)).then(
      (answer) => {
        const reply = answer as { path?: unknown; home?: unknown } | null;
        const places = { contextFolder: absolute(reply?.path), home: absolute(reply?.home) };
        answered.set(contextId, places);
        return places;
      },
      () => {
        asked.delete(contextId);
        return null;
      },
    );
    asked.set(contextId, known);
  }
  return known;
}

// The places of a context already answered, or null: a card drawn once they
// are known shows them in its first render instead of waiting for a promise
// and drawing again (a canvas draws its file cards by the hundred).
export function knownPlaces(contextId: string): Places | null {
  return answered.get(contextId) ?? null;
}

// A context's id as the core writes it in its folders' names.
const CONTEXT_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// Where a file is, as a person knows it: "Launch plan › Press kit ›
// Launch brief.pdf" in a context's folder (named by the context's title),
// "Home › Documents › a.pdf" in the home folder. The folder that holds the
// contexts' folders lies under the application's data folder: neither it nor
// a context's id is ever shown; where a path cannot be placed without them,
// the file's name alone is.
export function placeText(path: string, places: Places, titleOf: (contextId: string) => string | null): string {
  const clean = cleanPath(path);
  const trail = (root: string, label: string) => [label, ...chain(clean, root).slice(1).map(baseName)].join(' › ');
  const own = places.contextFolder;
  if (own && isInside(clean, own)) return trail(own, titleOf(baseName(own)) ?? PLACE_LABELS.context);
  const contexts = own && CONTEXT_ID.test(baseName(own)) ? parentOf(own) : null;
  if (contexts && contexts !== '/' && isInside(clean, contexts) && clean !== contexts) {
    const id = relativeTo(clean, contexts).split('/')[0];
    return CONTEXT_ID.test(id) ? trail(joinPath(contexts, id), titleOf(id) ?? 'Another context\u2019s folder') : baseName(clean);
  }
  const name = baseName(clean);
  if (clean.split('/').some((part) => CONTEXT_ID.test(part))) return name;
  if (places.home && isInside(clean, places.home)) return trail(places.home, PLACE_LABELS.home);
  return places.home || own ? trail('/', PLACE_LABELS.computer) : name;
}

const utf8 = new TextEncoder();
const byteLength = (text: string) => utf8.encode(text).length;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

// Why a name cannot be a folder's (or an item's) name here, or null.
export function nameProblem(name: string): string | null {
  if (name.trim() === '') return 'Give the folder a name.';
  if (name.includes('/')) return 'A name cannot contain “/”.';
  if (name.includes('\u0000')) return 'A name cannot contain the NUL character.';
  if (name === '.' || name === '..') return '“' + name + '” cannot be a name.';
  if (name.startsWith('.'))
    return 'A name that starts with “.” makes a hidden item, which the file browser does not show. Choose another name.';
  if (LONE_SURROGATE.test(name)) return 'The name has a broken character in it.';
  const bytes = byteLength(name);
  if (bytes > NAME_MAX) return 'The name is too long: a name takes at most ' + NAME_MAX + ' bytes, and this one takes ' + bytes + '.';
  return null;
}

// The n-th copy's name (n from 1): "notes copy.txt", "notes copy 2.txt"; a
// folder or a name without an extension keeps its whole name in front. The
// name in front is cut to keep the whole within NAME_MAX bytes.
export function copyName(name: string, n: number, folder: boolean): string {
  const dot = folder ? -1 : name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  const tail = ' copy' + (n > 1 ? ' ' + n : '') + ext;
  let front = Array.from(stem);
  const room = NAME_MAX - byteLength(tail);
  while (front.length > 0 && byteLength(front.join('')) > room) front = front.slice(0, -1);
  return front.join('') + tail;
}

// How many names a copy tries before it gives up.
export const COPY_NAME_TRIES = 100;

// The first copy name that is free in `folder`, asked of the core one name
// at a time.
export async function freeName(bridge: Invoker | Sealed, folder: string, name: string, isFolder: boolean): Promise<string> {
  for (let n = 1; n <= COPY_NAME_TRIES; n += 1) {
    const candidate = copyName(name, n, isFolder);
    if (!(await call(bridge, commands.pathExists(folder === '/' ? '/' + candidate : folder + '/' + candidate)))) return candidate;
  }
  throw new Error(
    'There are already ' + COPY_NAME_TRIES + ' copies of “' + name + '” in this folder. Rename some of them, then copy again.',
  );
}

const QUOTED = /"((?:[^"\\]|\\.)*)"/g;
const unquote = (text: string) => text.replace(/\\(.)/g, '$1');

// A path the core named, as a person reads it.
function shownPath(path: string, places: Places): string {
  return isAbsolute(path) ? trailOf(path, places) : path;
}
function folderOfPath(path: string, places: Places): string {
  const up = isAbsolute(path) ? parentOf(path) : null;
  return up === null ? 'this folder' : trailOf(up, places);
}

const sentence = (text: string) => (text === '' ? text : text[0].toUpperCase() + text.slice(1)).replace(/\s*\(os error \d+\)/g, '');

// The core's refusal of a copy, move or new folder in plain words: the
// refusals a person meets get a sentence of their own, the rest keep the
// core's words with each absolute path shown as its place and folders.
export function fileProblem(raw: string, places: Places): string {
  const text = raw.trim();
  let m = /^copy destination already exists: "((?:[^"\\]|\\.)*)"$/.exec(text);
  if (m) {
    const path = unquote(m[1]);
    return 'There is already an item named “' + baseName(path) + '” in ' + folderOfPath(path, places) + '.';
  }
  m = /^destination "((?:[^"\\]|\\.)*)" (?:cannot be|resolves) inside source "((?:[^"\\]|\\.)*)"$/.exec(text);
  if (m) return '“' + baseName(unquote(m[2])) + '” cannot go into itself or into a folder inside it.';
  m = /^destination "((?:[^"\\]|\\.)*)" contains source "((?:[^"\\]|\\.)*)"$/.exec(text);
  if (m) return '“' + baseName(unquote(m[1])) + '” holds “' + baseName(unquote(m[2])) + '”, so it cannot be replaced by it.';
  m = /^source and destination paths are equal: "((?:[^"\\]|\\.)*)"$/.exec(text);
  if (m) return '“' + baseName(unquote(m[1])) + '” is already there.';
  m = /^forbidden path: (.*)$/s.exec(text);
  if (m) return 'The application may not reach ' + (isAbsolute(m[1]) ? trailOf(m[1], places) : '“' + m[1] + '”') + '.';
  m = /^failed to create folder (\/.*): File exists$/s.exec(text);
  if (m) return 'There is already an item named “' + baseName(m[1]) + '” in ' + folderOfPath(m[1], places) + '.';
  m = /^failed to create folder (\/.*?): (.*)$/s.exec(text);
  if (m) return 'The folder “' + baseName(m[1]) + '” could not be made: ' + sentence(m[2]) + '.';
  const paths = text
    .replace(QUOTED, (_all, p: string) => '“' + shownPath(unquote(p), places) + '”')
    .replace(/(^|[\s(])(\/[^\s:"“”]*)/g, (_all, lead: string, p: string) => lead + '“' + trailOf(p, places) + '”');
  return sentence(paths);
}
