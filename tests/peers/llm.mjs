// The LLM provider of the agent tests: the Responses API's streamed form and
// the model list, on 127.0.0.1 over plain HTTP, with node:http only.
// Usage: node llm.mjs [PORT]   prints the port as its first line.
//        node llm.mjs --client BASE KEY SCRIPT_JSON
//          (drives a running peer with the provider's official client library,
//           npm `openai`: sets the script, makes one streamed responses.create
//           per step and prints [{"text","calls":[{"name","arguments"}]}] as
//           one line, then exits.)
//
//   POST /v1/responses, GET /v1/models   need "Authorization: Bearer <key>"
//     (a wrong key: 401 {"error":{"message":"Incorrect API key provided",
//     "type":"invalid_request_error"}}). Each POST takes the next step of the
//     script; none left: 500.
//   POST /__control {"key","models":[{"id","display_name"?}],"modelsBody","script":[steps],"documentStep",
//                    "afterToolStep","reset":true}
//     all optional; "reset" forgets the requests, the script, "documentStep",
//     "afterToolStep" and "modelsBody" (a raw text answered for the model list
//     instead of "models"); "script" appends; "documentStep" answers every
//     request without "tools" (the re-ask with documents), "afterToolStep"
//     every request with "tools" whose input holds a tool's output (so that
//     turns at once each get one call and then an answer), leaving the script
//     to the others.
//   GET  /__control/requests   [{"method","path","headers" (lower-case),"body"}]
//
// Steps (the modifiers delayMs, cutAfter and hangAfter go with any streamed step):
//   {"text","deltas"?: N}                 an answer in N deltas (default 1)
//   {"calls":[{"name","arguments"}],"text"?}  function calls, with an optional message
//   {"status","body","contentType"?}      that answer as it is
//   {"redirect": URL}                     302 to URL
//   {"delayMs": ms}                       waits before each event
//   {"cutAfter": N}                       closes the connection after N events
//   {"hangAfter": N}                      sends nothing more after N events
//   {"malformed": true}                   a data line that is not JSON
//   {"incomplete": reason}                response.incomplete
//   {"failed": message}                   response.failed
//   {"error": message}                    an error event
//   {"plainJson": true}                   the whole response as application/json
//   {"loop": {"name","arguments"}}        that call, for every request from now on
import http from 'node:http';

if (process.argv[2] === '--client') {
  const [base, key, scriptFile] = process.argv.slice(3);
  const fs = await import('node:fs');
  const { default: OpenAI } = await import('openai');
  const script = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
  await fetch(`${base.replace(/\/v1$/, '')}/__control`, {
    method: 'POST',
    body: JSON.stringify({ reset: true, key, script }),
  });
  const client = new OpenAI({ apiKey: key, baseURL: base, maxRetries: 0 });
  const results = [];
  for (let i = 0; i < script.length; i += 1) {
    const stream = await client.responses.create({ model: 'test-model', input: 'hello', stream: true, store: false });
    let completed = null;
    for await (const event of stream) {
      if (event.type === 'response.completed') completed = event.response;
    }
    const text = completed.output
      .filter((item) => item.type === 'message')
      .flatMap((item) => item.content.filter((c) => c.type === 'output_text').map((c) => c.text))
      .join('');
    const calls = completed.output
      .filter((item) => item.type === 'function_call')
      .map((item) => ({ name: item.name, arguments: item.arguments }));
    results.push({ text, calls });
  }
  process.stdout.write(`${JSON.stringify(results)}\n`);
  process.exit(0);
}

const maxBody = 64 * 1024 * 1024;
let apiKey = 'test-key';
let models = [];
let modelsBody = null;
let script = [];
let loop = null;
let documentStep = null;
let afterToolStep = null;
let requests = [];
let responseCount = 0;
const sockets = new Set();

function answer(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req, done) {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= maxBody) chunks.push(c);
  });
  req.on('end', () => done(size > maxBody, Buffer.concat(chunks).toString('utf8')));
}

function authorised(req) {
  return req.headers.authorization === `Bearer ${apiKey}`;
}

function splitText(text, parts) {
  const n = Math.max(1, Math.min(parts || 1, Math.max(text.length, 1)));
  const size = Math.ceil(text.length / n);
  const out = [];
  for (let i = 0; i < n; i += 1) out.push(text.slice(i * size, (i + 1) * size));
  return out;
}

