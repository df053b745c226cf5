// Builds the front end with esbuild: into the served folder the main
// window's bundle (app.js), the screens it fetches on first use and the code
// they share (chunk-<hash>.js), and the style sheet (app.css), minified,
// beside the pages and the icon as they are; the bridge script that the core
// injects into every page to its own path; and the list of every served file,
// sorted, for the embedding. Or, with --tests, the unit tests as Node
// modules. Prints what it wrote and how long it took.
//
//   node build.mjs <served folder> <bridge script> <served file list>
//   node build.mjs --tests <out folder> <test.ts>...
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
// Past this the page loads slowly enough to notice on a small machine.
const BUNDLE_LIMIT = 256 * 1024;

let esbuild;
try {
  esbuild = await import('esbuild');
} catch {
  console.error('build.mjs: esbuild is not installed in frontend/node_modules; run scripts/setup');
  process.exit(1);
}

const args = process.argv.slice(2);
const started = performance.now();
const common = {
  bundle: true,
  logLevel: 'warning',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  absWorkingDir: here,
  legalComments: 'none',
};

if (args[0] === '--tests') {
  const [, out, ...tests] = args;
  await esbuild.build({
    ...common,
    absWorkingDir: process.cwd(),
    entryPoints: tests,
    outdir: out,
    outExtension: { '.js': '.mjs' },
    platform: 'node',
    format: 'esm',
    target: 'node20',
    sourcemap: 'inline',
  });
  console.log(`front-end unit tests: ${tests.length} built in ${Math.round(performance.now() - started)} ms`);
  process.exit(0);
}

const [out, bridgeScript, servedList] = args;
if (!out || !bridgeScript || !servedList) {
  console.error('build.mjs: usage: node build.mjs <served folder> <bridge script> <served file list>');
  process.exit(1);
}
// Served as they are.
const STATIC = ['index.html', 'about.html', 'favicon.svg'];
// A chunk of an earlier build must not be embedded beside this one's.
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
for (const name of STATIC) copyFileSync(join(here, name), join(out, name));
// The PDF viewer's worker, as pdf.js ships it; the viewer's bundle loads it
// from beside itself.
copyFileSync(join(here, 'node_modules/pdfjs-dist/build/pdf.worker.min.mjs'), join(out, 'pdf.worker.mjs'));
const browser = { ...common, minify: true, target: ['chrome120', 'firefox120', 'safari17'], charset: 'utf8' };
const [main] = await Promise.all([
  // A screen imported with import() becomes a file of its own, named after
  // its module; code shared between files goes into hashed chunks.
  esbuild.build({
    ...browser,
    entryPoints: [{ in: 'src/main.tsx', out: 'app' }],
    outdir: out,
    format: 'esm',
    splitting: true,
    entryNames: '[name]',
    chunkNames: '[name]-[hash]',
    metafile: true,
  }),
  // Large, so fetched by the preview page only when a PDF is shown.
  esbuild.build({ ...browser, entryPoints: ['src/lib/preview_pdf.ts'], outfile: join(out, 'preview_pdf.js'), format: 'esm' }),
  esbuild.build({ ...browser, entryPoints: ['src/bridge_inject.ts'], outfile: bridgeScript, format: 'iife' }),
  esbuild.build({ ...browser, entryPoints: ['app.css'], outfile: join(out, 'app.css') }),
]);
// The About page's facts: the engines this build was made with and the
// licences of what the application ships. Debian's packages as dpkg knows
// them; the front end's packages are those esbuild put into the bundles.
const LICENCE_LIMIT = 64 * 1024;
const readBounded = (path) => {
  try {
    if (statSync(path).size > LICENCE_LIMIT) return null;
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};
const debVersion = (pkg) => {
  try {
    return (
      execFileSync('dpkg-query', ['-W', '-f=${Version}', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim() || null
    );
  } catch {
    return null;
  }
};
const ENGINES = [
  ['Chromium (web apps)', 'chromium-headless-shell'],
  ['Chromium (the application window)', 'chromium'],
  ['PostgreSQL', 'postgresql-15'],
  ['rclone (cloud file sync)', 'rclone'],
];
// Built into the executable (header-only or static) or shipped beside it.
const NATIVE = [
  ['rclone', 'rclone', 'MIT'],
  ['nlohmann/json', 'nlohmann-json3-dev', 'MIT'],
  ['mimalloc', 'libmimalloc-dev', 'MIT'],
  ['{fmt}', 'libfmt-dev', 'MIT'],
  ['spdlog', 'libspdlog-dev', 'MIT'],
  ['Boost', 'libboost1.81-dev', 'BSL-1.0'],
];
const bundledPackages = new Map();
for (const input of Object.keys(main.metafile.inputs)) {
  const m = /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input);
  if (m) bundledPackages.set(m[1], join(here, 'node_modules', m[1]));
}
bundledPackages.set('pdfjs-dist', join(here, 'node_modules', 'pdfjs-dist'));
const licenceText = (folder) => {
  for (const name of ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'LICENCE', 'license']) {
    const text = readBounded(join(folder, name));
    if (text !== null) return text;
  }
  return null;
};
const about = {
  engines: ENGINES.map(([name, pkg]) => ({ name, package: pkg, version: debVersion(pkg) })),
  licences: [
    ...[...bundledPackages]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([name, folder]) => {
        const meta = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'));
        return { name, version: meta.version ?? null, licence: meta.license ?? null, text: licenceText(folder) };
      }),
    ...NATIVE.map(([name, pkg, licence]) => ({
      name,
      version: debVersion(pkg),
      licence,
      text: readBounded(`/usr/share/doc/${pkg}/copyright`),
      where: `/usr/share/doc/${pkg}/copyright`,
    })),
  ],
};
writeFileSync(join(out, 'licences.json'), JSON.stringify(about));
const ms = Math.round(performance.now() - started);
// Relative to the served folder, with forward slashes whatever the platform.
const servedName = (path) => relative(out, join(here, path)).split('\\').join('/');
const split = Object.keys(main.metafile.outputs)
  .map(servedName)
  .filter((name) => name !== 'app.js')
  .sort();
