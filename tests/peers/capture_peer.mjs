// The analytics capture endpoint of the tests: the PostHog capture protocol's
// batch route on 127.0.0.1, plain HTTP or HTTPS. Prints its port first.
// Usage: node capture_peer.mjs [CERT KEY]
//        node capture_peer.mjs --send HOST KEY EVENTS_JSON
//   (--send captures the events through the reference client, posthog-node,
//    prints 1 once it has shut down, and exits; EVENTS_JSON is a file holding
//    [{"event","distinctId","properties"}].)
//
// Records every batch and every connection:
//   GET  /control/batches      [{"path","events":[{"event","distinct_id","properties","timestamp","uuid"}],
//                                "apiKey","raw"}]   (raw: the request body as sent, decompressed)
//   GET  /control/connections  {"count": connections that did not come for /control}
//   POST /control {"fault": {"kind": "status", "status": 500, "count": n}}  answer n batches so
//                 {"fault": {"kind": "reset", "count": n}}   close n batch connections at once
//                 {"fault": {"kind": "stall", "count": n}}   never answer n batches
//                 {"stop": ms}                               stop listening for ms, then listen again
//                 {"clear": true}                            forget batches and connections
// Bodies are bounded (4 MiB); a larger one gets 413.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import zlib from 'node:zlib';

const maxBody = 4 * 1024 * 1024;

if (process.argv[2] === '--send') {
  const [host, key, file] = process.argv.slice(3);
  const { PostHog } = await import('posthog-node');
  const client = new PostHog(key, { host, flushAt: 100, flushInterval: 50 });
  for (const e of JSON.parse(fs.readFileSync(file, 'utf8'))) {
    client.capture({ distinctId: e.distinctId, event: e.event, properties: e.properties });
  }
  await client.shutdown();
  // One line, as the peer starter reads it: the events are delivered.
  process.stdout.write('1\n');
  process.exit(0);
}

const [certPath, keyPath] = process.argv.slice(2);
const tls = certPath ? { cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) } : null;

let batches = [];
let connections = [];
let faults = [];
const stalled = [];

function answer(res, status, body) {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req, done) {
  const chunks = [];
  let size = 0;
  let over = false;
  req.on('data', (c) => {
    size += c.length;
    if (size > maxBody) over = true;
    else chunks.push(c);
  });
  req.on('end', () => done(over, Buffer.concat(chunks)));
}

function decode(req, buffer) {
  const encoding = (req.headers['content-encoding'] || '').toLowerCase();
  if (encoding === 'gzip') return zlib.gunzipSync(buffer).toString('utf8');
  if (encoding === 'deflate') return zlib.inflateSync(buffer).toString('utf8');
  return buffer.toString('utf8');
}

// The batch form of the protocol: {"api_key", "batch": [...]}; the
// reference client may also put the key in each event.
function parseBatch(text) {
  const body = JSON.parse(text);
  const list = Array.isArray(body.batch) ? body.batch : [body];
  return {
    apiKey: body.api_key ?? list[0]?.api_key ?? null,
    events: list.map((e) => ({
      event: e.event,
      distinct_id: e.distinct_id ?? e.properties?.distinct_id ?? null,
      properties: e.properties ?? {},
      timestamp: e.timestamp ?? null,
      uuid: e.uuid ?? null,
    })),
  };
}

function handler(req, res) {
  const record = connections.find((c) => c.remotePort === req.socket.remotePort);
  if (record && record.requests++ === 0 && req.url.startsWith('/control')) record.control = true;
  if (req.method === 'GET' && req.url === '/control/batches') return answer(res, 200, batches);
  if (req.method === 'GET' && req.url === '/control/connections') {
    return answer(res, 200, { count: connections.filter((c) => !c.control).length });
  }
  readBody(req, (over, buffer) => {
    if (over) return answer(res, 413, { error: 'body too large' });
    if (req.method === 'POST' && req.url === '/control') {
      const order = JSON.parse(buffer.toString('utf8'));
      if (order.fault) for (let i = 0; i < (order.fault.count ?? 1); i++) faults.push(order.fault);
      if (order.clear) {
        batches = [];
        connections = connections.filter((c) => c.remotePort === req.socket.remotePort);
      }
      answer(res, 204);
      if (order.stop) stopFor(order.stop);
      return;
    }
    const fault = faults.shift();
    if (fault?.kind === 'reset') return req.socket.destroy();
    if (fault?.kind === 'stall') return stalled.push(res);
    if (fault?.kind === 'status') return answer(res, fault.status, { status: 'fault' });
    let parsed;
    try {
      parsed = parseBatch(decode(req, buffer));
    } catch (e) {
      return answer(res, 400, { error: 'invalid batch' });
    }
    batches.push({ path: req.url, apiKey: parsed.apiKey, events: parsed.events, raw: decode(req, buffer) });
    answer(res, 200, { status: 1 });
  });
}

const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
// Every TCP connection counts, a TLS handshake that never finishes included.
server.on('connection', (socket) => {
  connections.push({ socket, remotePort: socket.remotePort, requests: 0, control: false });
});

let port = 0;
function stopFor(ms) {
  server.close();
  for (const c of connections) if (!c.control) c.socket.destroy();
  for (const r of stalled.splice(0)) r.socket?.destroy();
  setTimeout(() => server.listen(port, '127.0.0.1'), ms);
}

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`${port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
