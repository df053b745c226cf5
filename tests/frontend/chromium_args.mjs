// The driving Chromium and its flags, for drive.mjs's own browser and the one
// shared_browser.mjs starts for a whole test run.
import { basename } from 'node:path';

// Debian's headless shell unless BC_CHROMIUM names another: it draws no
// browser window around each page, where the full browser in its headless
// mode took over half as much CPU again over the same scenarios (36 to 43
// CPU seconds against 22 to 26 for eight of them, on two cores).
export const drivingChromium = () => process.env.BC_CHROMIUM || '/usr/lib/chromium/chromium-headless-shell';

// puppeteer's headless mode for `binary`: the shell's own, else the full
// browser's new one.
export const headlessFor = (binary) => (basename(binary) === 'chromium-headless-shell' ? 'shell' : true);

export function chromiumArgs(binary = drivingChromium()) {
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--password-store=basic', '--disable-dev-shm-usage',
    '--proxy-server=http://127.0.0.1:9', '--window-size=1280,900',
    // Pages in the background keep their timers and frames: two pages watch each other.
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
  ];
  if (headlessFor(binary) === true) {
    args.unshift('--headless=new');
    // The full browser's address-bar pop-ups are WebUI pages that every new
    // window loads and draws; no scenario opens them, and they took about
    // 40% of the driving browser's CPU (the engine turns them off too).
    args.push('--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup');
  }
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}
