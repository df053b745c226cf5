// The front end's module rules: the reader of imports and calls on planted
// trees, then the real tree (BC_FRONTEND_SOURCE_DIR, set by the test run).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { directCalls, importCycles, readSources, type Sources } from './import_rules';

// Pages that still send calls themselves; each leaves this list once it
// sends through src/lib.
// files_names takes the bridge it calls as an argument, so its unit test
// can hand it a fake one.
const STILL_DIRECT = ['pages/files_names.ts'];

const tree = (files: Record<string, string>): Sources => new Map(Object.entries(files));

test('import cycles are found through every kind of import, and a tree without one has none', () => {
  const cases: { name: string; files: Record<string, string>; cycles: string[][] }[] = [
    {
      name: 'no cycle: pages import down into lib',
      files: {
        'pages/a.tsx': "import { x } from '../lib/x';\nimport { b } from './b';",
        'pages/b.tsx': "import { x } from '../lib/x';",
        'lib/x.ts': "import { signal } from '@preact/signals';\nexport const x = 1;",
      },
      cycles: [],
    },
    {
      name: 'a circle of pages, through a re-export, a multi-line import and an index',
      files: {
        'pages/canvas.tsx': "import {\n  useNewTabs,\n} from './new_tabs';",
        'pages/new_tabs.ts': "export { notice } from './notices';",
        'pages/notices/index.tsx': "import { activate } from '../contexts';",
        'pages/contexts.tsx': "import { Canvas } from './canvas';",
      },
      cycles: [['pages/canvas.tsx', 'pages/new_tabs.ts', 'pages/notices/index.tsx', 'pages/contexts.tsx', 'pages/canvas.tsx']],
    },
    {
      name: 'a type-only import and a lazy import() close cycles too',
      files: {
        'a.ts': "import type { B } from './b';",
        'b.ts': "import { a } from './a';",
        'c.tsx': "const d = () => import('./d');",
        'd.tsx': "import { c } from './c';",
      },
      cycles: [['a.ts', 'b.ts', 'a.ts'], ['c.tsx', 'd.tsx', 'c.tsx']],
    },
    {
      name: 'a module that imports itself',
      files: { 'lib/self.ts': "import { me } from './self';" },
      cycles: [['lib/self.ts', 'lib/self.ts']],
    },
    {
      name: 'imports in comments and strings of text are not imports',
      files: {
        'a.ts': "// import { b } from './b';\nconst s = \"see import('./b')\";\nimport { c } from './c';",
        'b.ts': "import { a } from './a';",
        'c.ts': 'export const c = 1;',
      },
      cycles: [],
    },
  ];
  for (const c of cases) assert.deepEqual(importCycles(tree(c.files)), c.cycles, c.name);
});

test('a direct bridge call is named with its line outside src/lib, and the typed calls pass', () => {
  const cases: { name: string; text: string; lines: number[]; path?: string }[] = [
    { name: 'a typed call of lib', text: "core.openTab(id);\ndb.appRemove(id);\nsendCall(c);\nonEvent('nav-state-event', cb);", lines: [] },
    { name: 'a call sent over the bridge', text: "const a = 1;\ncall(bridge, commands.openTab(id));", lines: [2] },
    { name: 'an event heard over the bridge', text: "listen(\n  bridge, 'nav-state-event', cb);", lines: [1] },
    { name: 'the bridge invoked by name', text: "x.invoke('open_browser_tab', {});\nwindow.__BRINDLECOURT__;", lines: [1, 2] },
    { name: 'a call built in the page', text: "core;\nsendCall(command('is_mute', { id }));\nsendCall(mutation({ name: 'canvasApp.update', args }));", lines: [2, 3] },
    { name: 'lib may send over the bridge', path: 'lib/tabs.ts', text: 'call(bridge, commands.openTab(id));', lines: [] },
    { name: 'so may the bridge itself', path: 'commands.ts', text: "call(bridge, command('x', {}));", lines: [] },
  ];
  for (const c of cases) {
    const path = c.path ?? 'pages/page.tsx';
    assert.deepEqual(directCalls(tree({ [path]: c.text })).map((d) => d.line), c.lines, c.name);
  }
});

test('the reader walks a folder of modules, leaving out declarations and installed packages', () => {
  const root = mkdtempSync(join(tmpdir(), 'bc-import-rules-'));
  try {
    mkdirSync(join(root, 'pages'));
    mkdirSync(join(root, 'node_modules/pkg'), { recursive: true });
    writeFileSync(join(root, 'pages/a.tsx'), "import { b } from '../b';");
    writeFileSync(join(root, 'b.ts'), "import { a } from './pages/a';");
    writeFileSync(join(root, 'types.d.ts'), "import { a } from './pages/a';");
    writeFileSync(join(root, 'node_modules/pkg/index.ts'), "call(bridge, x);");
    const sources = readSources(root);
    assert.deepEqual(Array.from(sources.keys()), ['b.ts', 'pages/a.tsx']);
    assert.deepEqual(importCycles(sources), [['b.ts', 'pages/a.tsx', 'b.ts']]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('the front end has no import cycle, and only the listed pages send calls themselves', () => {
  const dir = process.env.BC_FRONTEND_SOURCE_DIR;
  assert.ok(dir, 'BC_FRONTEND_SOURCE_DIR names the front end\'s src folder');
  const sources = readSources(dir);
  assert.ok(sources.size > 50 && sources.has('pages/contexts.tsx') && sources.has('commands.ts'), dir + ' is the front end\'s src folder');
  assert.deepEqual(importCycles(sources), [], 'import cycles among ' + dir);
  const direct = directCalls(sources);
  const outside = direct.filter((d) => !STILL_DIRECT.includes(d.path)).map((d) => d.path + ':' + d.line + ' ' + d.what);
  assert.deepEqual(outside, [], 'modules that reach the bridge themselves instead of through src/lib');
  const left = new Set(direct.map((d) => d.path));
  assert.deepEqual(STILL_DIRECT.filter((p) => !left.has(p)), [], 'listed pages that no longer send calls themselves leave the list');
});
