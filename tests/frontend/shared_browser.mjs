// One driving Chromium for a whole test run, as the database servers are
// shared: drive.mjs then opens a browser context of its own in it instead of
// starting and closing a browser per test.
//
//   node shared_browser.mjs start <record>   starts it, writes <record>
//   node shared_browser.mjs stop <record>    stops it, removes its profile
//
// The record is JSON: the browser's pid, its DevTools address on 127.0.0.1
// and its profile folder (beside the record).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { chromiumArgs } from './chromium_args.mjs';

const [what, recordArg] = process.argv.slice(2);
if (!['start', 'stop'].includes(what) || !recordArg) {
  console.error('usage: node shared_browser.mjs start|stop <record>');
  process.exit(2);
}
const record = resolve(recordArg);
const profile = record + '.profile';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function stop() {
  if (existsSync(record)) {
    let pid = 0;
    try {
      pid = JSON.parse(readFileSync(record, 'utf8')).pid;
    } catch {}
    // Only a positive pid: kill(0) or a negative one would reach a group.
    if (Number.isInteger(pid) && pid > 1 && alive(pid)) {
      process.kill(pid, 'SIGTERM');
      for (let waited = 0; waited < 100 && alive(pid); waited++) await sleep(50);
      if (alive(pid)) process.kill(pid, 'SIGKILL');
    }
    rmSync(record, { force: true });
  }
  rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
}

async function start() {
  // A browser left by a run cut short goes first.
  await stop();
  mkdirSync(dirname(record), { recursive: true });
  mkdirSync(profile, { recursive: true });
  const chromium = process.env.BC_CHROMIUM || '/usr/bin/chromium';
  // puppeteer's own defaults too, as drive.mjs's launch has them (hidden
  // scroll bars, no pop-up blocking, ...).
  const args = puppeteer.defaultArgs({ args: chromiumArgs(), headless: true, userDataDir: profile });
  const child = spawn(chromium, [...args, '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0'],
    { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  // Chromium names its DevTools address on stderr once it listens.
  const endpoint = await new Promise((done, fail) => {
    let seen = '';
    const timer = setTimeout(() => fail(new Error('Chromium named no DevTools address within 60 s')), 60000);
    child.on('error', (e) => { clearTimeout(timer); fail(e); });
    child.on('exit', (code) => { clearTimeout(timer); fail(new Error('Chromium ended at its start (' + code + '): ' + seen.slice(-2000))); });
    child.stderr.on('data', (chunk) => {
      seen = (seen + chunk).slice(-65536);
      const found = /DevTools listening on (ws:\/\/127\.0\.0\.1:\d+\/devtools\/browser\/[A-Za-z0-9-]+)/.exec(seen);
      if (found) { clearTimeout(timer); done(found[1]); }
    });
  });
  child.stderr.destroy();
  child.removeAllListeners('exit');
  child.unref();
  const written = record + '.new';
  writeFileSync(written, JSON.stringify({ pid: child.pid, endpoint, profile }));
  renameSync(written, record);
}

try {
  await (what === 'start' ? start() : stop());
  process.exit(0);
} catch (error) {
  console.error('shared_browser.mjs: ' + (error?.message ?? error));
  if (what === 'start') await stop().catch(() => {});
  process.exit(1);
}