const outputs = [
  ['app.js', join(out, 'app.js')],
  ['bridge.js', bridgeScript],
  ['app.css', join(out, 'app.css')],
  ['preview_pdf.js', join(out, 'preview_pdf.js')],
  ['pdf.worker.mjs', join(out, 'pdf.worker.mjs')],
  ...split.map((name) => [name, join(out, name)]),
];
const served = [...STATIC, 'app.js', 'app.css', 'licences.json', 'preview_pdf.js', 'pdf.worker.mjs', ...split].sort();
writeFileSync(servedList, served.join('\n') + '\n');
const sizes = outputs.map(([name, path]) => {
  const packed = brotliCompressSync(readFileSync(path)).length;
  return { name, bytes: statSync(path).size, packed };
});
const kb = (n) => (n / 1024).toFixed(1) + ' KB';
console.log(
  'front end built in ' + ms + ' ms: ' + sizes.map((s) => `${s.name} ${kb(s.bytes)} minified (${kb(s.packed)} brotli)`).join(', '),
);
// What the first screen fetches before it draws: app.js and the chunks it
// imports, and theirs.
const firstScreen = new Set(['app.js']);
for (const name of firstScreen) {
  const meta = main.metafile.outputs[relative(here, join(out, name))];
  for (const i of meta.imports) if (i.kind === 'import-statement') firstScreen.add(servedName(i.path));
}
// The page asks for those chunks beside app.js, not only once app.js is read.
const preloads = [...firstScreen]
  .filter((name) => name !== 'app.js')
  .sort()
  .map((name) => `<link rel="modulepreload" href="${name}">`)
  .join('\n  ');
const page = readFileSync(join(out, 'index.html'), 'utf8');
if (!page.includes('<script type="module" src="app.js"></script>')) {
  console.error('build.mjs: index.html no longer loads app.js as a module');
  process.exit(1);
}
writeFileSync(
  join(out, 'index.html'),
  page.replace(
    '<script type="module" src="app.js"></script>',
    (preloads ? preloads + '\n  ' : '') + '<script type="module" src="app.js"></script>',
  ),
);
const firstBytes = sizes.filter((s) => firstScreen.has(s.name)).reduce((sum, s) => sum + s.bytes, 0);
console.log(`the first screen fetches ${kb(firstBytes)} minified: ${[...firstScreen].join(', ')}`);
if (firstBytes > BUNDLE_LIMIT) {
  console.error(`build.mjs: app.js with the chunks it imports is ${kb(firstBytes)}, over the ${kb(BUNDLE_LIMIT)} limit`);
  process.exit(1);
}
