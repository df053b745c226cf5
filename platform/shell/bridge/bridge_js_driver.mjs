// Runs frontend/bridge.js as a page would: fetches the page from the bridge
// by its printed address (keeping the session cookie the exchange gives, as a
// browser does, and following the move to the address without the token),
// runs the script injected into its <head> with the page's location, and
// drives window.__BRINDLECOURT__ against the test's host. The page's socket
// carries the cookie and the page's origin, as a browser's does. Prints one
// JSON line with what it saw.
//
//   node [--experimental-websocket] bridge_js_driver.mjs <page url>
//
// The page's WebSocket is Node's own where it has one (22 and later, or 20
// with the flag); otherwise the `ws` package, as Debian's node-ws installs it
// for Debian's Node 18.
import { createRequire } from 'node:module';
import vm from 'node:vm';

// The WebSocket class, and whether it is the `ws` package's (which takes
// headers as a third argument).
function findWebSocket() {
  if (typeof WebSocket !== 'undefined') return { Base: WebSocket, isWs: false };
  const require = createRequire(import.meta.url);
  for (const name of ['ws', '/usr/share/nodejs/ws', '/usr/lib/nodejs/ws']) {
    try {
      return { Base: require(name).WebSocket, isWs: true };
    } catch {
      // not there: try the next place
    }
  }
  return undefined;
}

const pageUrl = process.argv[2];
const found = findWebSocket();
if (found === undefined) {
  console.log(JSON.stringify({ error: 'this Node has no WebSocket and the ws package is not installed (node-ws)' }));
  process.exit(1);
}
const guard = setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(1);
}, 20000);

let location = new URL(pageUrl);
let cookie = null;
let response = await fetch(location, { redirect: 'manual' });
if (response.status === 302) {
  cookie = (response.headers.get('set-cookie') || '').split(';')[0];
  location = new URL(response.headers.get('location'), location);
  response = await fetch(location, { redirect: 'manual', headers: { Cookie: cookie } });
}
const html = await response.text();
const script = /<head><script>([\s\S]*?)<\/script>/.exec(html);
if (!script) {
  console.log(JSON.stringify({ error: 'no injected script', status: response.status, html }));
  process.exit(1);
}

const headers = { Origin: location.origin, ...(cookie ? { Cookie: cookie } : {}) };
const PageWebSocket = class extends found.Base {
  constructor(url) {
    if (found.isWs) super(url, [], { headers });
    else super(url, { headers });
  }
};
const page = { location, WebSocket: PageWebSocket, console, setTimeout, clearTimeout };
page.window = page;
vm.createContext(page);
vm.runInContext(script[1], page);
const api = page.__BRINDLECOURT__;

const out = { page: location.pathname, init: page.__INIT__ };
// The page hears every open and close of its socket.
const transitions = [];
const stopWatching = api.connection((open) => transitions.push(open));
out.echo = await api.invoke('echo', { x: 1 });
try {
  await api.invoke('fail');
  out.fail = 'resolved';
} catch (error) {
  out.fail = error;
}

const event = new Promise((resolve) => {
  const stop = api.listen('ping', (e) => { stop(); resolve(e); });
});
await api.invoke('emit', { event: 'ping', payload: { n: 7 } });
out.event = await event;

// Events come before the reply of the command that pushed them.
let ticks = 0;
const stopTicks = api.listen('tick', () => { ticks += 1; });
await api.invoke('emit', { event: 'tick', payload: 1 });
stopTicks();
await api.invoke('emit', { event: 'tick', payload: 2 });
out.unlistened = ticks;

// The socket is sent only what the page listens to: "kept" while it has a
// callback, "tick" no longer, "never" not at all.
const stopKept = api.listen('kept', () => {});
const reached = [];
for (const name of ['kept', 'tick', 'never']) reached.push(await api.invoke('emit_counted', { event: name }));
out.reached = reached;

// The host closes this web view's sockets and never answers: the invoke is
// rejected, and the next one goes over a new socket.
try {
  await api.invoke('drop_socket');
  out.drop = 'resolved';
} catch (error) {
  out.drop = error.message;
}
out.after = await api.invoke('echo', { y: 2 });
// A new socket is told the page's whole set before anything else.
out.reachedAfterReconnect = [await api.invoke('emit_counted', { event: 'kept' }),
  await api.invoke('emit_counted', { event: 'tick' })];
stopKept();
out.connected = api.connected();
stopWatching();
out.transitions = transitions;
out.listeners = api.listenerCount();

try {
  await api.invoke('');
} catch (error) {
  out.empty = error.message;
}

clearTimeout(guard);
console.log(JSON.stringify(out));
process.exit(0);