// The response object and the events that stream it, as the provider sends them.
function buildResponse(step, id) {
  const output = [];
  const events = [];
  const base = { id, object: 'response', created_at: Math.floor(Date.now() / 1000), model: 'test-model' };
  events.push({ type: 'response.created', response: { ...base, status: 'in_progress', output: [] } });
  events.push({ type: 'response.in_progress', response: { ...base, status: 'in_progress', output: [] } });
  const text = step.text ?? (step.calls ? null : '');
  if (text !== null && text !== undefined) {
    const index = output.length;
    const item = { id: `msg_${id}`, type: 'message', status: 'completed', role: 'assistant',
      content: [{ type: 'output_text', text, annotations: [] }] };
    events.push({ type: 'response.output_item.added', output_index: index,
      item: { ...item, status: 'in_progress', content: [] } });
    events.push({ type: 'response.content_part.added', item_id: item.id, output_index: index, content_index: 0,
      part: { type: 'output_text', text: '', annotations: [] } });
    for (const delta of splitText(text, step.deltas)) {
      events.push({ type: 'response.output_text.delta', item_id: item.id, output_index: index, content_index: 0,
        delta });
    }
    events.push({ type: 'response.output_text.done', item_id: item.id, output_index: index, content_index: 0, text });
    events.push({ type: 'response.content_part.done', item_id: item.id, output_index: index, content_index: 0,
      part: item.content[0] });
    events.push({ type: 'response.output_item.done', output_index: index, item });
    output.push(item);
  }
  for (const [n, call] of (step.calls ?? []).entries()) {
    const index = output.length;
    const item = { id: `fc_${id}_${n}`, type: 'function_call', status: 'completed', name: call.name,
      call_id: `call_${id}_${n}`, arguments: call.arguments };
    events.push({ type: 'response.output_item.added', output_index: index,
      item: { ...item, status: 'in_progress', arguments: '' } });
    events.push({ type: 'response.function_call_arguments.delta', item_id: item.id, output_index: index,
      delta: call.arguments });
    events.push({ type: 'response.function_call_arguments.done', item_id: item.id, output_index: index,
      arguments: call.arguments });
    events.push({ type: 'response.output_item.done', output_index: index, item });
    output.push(item);
  }
  const response = { ...base, status: 'completed', output, usage: { input_tokens: 1, output_tokens: 1, total_tokens: 2 } };
  if (step.incomplete !== undefined) {
    events.push({ type: 'response.incomplete',
      response: { ...response, status: 'incomplete', incomplete_details: { reason: step.incomplete } } });
  } else if (step.failed !== undefined) {
    events.push({ type: 'response.failed',
      response: { ...response, status: 'failed', error: { code: 'server_error', message: step.failed } } });
  } else if (step.error !== undefined) {
    events.push({ type: 'error', code: 'server_error', message: step.error, param: null });
  } else {
    events.push({ type: 'response.completed', response });
  }
  events.forEach((e, i) => { e.sequence_number = i; });
  return { response, events };
}

function stream(res, step, id) {
  const { events } = buildResponse(step, id);
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  let i = 0;
  const next = () => {
    if (res.destroyed) return;
    if (step.cutAfter !== undefined && i >= step.cutAfter) {
      res.socket?.destroy();
      return;
    }
    if (step.hangAfter !== undefined && i >= step.hangAfter) return;
    if (step.malformed && i === 2) {
      res.write('event: response.output_text.delta\ndata: {not json\n\n');
    }
    if (i >= events.length) {
      res.end();
      return;
    }
    const e = events[i];
    i += 1;
    res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
    if (step.delayMs) setTimeout(next, step.delayMs);
    else setImmediate(next);
  };
  if (step.delayMs) setTimeout(next, step.delayMs);
  else next();
}

function respond(req, res, body) {
  requests.push({ method: req.method, path: req.url, headers: req.headers, body });
  if (!authorised(req)) {
    answer(res, 401, { error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } });
    return;
  }
  if (req.method === 'GET' && req.url === '/v1/models') {
    if (modelsBody !== null) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(modelsBody);
      return;
    }
    answer(res, 200, { object: 'list', data: models.map((m) => ({ object: 'model', owned_by: 'peer', ...m })) });
    return;
  }
  if (req.method !== 'POST' || req.url !== '/v1/responses') {
    answer(res, 404, { error: { message: `no route ${req.method} ${req.url}`, type: 'invalid_request_error' } });
    return;
  }
  let offersTools = true;
  let afterTool = false;
  try {
    const parsed = JSON.parse(body);
    offersTools = parsed.tools !== undefined;
    afterTool = Array.isArray(parsed.input) && parsed.input.some((item) => item && item.type === 'function_call_output');
  } catch (e) {
    offersTools = true;
  }
  let step = documentStep && !offersTools ? documentStep
    : afterToolStep && offersTools && afterTool ? afterToolStep
    : loop ? { calls: [loop] } : script.shift();
  if (!step) {
    answer(res, 500, { error: { message: 'the script has no step left', type: 'server_error' } });
    return;
  }
  if (step.loop) {
    loop = step.loop;
    step = { calls: [loop] };
  }
  responseCount += 1;
  const id = `resp_${responseCount}`;
  if (step.status !== undefined) {
    const text = typeof step.body === 'string' ? step.body : JSON.stringify(step.body ?? {});
    res.writeHead(step.status, { 'Content-Type': step.contentType ?? 'application/json' });
    res.end(text);
  } else if (step.redirect !== undefined) {
    res.writeHead(302, { Location: step.redirect, 'Content-Length': 0 });
    res.end();
  } else if (step.plainJson) {
    answer(res, 200, buildResponse(step, id).response);
  } else {
    stream(res, step, id);
  }
}

const server = http.createServer((req, res) => {
  readBody(req, (over, body) => {
    if (over) {
      answer(res, 413, { error: { message: 'request too large', type: 'invalid_request_error' } });
      return;
    }
    if (req.url === '/__control' && req.method === 'POST') {
      let order;
      try {
        order = JSON.parse(body || '{}');
      } catch (e) {
        answer(res, 400, { error: String(e) });
        return;
      }
      if (order.reset) {
        requests = [];
        script = [];
        loop = null;
        documentStep = null;
        afterToolStep = null;
        modelsBody = null;
      }
      if (order.key !== undefined) apiKey = order.key;
      if (order.models !== undefined) models = order.models;
      if (order.modelsBody !== undefined) modelsBody = order.modelsBody;
      if (order.script !== undefined) script.push(...order.script);
      if (order.documentStep !== undefined) documentStep = order.documentStep;
      if (order.afterToolStep !== undefined) afterToolStep = order.afterToolStep;
      answer(res, 200, { ok: true });
      return;
    }
    if (req.url === '/__control/requests' && req.method === 'GET') {
      answer(res, 200, requests);
      return;
    }
    respond(req, res, body);
  });
});
server.on('connection', (s) => {
  sockets.add(s);
  s.on('close', () => sockets.delete(s));
});
server.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => {
  for (const s of sockets) s.destroy();
  server.close(() => process.exit(0));
});
