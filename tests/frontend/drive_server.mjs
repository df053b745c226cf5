// The driver's side of its socket (drive.mjs serve): one request per
// connection, a line of JSON
//
//   {"scenarios": "a,b", "base": "http://127.0.0.1:<port>/...", "seed": {...}, "timeoutMs": 120000,
//    "env": {"NAME": "value", ...}}
//
// (`env` is the test's environment, which the scenarios hand on to the
// programs they run, as a driver of the test's own would have inherited it)
// answered by the lines the run says, its verdict (a JSON object) last, and
// the end of the connection. A request that is too large, malformed or late
// gets an {"error"} verdict and runs nothing. A run past its time, or whose
// client closed its side, is stopped; either way the next connection starts
// afresh. The socket is the owner's alone.
import { chmodSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';

// A seed holds texts of 10,000 characters and a few lists of ids.
export const REQUEST_BYTES = 4 << 20;
const NAMES = /^[A-Za-z0-9_]{1,100}(,[A-Za-z0-9_]{1,100}){0,49}$/;
const BASE = /^http:\/\/127\.0\.0\.1:\d{1,5}\/[\x21-\x7e]{0,4000}$/;
const TIMEOUT_MS = { least: 1000, most: 3600000 };
const ENV_NAMES = 4096;

// The request in `text`, or {error} that says what is wrong with it.
export function parseRequest(text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch (error) {
    return { error: 'the request is not JSON: ' + error.message };
  }
  if (request === null || typeof request !== 'object' || Array.isArray(request)) return { error: 'the request is not an object' };
  const { scenarios, base, seed, timeoutMs, env } = request;
  if (typeof scenarios !== 'string' || !NAMES.test(scenarios)) return { error: 'the request names no scenarios as a,b,...' };
  if (typeof base !== 'string' || !BASE.test(base)) return { error: 'the request\'s base is no address on 127.0.0.1' };
  if (seed === null || typeof seed !== 'object' || Array.isArray(seed)) return { error: 'the request\'s seed is not an object' };
  if (!Number.isInteger(timeoutMs) || timeoutMs < TIMEOUT_MS.least || timeoutMs > TIMEOUT_MS.most) {
    return { error: `the request's timeoutMs is not a whole number from ${TIMEOUT_MS.least} to ${TIMEOUT_MS.most}` };
  }
  if (env === null || typeof env !== 'object' || Array.isArray(env) || Object.keys(env).length > ENV_NAMES
    || !Object.values(env).every((v) => typeof v === 'string')) {
    return { error: `the request's env is not an object of at most ${ENV_NAMES} texts` };
  }
  return { request: { scenarios, base, seed, timeoutMs, env } };
}

// Serves `drive(request, say, signal)` on the Unix socket at `path` (one
// left by an earlier driver is replaced): `say(line)` sends a line to the
// client, `signal` aborts with "timed out" or why the client went, and the
// verdict it resolves is the last line. A drive that has not answered
// `endingMs` after its signal is answered for. Resolves with the server once
// it listens.
export function serveDrives(path, drive, { requestBytes = REQUEST_BYTES, requestMs = 10000, endingMs = 30000 } = {}) {
  rmSync(path, { force: true });
  const server = createServer((socket) => serveConnection(socket, drive, { requestBytes, requestMs, endingMs }));
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(path, () => {
      // The folder is the owner's already; the socket too, as a second guard.
      chmodSync(path, 0o600);
      server.off('error', reject);
      resolve(server);
    });
  });
}

function serveConnection(socket, drive, limits) {
  let answered = false;
  const answer = (verdict) => {
    if (answered) return;
    answered = true;
    socket.end(JSON.stringify(verdict) + '\n');
  };
  const chunks = [];
  let size = 0;
  let started = false;
  const late = setTimeout(() => answer({ error: `no request line within ${limits.requestMs} ms` }), limits.requestMs);
  socket.on('error', () => {});
  socket.on('close', () => clearTimeout(late));
  socket.on('end', () => started || answer({ error: 'the request ended before its line did' }));
  socket.on('data', (chunk) => {
    // What comes after the request line is read and dropped, so that the
    // client's end is seen.
    if (started || answered) return;
    const at = chunk.indexOf(10);
    const part = at < 0 ? chunk : chunk.subarray(0, at);
    size += part.length;
    if (size > limits.requestBytes) {
      clearTimeout(late);
      answer({ error: `the request is over ${limits.requestBytes} bytes` });
      return;
    }
    chunks.push(part);
    if (at < 0) return;
    started = true;
    clearTimeout(late);
    const parsed = parseRequest(Buffer.concat(chunks).toString('utf8'));
    if (parsed.error) answer({ error: parsed.error });
    else runRequest(socket, parsed.request, drive, limits).then(answer);
  });
}

async function runRequest(socket, request, drive, { endingMs }) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort('timed out'), request.timeoutMs);
  const gone = () => controller.abort('the client went before the verdict');
  socket.once('end', gone);
  socket.once('close', gone);
  const say = (line) => {
    if (!socket.destroyed && socket.writable) socket.write(JSON.stringify(line) + '\n');
  };
  let overdue;
  const answeredFor = new Promise((resolve) => {
    const after = () => {
      overdue = setTimeout(() => resolve({ error: `the run did not stop within ${endingMs} ms of its ${controller.signal.reason}` }), endingMs);
    };
    controller.signal.addEventListener('abort', after, { once: true });
  });
  try {
    return await Promise.race([drive(request, say, controller.signal), answeredFor]);
  } catch (error) {
    return { error: String(error && error.stack ? error.stack : error) };
  } finally {
    clearTimeout(timer);
    clearTimeout(overdue);
    socket.off('end', gone);
    socket.off('close', gone);
  }
}
