// The front end's module rules, read from the sources' text: no import cycle
// among its modules, and no page that reaches the bridge itself (pages send
// through the typed calls of src/lib).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, posix, relative, sep } from 'node:path';

// A module's path relative to frontend/src, with '/' between folders.
export type Sources = Map<string, string>;

// Past these the tree is not the front end's source.
const MAX_FILES = 2000;
const MAX_FILE_BYTES = 1024 * 1024;

export function readSources(root: string): Sources {
  const sources: Sources = new Map();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir).sort()) {
      const full = join(dir, name);
      const info = statSync(full);
      if (info.isDirectory()) {
        if (name !== 'node_modules') walk(full);
      } else if (/\.tsx?$/.test(name) && !name.endsWith('.d.ts')) {
        if (sources.size >= MAX_FILES) throw new Error(root + ' holds more than ' + MAX_FILES + ' modules');
        if (info.size > MAX_FILE_BYTES) throw new Error(full + ' is larger than ' + MAX_FILE_BYTES + ' bytes');
        sources.set(relative(root, full).split(sep).join('/'), readFileSync(full, 'utf8'));
      }
    }
  };
  walk(root);
  return sources;
}

// The text with comments and the insides of string, template and regular
// expression literals blanked (quotes and line breaks kept), so that only code
// is matched; positions stay those of the text.
export function codeOnly(text: string): string {
  const out = text.split('');
  const blank = (from: number, to: number) => {
    for (let k = from; k < to; k++) if (out[k] !== '\n') out[k] = ' ';
  };
  let i = 0;
  let last = ''; // the last code character, to tell a regular expression from a division
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      const end = text.indexOf('\n', i);
      const stop = end < 0 ? text.length : end;
      blank(i, stop);
      i = stop;
    } else if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      blank(i, stop);
      i = stop;
    } else if (c === "'" || c === '"' || c === '`' || (c === '/' && (last === '' || '(,=:[!&|?{};+-*%~^'.includes(last)))) {
      let j = i + 1;
      let inClass = false;
      while (j < text.length) {
        const d = text[j];
        if (d === '\\') { j += 2; continue; }
        if (c === '/' && d === '[') inClass = true;
        else if (c === '/' && d === ']') inClass = false;
        else if (d === c && !inClass) break;
        else if (d === '\n' && c !== '`') break;
        j++;
      }
      blank(i + 1, Math.min(j, text.length));
      last = c;
      i = j + 1;
    } else {
      if (!/\s/.test(c)) last = c;
      i++;
    }
  }
  return out.join('');
}

// The literal whose opening quote is at `at`.
function literalAt(text: string, at: number): string {
  const end = text.indexOf(text[at], at + 1);
  return end < 0 ? '' : text.slice(at + 1, end);
}

// The relative specifiers a module imports: static imports and re-exports,
// type-only ones among them, and import() of a module loaded later.
export function importsOf(text: string): string[] {
  const code = codeOnly(text);
  const found: string[] = [];
  const bare = /^\s*import\s*(['"])/gm;
  const statement = /^\s*(?:import|export)\b[^;'"]*?\bfrom\s*(['"])/gm;
  const lazy = /\bimport\(\s*(['"])/g;
  for (const re of [bare, statement, lazy]) {
    for (const m of code.matchAll(re)) {
      const specifier = literalAt(text, m.index + m[0].length - 1);
      if (specifier.startsWith('.')) found.push(specifier);
    }
  }
  return found;
}

function resolve(sources: Sources, from: string, specifier: string): string | null {
  const base = posix.normalize(posix.join(posix.dirname(from), specifier));
  for (const candidate of [base, base + '.ts', base + '.tsx', base + '/index.ts', base + '/index.tsx']) {
    if (sources.has(candidate)) return candidate;
  }
  return null;
}

export function importGraph(sources: Sources): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [path, text] of sources) {
    const targets = importsOf(text).map((s) => resolve(sources, path, s)).filter((t): t is string => t !== null);
    graph.set(path, Array.from(new Set(targets)).sort());
  }
  return graph;
}

// Every strongly connected group of more than one module (or a module that
// imports itself), each with one cycle through it to name in a failure.
export function importCycles(sources: Sources): string[][] {
  const graph = importGraph(sources);
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  let next = 0;
  // Tarjan's walk, iterative so a long import chain cannot overflow the stack.
  for (const start of graph.keys()) {
    if (index.has(start)) continue;
    const work: { node: string; edge: number }[] = [{ node: start, edge: 0 }];
    index.set(start, next); low.set(start, next); next += 1; stack.push(start); onStack.add(start);
    while (work.length) {
      const top = work[work.length - 1];
      const edges = graph.get(top.node) ?? [];
      if (top.edge < edges.length) {
        const to = edges[top.edge++];
        if (!index.has(to)) {
          index.set(to, next); low.set(to, next); next += 1; stack.push(to); onStack.add(to);
          work.push({ node: to, edge: 0 });
        } else if (onStack.has(to)) {
          low.set(top.node, Math.min(low.get(top.node)!, index.get(to)!));
        }
        continue;
      }
      work.pop();
      if (work.length) {
        const parent = work[work.length - 1].node;
        low.set(parent, Math.min(low.get(parent)!, low.get(top.node)!));
      }
      if (low.get(top.node) === index.get(top.node)) {
        const group: string[] = [];
        let member: string;
        do {
          member = stack.pop()!;
          onStack.delete(member);
          group.push(member);
        } while (member !== top.node);
        if (group.length > 1 || edges.includes(top.node)) groups.push(cycleWithin(graph, new Set(group)));
      }
    }
  }
  return groups.sort((a, b) => a[0].localeCompare(b[0]));
}

// The shortest way from the group's first module back to itself.
function cycleWithin(graph: Map<string, string[]>, group: Set<string>): string[] {
  const first = Array.from(group).sort()[0];
  const came = new Map<string, string>();
  const queue = [first];
  while (queue.length) {
    const at = queue.shift()!;
    for (const to of graph.get(at) ?? []) {
      if (!group.has(to)) continue;
      if (to === first) {
        const path = [at];
        while (path[0] !== first) path.unshift(came.get(path[0])!);
        return [...path, first];
      }
      if (!came.has(to)) { came.set(to, at); queue.push(to); }
    }
  }
  return [first, first];
}

// The modules that make up the typed layer may reach the bridge itself.
const LAYER = /^(?:lib\/|bridge\.ts$|commands\.ts$|bridge_inject\.ts$)/;

// What a module outside the layer may not do: send or build a call itself,
// or reach the bridge object. Each with the line it is on.
const DIRECT: { what: string; re: RegExp }[] = [
  { what: 'sends a call itself', re: /\b(?:call|listen|listenMessenger)\(\s*bridge\b/g },
  { what: 'invokes the bridge', re: /\.invoke\(|__BRINDLECOURT__|\bpageBridge\(/g },
  { what: 'builds a call outside the typed tables', re: /\b(?:command\(\s*['"]|mutation\(\s*\{)/g },
];

export interface DirectCall {
  path: string;
  line: number;
  what: string;
}

export function directCalls(sources: Sources): DirectCall[] {
  const found: DirectCall[] = [];
  for (const [path, text] of sources) {
    if (LAYER.test(path)) continue;
    const code = codeOnly(text);
    for (const { what, re } of DIRECT) {
      for (const m of code.matchAll(re)) {
        found.push({ path, line: text.slice(0, m.index).split('\n').length, what });
      }
    }
  }
  return found.sort((a, b) => a.path.localeCompare(b.path) || a.line - b.line);
}
