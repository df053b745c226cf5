// The release endpoint of the updater's tests: HTTPS on 127.0.0.1, serving
// manifests and artefacts from a folder. Prints its port first.
// Usage: node update_peer.mjs CERT KEY FOLDER
//
//   GET  /<name>                the file FOLDER/<name> (404 when missing)
//   GET  /control/requests      [{"path", "accept", "userAgent"}] of every served request
//   POST /control {"fault": F}  the next request (or F.count requests) answered by F:
//     {"kind": "status", "status": 500}       that status, empty body (204 too)
//     {"kind": "redirect"}                    301 to the same path
//     {"kind": "delay", "ms": n}              the answer after n ms
//     {"kind": "stall"}                       the head, then nothing
//     {"kind": "cut", "after": n}             n bytes of the body, then the connection dropped
//     {"kind": "length", "value": "text"}     Content-Length as given ("" for none)
//     {"kind": "hold", "after": n}            n bytes of the body, the rest once released
//   POST /control {"release": true}           the bodies held back go on
// Faults queue in order; control bodies are at most 64 KiB.
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const [certPath, keyPath, folder] = process.argv.slice(2);
const faults = [];
const requests = [];
const held = [];
const holding = [];

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function takeFault() {
  if (faults.length === 0) return null;
  const fault = faults[0];
  fault.count = (fault.count ?? 1) - 1;
  if (fault.count <= 0) faults.shift();
  return fault;
}

function serve(req, res, fault) {
  const name = path.basename(decodeURIComponent(req.url.split('?')[0]));
  const file = path.join(folder, name);
  if (fault?.kind === 'status') {
    res.writeHead(fault.status, { 'Content-Length': 0 });
    res.end();
    return;
  }
  if (fault?.kind === 'redirect') {
    res.writeHead(301, { Location: req.url, 'Content-Length': 0 });
    res.end();
    return;
  }
  if (!fs.existsSync(file) || !fs.statSync(file).isFile()) {
    json(res, 404, { error: 'not found' });
    return;
  }
  const body = fs.readFileSync(file);
  const headers = { 'Content-Type': name.endsWith('.json') ? 'application/json' : 'application/octet-stream' };
  if (fault?.kind === 'length') {
    if (fault.value !== '') headers['Content-Length'] = fault.value;
  } else {
    headers['Content-Length'] = body.length;
  }
  res.writeHead(200, headers);
  if (fault?.kind === 'stall') {
    res.flushHeaders();
    held.push(res);
    return;
  }
  if (fault?.kind === 'hold') {
    res.write(body.subarray(0, fault.after));
    holding.push(() => res.end(body.subarray(fault.after)));
    return;
  }
  if (fault?.kind === 'cut') {
    res.write(body.subarray(0, fault.after), () => res.socket.destroy());
    return;
  }
  res.end(body);
}

const server = https.createServer({ cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) }, (req, res) => {
  if (req.url === '/control/requests') {
    json(res, 200, requests);
    return;
  }
  if (req.url === '/control' && req.method === 'POST') {
    let text = '';
    req.on('data', (c) => {
      text += c;
      if (text.length > 65536) req.destroy();
    });
    req.on('end', () => {
      const body = JSON.parse(text);
      if (body.fault) faults.push(body.fault);
      if (body.release) holding.splice(0).forEach((go) => go());
      json(res, 200, { queued: faults.length });
    });
    return;
  }
  requests.push({ path: req.url, accept: req.headers.accept ?? null, userAgent: req.headers['user-agent'] ?? null });
  const fault = takeFault();
  if (fault?.kind === 'delay') setTimeout(() => serve(req, res, null), fault.ms);
  else serve(req, res, fault);
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.on('SIGTERM', () => {
  for (const res of held) res.socket?.destroy();
  server.close();
  process.exit(0);
});
