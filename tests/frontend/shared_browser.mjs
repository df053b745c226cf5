// One driving Chromium for a whole test run, as the database servers are
// shared: drive.mjs then opens a browser context of its own in it instead of
// starting and closing a browser per test. Beside it one driver
// (drive.mjs serve) takes the scenarios' requests on a socket, so that a
// scenario need not start Node and load puppeteer.
//
//   node shared_browser.mjs start <record>   starts both, writes <record>
//   node shared_browser.mjs stop <record>    stops both, removes their folders
//
// The record is JSON: the browser's pid, its DevTools address on 127.0.0.1,
// its profile folder (beside the record) and the driver's pid and socket
// (in the folder <record>.driver, the owner's alone, with the driver's log),
// or no driver when it could not start (each scenario then starts its own).
import { fork, spawn } from 'node:child_process';
import { chmodSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { chromiumArgs, drivingChromium, headlessFor } from './chromium_args.mjs';

const [what, recordArg] = process.argv.slice(2);
if (!['start', 'stop'].includes(what) || !recordArg) {
  console.error('usage: node shared_browser.mjs start|stop <record>');
  process.exit(2);
}
const record = resolve(recordArg);
const profile = record + '.profile';
const driverDir = record + '.driver';
// A Unix socket's path holds at most 107 bytes.
const socketPath = driverDir + '/socket';

// The state and process group of `pid` from /proc, or null when it is gone.
function stateOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const [state, , group] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state, group: Number(group) };
  } catch {
    return null;
  }
}
// A process that has ended but is not yet reaped (its parent, init here,
// may take seconds) counts as gone.
const alive = (pid) => {
  const found = stateOf(pid);
  return found !== null && found.state !== 'Z';
};
// Whether a process of the group that `leader` started (the browser's
// helpers, which may still write in its profile) still runs.
const groupAlive = (leader) => readdirSync('/proc').some((name) => {
  if (!/^\d+$/.test(name)) return false;
  const found = stateOf(name);
  return found !== null && found.group === leader && found.state !== 'Z';
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function end(pid) {
  // Only a positive pid: kill(0) or a negative one would reach a group.
  if (!Number.isInteger(pid) || pid <= 1 || !alive(pid)) return;
  process.kill(pid, 'SIGTERM');
  for (let waited = 0; waited < 100 && alive(pid); waited++) await sleep(50);
  if (alive(pid)) process.kill(pid, 'SIGKILL');
  // Started detached, it leads its own group: its helpers end after it.
  for (let waited = 0; waited < 100 && groupAlive(pid); waited++) await sleep(50);
}

async function stop() {
  if (existsSync(record)) {
    let found = {};
    try {
      found = JSON.parse(readFileSync(record, 'utf8'));
    } catch {}
    // The driver first, so that no request reaches a browser that is going.
    await end(found?.driver?.pid);
    await end(found?.pid);
    rmSync(record, { force: true });
  }
  rmSync(driverDir, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
}

// The driver in the browser at `endpoint`, once it listens: {pid, socket},
// or null (said on stderr) when it cannot start.
async function startDriver(endpoint) {
  if (Buffer.byteLength(socketPath) > 107) {
    console.error('shared_browser.mjs: no driver, its socket path is too long: ' + socketPath);
    return null;
  }
  mkdirSync(driverDir, { mode: 0o700 });
  chmodSync(driverDir, 0o700);
  const log = openSync(driverDir + '/log', 'a');
  const child = fork(new URL('./drive.mjs', import.meta.url), ['serve', endpoint, socketPath],
    { detached: true, stdio: ['ignore', log, log, 'ipc'] });
  closeSync(log);
  const listening = await new Promise((done) => {
    const timer = setTimeout(() => done(false), 60000);
    child.on('message', (m) => { clearTimeout(timer); done(m === 'listening'); });
    child.on('error', () => { clearTimeout(timer); done(false); });
    child.on('exit', () => { clearTimeout(timer); done(false); });
  });
  child.removeAllListeners();
  if (child.connected) child.disconnect();
  child.unref();
  if (!listening) {
    await end(child.pid);
    console.error('shared_browser.mjs: no driver, it did not start: ' + readFileSync(driverDir + '/log', 'utf8').slice(-2000));
    return null;
  }
  return { pid: child.pid, socket: socketPath };
}

async function start() {
  // A browser left by a run cut short goes first.
  await stop();
  mkdirSync(dirname(record), { recursive: true });
  mkdirSync(profile, { recursive: true });
  const chromium = drivingChromium();
  // puppeteer's own defaults too, as drive.mjs's launch has them (hidden
  // scroll bars, no pop-up blocking, ...).
  const args = puppeteer.defaultArgs({ args: chromiumArgs(chromium), headless: headlessFor(chromium), userDataDir: profile });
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
  // Whole or not at all for a reader.
  const save = (found) => {
    writeFileSync(record + '.new', JSON.stringify(found));
    renameSync(record + '.new', record);
  };
  const browser = { pid: child.pid, endpoint, profile };
  // Recorded before the driver starts, so that a stop after a start cut
  // short ends the browser too (and with it the driver).
  save(browser);
  const driver = await startDriver(endpoint);
  save(driver ? { ...browser, driver } : browser);
}

try {
  await (what === 'start' ? start() : stop());
  process.exit(0);
} catch (error) {
  console.error('shared_browser.mjs: ' + (error?.message ?? error));
  if (what === 'start') await stop().catch(() => {});
  process.exit(1);
}
