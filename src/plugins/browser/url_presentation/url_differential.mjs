// Reads URLs the way Debian's Chromium does, for the differential test of our
// URL reading: `new URL()` in a page of Chromium headless, over a pipe.
//
//   node url_differential.mjs <cases.json> <puppeteer-core folder>
//
// cases.json: [{"url": text, "origin": our display origin or null}, ...].
// Prints one JSON line: per case {"ok": Chromium accepted it as http or
// https, "host", "tail": path, query and fragment as in the href,
// "ourHost": the host of our origin as Chromium reads it}.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [casesPath, puppeteerDir] = process.argv.slice(2);
const require = createRequire(join(puppeteerDir, 'noop.js'));
const puppeteer = require('puppeteer-core');
const cases = JSON.parse(readFileSync(casesPath, 'utf8'));
const profile = mkdtempSync(join(tmpdir(), 'bc-url-'));
const guard = setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(1);
}, 60000);

const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--proxy-server=http://127.0.0.1:9'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: process.env.BC_CHROMIUM || '/usr/bin/chromium-headless-shell',
  pipe: true, headless: true, userDataDir: profile, args,
});
try {
  const page = await browser.newPage();
  const results = await page.evaluate((list) => list.map(({ url, origin }) => {
    const out = { ok: false, host: null, tail: null, ourHost: null };
    try {
      const u = new URL(url);
      if (u.protocol === 'http:' || u.protocol === 'https:') {
        u.username = '';
        u.password = '';
        out.ok = true;
        out.host = u.host;
        out.tail = u.href.slice(u.origin.length);
      }
    } catch {
      // refused: ok stays false
    }
    if (origin !== null) {
      try {
        out.ourHost = new URL(origin).host;
      } catch {
        out.ourHost = '(unreadable)';
      }
    }
    return out;
  }), cases);
  console.log(JSON.stringify(results));
} finally {
  clearTimeout(guard);
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
