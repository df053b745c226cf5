// A scripted stand-in for the rclone daemon (`rclone rcd`) on 127.0.0.1, for
// the faults the real daemon will not show. It takes rcd's command line,
// publishes its address on standard error as rcd's JSON log does, and answers
// the remote-control API with the Basic credentials of RCLONE_RC_USER and
// RCLONE_RC_PASS, as the client expects of the real one.
// Usage: node rc_daemon.mjs SCRIPT rcd --rc-addr 127.0.0.1:0 [rcd's other options]
//
// SCRIPT is a JSON file, read again at every request, so a test may change
// the answers while the daemon runs:
//   {"version": "v1.60.1", "decomposed": [1, 60, 1],     what core/version says
//    "journal": "/path/journal.txt",                     one line per request: "<path> <body>"
//    "routes": {"fscache/clear": {"status": 500,         the answer for a path
//                                 "body": {"error": "..."},
//                                 "holdUntil": "/path/release"}}}  answered once that file exists
// Built in: rc/noopauth, config/create and fscache/clear {}, core/version,
// core/pid {"pid": this process}, core/quit {} and then exit. Any other path without a
// route gets 404. Request bodies are bounded (1 MiB; past that 413).
import fs from 'node:fs';
import http from 'node:http';

const maxBody = 1024 * 1024;
const [scriptPath, command, ...options] = process.argv.slice(2);
if (!scriptPath || command !== 'rcd') {
  process.stderr.write('usage: rc_daemon.mjs SCRIPT rcd --rc-addr 127.0.0.1:0 ...\n');
  process.exit(2);
}
const addrAt = options.indexOf('--rc-addr');
const [host, port] = (addrAt >= 0 ? options[addrAt + 1] : '127.0.0.1:0').split(':');
if (host !== '127.0.0.1') {
  process.stderr.write('only 127.0.0.1\n');
  process.exit(2);
}
const expected = 'Basic ' + Buffer.from(`${process.env.RCLONE_RC_USER}:${process.env.RCLONE_RC_PASS}`).toString('base64');

const script = () => JSON.parse(fs.readFileSync(scriptPath, 'utf8'));

function journal(s, path, body) {
  if (s.journal) fs.appendFileSync(s.journal, `${path} ${body.replace(/\n/g, ' ')}\n`);
}

async function held(file) {
  while (file && !fs.existsSync(file)) await new Promise((r) => setTimeout(r, 20));
}

function reply(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  let refused = false;
  req.on('data', (c) => {
    size += c.length;
    if (size > maxBody) refused = true;
    else chunks.push(c);
  });
  req.on('end', async () => {
    if (refused) return reply(res, 413, { error: 'request body too large' });
    if (req.headers.authorization !== expected) return reply(res, 401, { error: 'authentication required' });
    const path = req.url.replace(/^\//, '');
    const body = Buffer.concat(chunks).toString('utf8');
    let s;
    try {
      s = script();
    } catch (e) {
      return reply(res, 500, { error: `script unreadable: ${e.message}` });
    }
    journal(s, path, body);
    const route = (s.routes || {})[path];
    if (route) {
      await held(route.holdUntil);
      return reply(res, route.status ?? 200, route.body ?? {});
    }
    switch (path) {
      case 'rc/noopauth':
      case 'config/create':
      case 'fscache/clear':
        return reply(res, 200, {});
      case 'core/version':
        return reply(res, 200, { version: s.version, decomposed: s.decomposed });
      case 'core/pid':
        return reply(res, 200, { pid: process.pid });
      case 'core/quit':
        res.on('finish', () => process.exit(0));
        return reply(res, 200, {});
      default:
        return reply(res, 404, { error: `no route for ${path}` });
    }
  });
});

server.listen(Number(port), host, () => {
  const { port: bound } = server.address();
  process.stderr.write(JSON.stringify({ level: 'notice', msg: `Serving remote control on http://${host}:${bound}/` }) + '\n');
});
