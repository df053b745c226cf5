// What the benchmarks' front-end scripts share: the settings and the
// verdict's guard, waiting, the application's commands over its bridge and
// Debian's Chromium through puppeteer-core (from the folder the settings name).
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(10);
  }
}

// The arguments <mode> <main window url> <settings.json>; after `ms` the
// script ends with a verdict that says it timed out.
export function benchArguments(ms) {
  const [mode, base, settingsFile] = process.argv.slice(2);
  const settings = JSON.parse(readFileSync(settingsFile, 'utf8'));
  const guard = setTimeout(() => {
    console.log(JSON.stringify({ error: 'timed out' }));
    process.exit(1);
  }, ms);
  return { mode, base, settings, guard };
}

// A command of the application through its bridge's HTTP road: its `ok`.
export function invoker(base) {
  return async (command, args) => {
    const reply = await fetch(base + 'invoke/' + command, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(args),
    });
    const body = await reply.json();
    if (!('ok' in body)) throw new Error(command + ': ' + JSON.stringify(body));
    return body.ok;
  };
}

// Headless Chromium on a profile of its own, which close() removes.
// networkEnabled: false leaves puppeteer's Network domain off on its pages,
// which otherwise copies every socket frame to the driver.
export async function launchChromium(settings, { networkEnabled = true } = {}) {
  const puppeteer = createRequire(join(settings.puppeteerFrom, 'package.json'))('puppeteer-core');
  const profile = mkdtempSync(join(tmpdir(), 'bc-bench-frontend-'));
  const args = [
    '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--password-store=basic', '--disable-dev-shm-usage',
    '--proxy-server=http://127.0.0.1:9', '--window-size=1280,900',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: process.env.BC_CHROMIUM || '/usr/bin/chromium', pipe: true, headless: true, userDataDir: profile, args,
    defaultViewport: { width: 1280, height: 900 },
    networkEnabled,
  });
  return {
    browser,
    close: async () => {
      await browser.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
