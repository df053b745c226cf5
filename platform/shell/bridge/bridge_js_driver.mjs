// Runs frontend/bridge.js as a page would: fetches the page from the bridge,
// runs the script injected into its <head> with the page's location, and
// drives window.__BRINDLECOURT__ against the test's host. Prints one JSON
// line with what it saw.
//
//   node [--experimental-websocket] bridge_js_driver.mjs <page url>
//
// The page's WebSocket is Node's own where it has one (22 and later, or 20
// with the flag); otherwise the `ws` package, as Debian's node-ws installs it
// for Debian's Node 18.
import { createRequire } from 'node:module';
import vm from 'node:vm';

function findWebSocket() {
  if (typeof WebSocket !== 'undefined') return WebSocket;
  const require = createRequire(import.meta.url);
  for (const name of ['ws', '/usr/share/nodejs/ws', '/usr/lib/nodejs/ws']) {
    try {
      return require(name).WebSocket;
    } catch {
      // not there: try the next place
    }
  }
  return undefined;
}

const pageUrl = process.argv[2];
const PageWebSocket = findWebSocket();
if (PageWebSocket === undefined) {
  console.log(JSON.stringify({ error: 'this Node has no WebSocket and the ws package is not installed (node-ws)' }));
  process.exit(1);
}
const guard = setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(1);
}, 20000);

const html = await (await fetch(pageUrl)).text();
const script = /<head><script>([\s\S]*?)<\/script>/.exec(html);
if (!script) {
  console.log(JSON.stringify({ error: 'no injected script', html }));
  process.exit(1);
}

const page = { location: new URL(pageUrl), WebSocket: PageWebSocket, console, setTimeout, clearTimeout };
page.window = page;
vm.createContext(page);
vm.runInContext(script[1], page);
const api = page.__BRINDLECOURT__;

const out = { init: page.__INIT__ };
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
