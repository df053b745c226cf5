// Builds the front end with esbuild: into the served folder the main
// window's bundle (app.js) and style sheet (app.css), minified, beside the
// pages and the icon as they are; the bridge script that the core injects
// into every page to its own path. Or, with --tests, the unit tests as Node
// modules. Prints what it wrote and how long it took.
//
//   node build.mjs <served folder> <bridge script>
//   node build.mjs --tests <out folder> <test.ts>...
import { copyFileSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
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
  bundle: true, logLevel: 'warning', jsx: 'automatic', jsxImportSource: 'preact', absWorkingDir: here, legalComments: 'none',
};

if (args[0] === '--tests') {
  const [, out, ...tests] = args;
  await esbuild.build({
    ...common, absWorkingDir: process.cwd(), entryPoints: tests, outdir: out, outExtension: { '.js': '.mjs' }, platform: 'node', format: 'esm',
    target: 'node20', sourcemap: 'inline',
  });
  console.log(`front-end unit tests: ${tests.length} built in ${Math.round(performance.now() - started)} ms`);
  process.exit(0);
}

const [out, bridgeScript] = args;
if (!out || !bridgeScript) {
  console.error('build.mjs: usage: node build.mjs <served folder> <bridge script>');
  process.exit(1);
}
// Served as they are.
const STATIC = ['index.html', 'about.html', 'favicon.svg'];
mkdirSync(out, { recursive: true });
for (const name of STATIC) copyFileSync(join(here, name), join(out, name));
// The PDF viewer's worker, as pdf.js ships it; the viewer's bundle loads it
// from beside itself.
copyFileSync(join(here, 'node_modules/pdfjs-dist/build/pdf.worker.min.mjs'), join(out, 'pdf.worker.mjs'));
const browser = { ...common, minify: true, target: ['chrome120', 'firefox120', 'safari17'], charset: 'utf8' };
await Promise.all([
  esbuild.build({ ...browser, entryPoints: ['src/main.tsx'], outfile: join(out, 'app.js'), format: 'esm' }),
  // Large, so fetched by the preview page only when a PDF is shown.
  esbuild.build({ ...browser, entryPoints: ['src/lib/preview_pdf.ts'], outfile: join(out, 'preview_pdf.js'), format: 'esm' }),
  esbuild.build({ ...browser, entryPoints: ['src/bridge_inject.ts'], outfile: bridgeScript, format: 'iife' }),
  esbuild.build({ ...browser, entryPoints: ['app.css'], outfile: join(out, 'app.css') }),
]);
const ms = Math.round(performance.now() - started);
const outputs = [
  ['app.js', join(out, 'app.js')], ['bridge.js', bridgeScript], ['app.css', join(out, 'app.css')],
  ['preview_pdf.js', join(out, 'preview_pdf.js')], ['pdf.worker.mjs', join(out, 'pdf.worker.mjs')],
];
const sizes = outputs.map(([name, path]) => {
  const packed = brotliCompressSync(readFileSync(path)).length;
  return { name, bytes: statSync(path).size, packed };
});
const kb = (n) => (n / 1024).toFixed(1) + ' KB';
console.log('front end built in ' + ms + ' ms: ' + sizes.map((s) => `${s.name} ${kb(s.bytes)} minified (${kb(s.packed)} brotli)`).join(', '));
const bundle = sizes[0];
if (bundle.bytes > BUNDLE_LIMIT) {
  console.error(`build.mjs: app.js is ${kb(bundle.bytes)}, over the ${kb(BUNDLE_LIMIT)} limit`);
  process.exit(1);
}
