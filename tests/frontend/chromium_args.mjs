// The driving Chromium's flags, for drive.mjs's own browser and the one
// shared_browser.mjs starts for a whole test run.
export function chromiumArgs() {
  const args = [
    '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--password-store=basic', '--disable-dev-shm-usage',
    '--proxy-server=http://127.0.0.1:9', '--window-size=1280,900',
    // Pages in the background keep their timers and frames: two pages watch each other.
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
    // The full browser's address-bar pop-ups are WebUI pages that every new
    // window loads and draws; no scenario opens them, and they took about
    // 40% of the driving browser's CPU (the engine turns them off too).
    '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}
