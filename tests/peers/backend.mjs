// The backend peer of the sync tests: the read half of the shape protocol
// over HTTPS on 127.0.0.1, with its own JSON, visibility rules and HTTP stack.
// Usage: node backend.mjs CERT KEY JOURNAL [PORT [START]]; prints the port.
//
// State lives in JOURNAL (one JSON line per change, fsync'd), so the peer can
// be killed with SIGKILL and started again on the same port with the same data.
// START is a JSON object for a restart that loses something, done before the
// port opens: {"loseWrites": n} truncates the journal back to before its last
// n write batches (the rows and replies they made are gone), {"forgetBatches":
// true} drops the idempotency store (rows kept), {"rotate": true} gives every
// shape a new handle. Each is journaled, so a later restart keeps it.
//
// Bearer tokens: by default looked up in settings.tokens (a fixed token per
// user). After POST /control {"introspection": {"url", "clientId",
// "clientSecret", "ca"}} every token is introspected at that endpoint instead
// (RFC 7662, HTTP Basic client authentication): an inactive token gets 401, an
// unreachable endpoint 503; the user is the token's "sub", lower-cased. Not
// journaled: the test sends it again after a restart.
//
// Shapes: GET /sync/shapes/{name}?offset=&handle=&cursor=&live=true
//   - rows belong to users: cef_profile and context through user_id, every
//     other table through its context;
//   - child rows are tagged with their context id; a context the user loses
//     moves its children out;
//   - canvas_note has two disjuncts: [0] its context is the user's and not
//     archived, [1] its group is pinned (and the user's); it carries
//     active_conditions and gets move-in events;
//   - snapshots come in pages (offset "0_{page}", the snapshot's base tx in
//     the cursor), the log as "{tx}_{op}"; a live read is held for
//     settings.liveHoldMs and then answered up to date.
// Control (not journaled unless said):
//   POST /control {"settings": {...}}            tokens {token: user}, pageSize, liveHoldMs,
//                                                storage {user: reply} (journaled; see Storage settings)
//   POST /control {"ops": [...]}                 one transaction (journaled); ops:
//     {"op":"insert","table","row"}  {"op":"update","table","id","set","partial"}
//     {"op":"delete","table","id","last_client_mutation_id"}  {"op":"pin","group_id","pinned"}
//   POST /control {"rotate": true | [tables]}    new handles, logs dropped (journaled)
//   POST /control {"faults": [...]}              appended; each is used by one shape GET
//     (or, marked "writes": true, by one write POST; see handleWrites):
//     {"shape"?, "kind": "status"|"html502"|"redirect"|"delay"|"cut"|"mustRefetch"|"overCap"|"raw",
//      "status", "retryAfter", "body", "contentType", "location", "ms", "bytes", "headers"}
//   POST /control {"clearFaults": true}   {"resetCounters": true}   {"reset": true} (all of it, journal emptied)
//   GET  /control/counters   requests per path      GET /control/requests  recent targets
//   GET  /control/rows?table=T   the peer's rows, by id
//   GET  /control/applies        how often each client_mutation_id was applied (the oracle)
//   GET  /control/apply-log      per client_mutation_id, the payload hash of each apply
//   GET  /control/held           write replies held now ({"held": n})
//   GET  /control/schedule       the faults the seeded schedule chose, in order
//   POST /control {"release": true}       answers the held write replies
//   POST /control {"flushEchoes": true}   appends the deferred echoes as a new transaction
//   POST /control {"schedule": {"seed", "rate", "faults", "shapeRate", "shapeFaults"} | null}
//     a seeded fault schedule: each write POST (each shape GET) that no queued
//     fault takes draws one of `faults` (`shapeFaults`) with probability `rate`
//     (`shapeRate`); the same seed gives the same sequence
//   settings.shuffleResults      answer the write results in reverse order
//   tick faults (see the block "Faults of the tick tests"): "single" (a shape
//   answer of one message sent as that object alone), "reply" on writes
//   (status, contentType, and text or the real reply); a write "status"
//   fault waits "ms" first
//
// Writes: POST /sync/writes {"client_batch_id", "mutations"} (journaled)
//   - applied in order as one transaction; a foreign row or a row whose
//     context (or profile) is not the user's is rejected with a reason;
//   - an insert of a row that exists is applied with 0 affected rows;
//   - rows are stamped with last_client_mutation_id and reach the shape logs;
//   - the same client_batch_id with the same canonical body replays the
//     stored reply, with another body it is a 409.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

const [certFile, keyFile, journalFile, portArg, startArg] = process.argv.slice(2);
const startOptions = startArg ? JSON.parse(startArg) : {};
process.stdout.on('error', () => {});
const log = (...words) => process.stderr.write(`${words.join(' ')}\n`);

const TABLES = [
  'cef_profile', 'context', 'messenger_added_chat', 'canvas_group', 'canvas_app',
  'canvas_split', 'canvas_note', 'canvas_file', 'search_history', 'usage_event',
];
const BY_NAME = Object.fromEntries(TABLES.map((t) => [t.replaceAll('_', '-'), t]));
const OWN_USER = new Set(['cef_profile', 'context']);
const TWO_DISJUNCTS = 'canvas_note';

const state = {};
const resetState = () => Object.assign(state, {
  tx: 0,
  rows: Object.fromEntries(TABLES.map((t) => [t, new Map()])),
  pinned: new Set(),
  // Handles differ between resets, so a client never mistakes a new shape for an old one.
  gen: Object.fromEntries(TABLES.map((t) => [t, (state.gen?.[t] || 0) + 1])),
  logs: new Map(), // "user|table" -> [{tx, op, message}]
  settings: { tokens: {}, pageSize: 100, liveHoldMs: 1000 },
  batches: new Map(), // client_batch_id -> {body: canonical text, reply}
  applies: {}, // client_mutation_id -> count
  applyLog: {}, // client_mutation_id -> [payload hash of each apply]
});
resetState();
const control = {
  faults: [], counters: {}, requests: [],
  introspection: undefined,
  held: new Set(), // resume functions of held write replies
  deferred: [], // [{key, message}] echoes kept back by an "echo" write fault
  schedule: undefined, // {random, rate, faults, shapeRate, shapeFaults}
  scheduleLog: [],
};
const waiters = new Set();

const handleOf = (table) => `${table}-${state.gen[table]}`;
const logOf = (user, table) => {
  const key = `${user}|${table}`;
  if (!state.logs.has(key)) state.logs.set(key, []);
  return state.logs.get(key);
};
const users = () => {
  const all = new Set(Object.values(state.settings.tokens));
  for (const t of OWN_USER) for (const row of state.rows[t].values()) if (typeof row.user_id === 'string') all.add(row.user_id);
  return all;
};

// Visibility of one row to one user: null, or its tags and conditions.
const contextOwner = (id) => state.rows.context.get(id)?.user_id;
const visibility = (user, table, row) => {
  if (OWN_USER.has(table)) return row.user_id === user ? { tags: [], conds: null } : null;
  const ctx = row.context_id;
  if (table !== TWO_DISJUNCTS) return contextOwner(ctx) === user ? { tags: [ctx], conds: null } : null;
  const context = state.rows.context.get(ctx);
  const first = context?.user_id === user && !context.archived;
  const group = row.group_id ? state.rows.canvas_group.get(row.group_id) : undefined;
  const second = !!group && state.pinned.has(row.group_id) && contextOwner(group.context_id) === user;
  if (!first && !second) return null;
  return { tags: [`${ctx}/`, `/${row.group_id || 'none'}`], conds: [first, second] };
};
const view = (user, table) => {
  const seen = new Map();
  for (const [id, row] of state.rows[table]) {
    const v = visibility(user, table, row);
    if (v) seen.set(id, v);
  }
  return seen;
};
// The condition values that hold for the user, per position (move events).
const conditionValues = (user, table) => {
  if (OWN_USER.has(table)) return [new Set()];
  const mine = new Set();
  const open = new Set();
  for (const [id, c] of state.rows.context) {
    if (c.user_id !== user) continue;
    mine.add(id);
    if (!c.archived) open.add(id);
  }
  if (table !== TWO_DISJUNCTS) return [mine];
  const pinned = new Set([...state.pinned].filter((g) => contextOwner(state.rows.canvas_group.get(g)?.context_id) === user));
  return [open, pinned];
};

const changeMessage = (operation, table, value, v, removed) => {
  const headers = { operation, relation: ['public', table] };
  if (v && v.tags.length) headers.tags = v.tags;
  if (removed && removed.length) headers.removed_tags = removed;
  if (v && v.conds) headers.active_conditions = v.conds;
  return { key: value.id, value, headers };
};

// Refuses a transaction before any of it is applied, so that the state never
// holds half of one that the journal does not.
const checkTransaction = (ops) => {
  if (!Array.isArray(ops)) throw new Error('ops must be an array');
  const exists = new Map();
  const present = (table, id) => (exists.has(`${table}|${id}`) ? exists.get(`${table}|${id}`) : state.rows[table].has(id));
  for (const op of ops) {
    if (op.op === 'pin') {
      if (typeof op.group_id !== 'string') throw new Error('pin needs a group_id');
      continue;
    }
    if (!state.rows[op.table]) throw new Error(`unknown table ${op.table}`);
    if (op.op === 'insert') {
      if (typeof op.row?.id !== 'string') throw new Error('insert needs a row with an id');
      exists.set(`${op.table}|${op.row.id}`, true);
    } else if (op.op === 'update' || op.op === 'delete') {
      if (!present(op.table, op.id)) throw new Error(`no ${op.table} row ${op.id}`);
      if (op.op === 'delete') exists.set(`${op.table}|${op.id}`, false);
    } else {
      throw new Error(`unknown op ${op.op}`);
    }
  }
};

// Applies one transaction and appends, per user and shape, what it changed.
const applyTransaction = (ops) => {
  checkTransaction(ops);
  const everyone = users();
  const before = new Map();
  for (const u of everyone) for (const t of TABLES) before.set(`${u}|${t}`, { rows: view(u, t), conds: conditionValues(u, t) });
  const touched = Object.fromEntries(TABLES.map((t) => [t, new Map()]));
  const oldRows = Object.fromEntries(TABLES.map((t) => [t, new Map()]));
  for (const op of ops) {
    const rows = state.rows[op.table];
    if (op.op !== 'pin' && !rows) throw new Error(`unknown table ${op.table}`);
    const remember = (id) => { if (!oldRows[op.table].has(id)) oldRows[op.table].set(id, rows.get(id)); };
    if (op.op === 'insert') {
      remember(op.row.id);
      rows.set(op.row.id, { ...op.row });
      touched[op.table].set(op.row.id, { partial: null });
    } else if (op.op === 'update') {
      const row = rows.get(op.id);
      if (!row) throw new Error(`no ${op.table} row ${op.id}`);
      remember(op.id);
      Object.assign(row, op.set);
      const earlier = touched[op.table].get(op.id);
      const partial = op.partial ? { ...(earlier?.partial || {}), ...op.set } : null;
      touched[op.table].set(op.id, { partial: earlier && !earlier.partial ? null : partial });
    } else if (op.op === 'delete') {
      remember(op.id);
      rows.delete(op.id);
      touched[op.table].set(op.id, { deleted: true, lcm: op.last_client_mutation_id });
    } else if (op.op === 'pin') {
      if (op.pinned === false) state.pinned.delete(op.group_id);
      else state.pinned.add(op.group_id);
    } else {
      throw new Error(`unknown op ${op.op}`);
    }
  }
  state.tx += 1;
  const tx = state.tx;
  const changed = new Set();
  for (const u of users()) {
    for (const t of TABLES) {
      const was = before.get(`${u}|${t}`) || { rows: new Map(), conds: conditionValues('', t).map(() => new Set()) };
      const now = { rows: view(u, t), conds: conditionValues(u, t) };
      const messages = [];
      if (!OWN_USER.has(t)) {
        was.conds.forEach((values, pos) => {
          const lost = [...values].filter((v) => !now.conds[pos].has(v)).sort();
          if (lost.length) messages.push({ headers: { event: 'move-out', patterns: lost.map((value) => ({ pos, value })) } });
        });
        if (t === TWO_DISJUNCTS) {
          now.conds.forEach((values, pos) => {
            const gained = [...values].filter((v) => !was.conds[pos].has(v)).sort();
            if (gained.length) messages.push({ headers: { event: 'move-in', patterns: gained.map((value) => ({ pos, value })) } });
          });
        }
      }
      const ids = [...new Set([...was.rows.keys(), ...now.rows.keys()])].sort();
      for (const id of ids) {
        const b = was.rows.get(id);
        const a = now.rows.get(id);
        const touch = touched[t].get(id);
        if (a && !b) {
          messages.push(changeMessage('insert', t, { ...state.rows[t].get(id) }, a));
        } else if (a && b && touch) {
          const value = touch.partial ? { id, ...touch.partial } : { ...state.rows[t].get(id) };
          messages.push(changeMessage('update', t, value, a, b.tags.filter((tag) => !a.tags.includes(tag))));
        } else if (!a && b && touch) {
          const old = oldRows[t].get(id) || state.rows[t].get(id) || { id };
          const value = { ...old };
          if (touch.lcm) value.last_client_mutation_id = touch.lcm;
          else delete value.last_client_mutation_id;
          messages.push({ key: id, value, headers: { operation: 'delete', relation: ['public', t] } });
        }
      }
      if (messages.length) {
        const entries = logOf(u, t);
        messages.forEach((message, op) => entries.push({ tx, op, message }));
        changed.add(`${u}|${t}`);
      }
    }
  }
  for (const waiter of [...waiters]) if (changed.has(waiter.key)) waiter.wake();
};

const rotate = (tables) => {
  for (const t of tables === true ? TABLES : tables) {
    state.gen[t] += 1;
    for (const key of [...state.logs.keys()]) if (key.endsWith(`|${t}`)) state.logs.delete(key);
  }
};

// JSON with the members of every object sorted, for comparing bodies.
const canonical = (value) => {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
};

const PARENT_CHECKED = { canvas_group: 'group_id' };

// The reply to a write batch, applying what passes; deterministic, so that
// the journal replays it exactly.
const applyWrite = (user, body) => {
  const pending = new Map(); // "table|id" -> row as this batch leaves it (null: deleted)
  const rowOf = (table, id) => (pending.has(`${table}|${id}`) ? pending.get(`${table}|${id}`) : state.rows[table]?.get(id));
  const ownerOf = (table, row) => {
    if (!row) return undefined;
    if (OWN_USER.has(table)) return row.user_id;
    return rowOf('context', row.context_id)?.user_id;
  };
  const ops = [];
  const results = [];
  const rejected = [];
  body.mutations.forEach((m, index) => {
    const base = { index, table: m.table, op: m.op, client_mutation_id: m.client_mutation_id, pk: m.pk };
    const refuse = (reason) => {
      results.push({ ...base, status: 'rejected', reason });
      rejected.push({ index, table: m.table, pk: m.pk });
    };
    const table = m.table;
    const id = m.pk?.id;
    if (!state.rows[table]) return refuse(`unknown table ${table}`);
    if (typeof id !== 'string') return refuse('pk.id must be a string');
    const existing = rowOf(table, id);
    if (existing && ownerOf(table, existing) !== user) return refuse('row belongs to another user');
    if (m.op === 'delete') {
      if (!existing) { results.push({ ...base, status: 'applied', affected_rows: 0 }); return undefined; }
      pending.set(`${table}|${id}`, null);
      ops.push({ op: 'delete', table, id, last_client_mutation_id: m.client_mutation_id });
    } else if (m.op === 'insert' || m.op === 'update') {
      if (m.op === 'insert' && existing) { results.push({ ...base, status: 'applied', affected_rows: 0 }); return undefined; }
      if (m.op === 'update' && !existing) return refuse('row not found');
      const next = { ...(existing || {}), ...(m.values || {}), id, last_client_mutation_id: m.client_mutation_id };
      if (OWN_USER.has(table)) next.user_id = user;
      else if (rowOf('context', next.context_id)?.user_id !== user) {
        return refuse(rowOf('context', next.context_id) ? 'context belongs to another user' : 'parent context not found');
      }
      if (table === 'context' && rowOf('cef_profile', next.cef_profile_id)?.user_id !== user) {
        return refuse('parent profile not found');
      }
      for (const [parent, column] of Object.entries(PARENT_CHECKED)) {
        if (!next[column] || table === parent) continue;
        const p = rowOf(parent, next[column]);
        if (!p || p.context_id !== next.context_id) return refuse(`parent ${parent} not found`);
      }
      pending.set(`${table}|${id}`, next);
      if (existing) ops.push({ op: 'update', table, id, set: { ...(m.values || {}), last_client_mutation_id: m.client_mutation_id } });
      else ops.push({ op: 'insert', table, row: next });
    } else {
      return refuse(`unsupported op ${m.op}`);
    }
    state.applies[m.client_mutation_id] = (state.applies[m.client_mutation_id] || 0) + 1;
    const payload = canonical({ table: m.table, op: m.op, pk: m.pk, values: m.values ?? null });
    (state.applyLog[m.client_mutation_id] ||= []).push(crypto.createHash('sha256').update(payload).digest('hex'));
    results.push({ ...base, status: 'applied', affected_rows: 1 });
    return undefined;
  });
  if (ops.length) applyTransaction(ops);
  const accepted = results.filter((r) => r.status === 'applied').length;
  const ordered = state.settings.shuffleResults ? [...results].reverse() : results;
  const reply = { client_batch_id: body.client_batch_id, results: ordered, accepted, rejected };
  state.batches.set(body.client_batch_id, { body: canonical(body), reply });
  return reply;
};

// Applies one journaled change.
const applyChange = (change) => {
  if (change.write) applyWrite(change.write.user, change.write.body);
  if (change.forgetBatches) state.batches.clear();
  if (change.gen) Object.assign(state.gen, change.gen);
  if (change.settings) Object.assign(state.settings, change.settings);
  if (change.ops) applyTransaction(change.ops);
  if (change.rotate) rotate(change.rotate);
};

let journal;
// The journal's whole lines up to a torn last one.
const journalLines = () => {
  if (!fs.existsSync(journalFile)) return [];
  const lines = [];
  for (const line of fs.readFileSync(journalFile, 'utf8').split('\n')) {
    if (!line) continue;
    try { JSON.parse(line); } catch { break; }
    lines.push(line);
  }
  return lines;
};
// The journal without its last `n` write batches and what came after them,
// written whole before the peer serves anything.
const loseWrites = (n) => {
  const lines = journalLines();
  let cut = lines.length;
  for (let left = n; left > 0 && cut > 0;) {
    cut -= 1;
    if (JSON.parse(lines[cut]).write) left -= 1;
  }
  const text = lines.slice(0, cut).map((line) => `${line}\n`).join('');
  fs.writeFileSync(`${journalFile}.new`, text);
  const fd = fs.openSync(`${journalFile}.new`, 'r');
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(`${journalFile}.new`, journalFile);
};
const openJournal = () => {
  if (Number.isInteger(startOptions.loseWrites) && startOptions.loseWrites > 0) loseWrites(startOptions.loseWrites);
  for (const line of journalLines()) applyChange(JSON.parse(line));
  journal = fs.openSync(journalFile, 'a');
  if (startOptions.forgetBatches) record({ forgetBatches: true });
  if (startOptions.rotate || startOptions.loseWrites) record({ rotate: true });
};
const record = (change) => {
  applyChange(change);
  fs.writeSync(journal, `${JSON.stringify(change)}\n`);
  fs.fsyncSync(journal);
};

const readBody = (req) => new Promise((resolve, reject) => {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > 64 * 1024 * 1024) { reject(new Error('control body too large')); req.destroy(); return; }
    chunks.push(chunk);
  });
  req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  req.on('error', reject);
});

const sendJson = (res, status, body, headers = {}) => {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
};

const handleControl = async (req, res, url) => {
  if (url.pathname === '/control/counters') return sendJson(res, 200, control.counters);
  if (url.pathname === '/control/requests') return sendJson(res, 200, control.requests);
  if (url.pathname === '/control/applies') return sendJson(res, 200, state.applies);
  if (url.pathname === '/control/apply-log') return sendJson(res, 200, state.applyLog);
  if (url.pathname === '/control/held') return sendJson(res, 200, { held: control.held.size });
  if (url.pathname === '/control/schedule') return sendJson(res, 200, control.scheduleLog);
  if (url.pathname === '/control/rows') {
    const rows = state.rows[url.searchParams.get('table')];
    if (!rows) return sendJson(res, 404, { message: 'unknown table' });
    return sendJson(res, 200, [...rows.values()].sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0)));
  }
  if (url.pathname !== '/control' || req.method !== 'POST') return sendJson(res, 404, { message: 'no such control' });
  try {
    const body = JSON.parse(await readBody(req));
    if (body.reset) {
      // A clean peer for the next test: empty data, fresh handles, empty journal.
      resetState();
      fs.ftruncateSync(journal, 0);
      record({ gen: { ...state.gen } });
      control.faults = [];
      control.counters = {};
      control.requests = [];
      control.introspection = undefined;
      control.deferred = [];
      control.schedule = undefined;
      control.scheduleLog = [];
      releaseHeld();
    }
    if (body.introspection !== undefined) control.introspection = body.introspection || undefined;
    if (body.release) releaseHeld();
    if (body.flushEchoes) flushEchoes();
    if (body.schedule !== undefined) setSchedule(body.schedule);
    if (body.clearFaults) control.faults = [];
    if (body.faults) control.faults.push(...body.faults);
    if (body.resetCounters) { control.counters = {}; control.requests = []; }
    const change = {};
    for (const name of ['settings', 'ops', 'rotate']) if (body[name] !== undefined) change[name] = body[name];
    if (Object.keys(change).length) record(change);
    return sendJson(res, 200, { tx: state.tx });
  } catch (error) {
    return sendJson(res, 400, { message: String(error.message || error) });
  }
};

// The introspection endpoint's answer for one token; throws when it cannot be had.
const MAX_INTROSPECTION_BYTES = 64 * 1024;
const introspect = (token) => new Promise((resolve, reject) => {
  const { url, clientId, clientSecret, ca } = control.introspection;
  const basic = Buffer.from(`${encodeURIComponent(clientId)}:${encodeURIComponent(clientSecret)}`).toString('base64');
  const form = `token=${encodeURIComponent(token)}&token_type_hint=access_token`;
  const req = https.request(url, {
    method: 'POST',
    ca,
    timeout: 5000,
    headers: { authorization: `Basic ${basic}`, 'content-type': 'application/x-www-form-urlencoded', 'content-length': Buffer.byteLength(form) },
  }, (res) => {
    const chunks = [];
    let size = 0;
    res.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_INTROSPECTION_BYTES) { req.destroy(new Error('introspection answer too large')); return; }
      chunks.push(chunk);
    });
    res.on('end', () => {
      if (res.statusCode !== 200) { reject(new Error(`introspection answered ${res.statusCode}: ${Buffer.concat(chunks).toString("utf8").slice(0, 200)}`)); return; }
      try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch (error) { reject(error); }
    });
    res.on('error', reject);
  });
  req.on('timeout', () => req.destroy(new Error('introspection timed out')));
  req.on('error', reject);
  req.end(form);
});

// The user of a request's bearer token: {user}, or {status, message} to answer.
const authenticate = async (req) => {
  const auth = req.headers.authorization || '';
  const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
  const refused = { status: 401, message: 'Unauthorized' };
  if (!token) return refused;
  if (!control.introspection) {
    const user = state.settings.tokens[token];
    return user ? { user } : refused;
  }
  let answer;
  try {
    answer = await introspect(token);
  } catch (error) {
    log('backend peer: token introspection failed:', error.message || error);
    return { status: 503, message: `token introspection failed: ${error.message || error}` };
  }
  const counted = answer.active === true ? 'introspection:active' : 'introspection:inactive';
  control.counters[counted] = (control.counters[counted] || 0) + 1;
  if (answer.active !== true || typeof answer.sub !== 'string' || !answer.sub) return refused;
  return { user: answer.sub.toLowerCase() };
};

// Write replies held by a "holdReply" fault.
const releaseHeld = () => {
  for (const resume of [...control.held]) resume();
  control.held.clear();
};

// The echoes that a deferring "echo" fault kept back, as one new transaction.
const flushEchoes = () => {
  if (!control.deferred.length) return;
  state.tx += 1;
  const changed = new Set();
  control.deferred.forEach(({ key, message }, op) => {
    const [user, table] = key.split('|');
    logOf(user, table).push({ tx: state.tx, op, message });
    changed.add(key);
  });
  control.deferred = [];
  for (const waiter of [...waiters]) if (changed.has(waiter.key)) waiter.wake();
};

// What one write's apply appended to the shape logs (every entry past
// `txBefore`): repeated as a later transaction ("duplicate"), or for the
// tables of "deferTables" taken out until a flush (a child's echo before its
// parent's, or an echo before the reply).
const reshapeEchoes = (txBefore, fault) => {
  const fresh = [];
  for (const [key, entries] of state.logs) {
    for (const entry of entries) if (entry.tx > txBefore) fresh.push({ key, entry });
  }
  if (!fresh.length) return;
  const deferred = new Set(fault.deferTables || []);
  if (deferred.size) {
    for (const { key, entry } of fresh) {
      if (!deferred.has(key.split('|')[1])) continue;
      const entries = state.logs.get(key);
      entries.splice(entries.indexOf(entry), 1);
      control.deferred.push({ key, message: entry.message });
    }
  }
  if (fault.duplicate) {
    state.tx += 1;
    const changed = new Set();
    for (const { key, entry } of fresh) {
      if (deferred.has(key.split('|')[1])) continue;
      logOf(...key.split('|')).push({ tx: state.tx, op: entry.op, message: entry.message });
      changed.add(key);
    }
    for (const waiter of [...waiters]) if (changed.has(waiter.key)) waiter.wake();
  }
};

// mulberry32: small, seeded, the same sequence in every Node.
const seededRandom = (seed) => {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
};
const setSchedule = (schedule) => {
  control.scheduleLog = [];
  if (!schedule) { control.schedule = undefined; return; }
  control.schedule = {
    random: seededRandom(Number(schedule.seed) || 0),
    rate: Number(schedule.rate) || 0,
    faults: Array.isArray(schedule.faults) ? schedule.faults : [],
    shapeRate: Number(schedule.shapeRate) || 0,
    shapeFaults: Array.isArray(schedule.shapeFaults) ? schedule.shapeFaults : [],
  };
};
const scheduledFault = (lane) => {
  const plan = control.schedule;
  if (!plan) return undefined;
  const [rate, faults] = lane === 'writes' ? [plan.rate, plan.faults] : [plan.shapeRate, plan.shapeFaults];
  if (!faults.length || plan.random() >= rate) return undefined;
  const fault = faults[Math.floor(plan.random() * faults.length)];
  control.scheduleLog.push({ lane, ...fault });
  if (control.scheduleLog.length > 2000) control.scheduleLog.shift();
  return { ...fault };
};

const upToDate = { headers: { control: 'up-to-date' } };
const SCHEMA = JSON.stringify({ id: { type: 'uuid', pk_index: 0 } });

// What a shape GET answers without faults: {status, headers, body}.
const shapeAnswer = (user, table, params) => {
  const handle = handleOf(table);
  const offset = params.get('offset');
  if (offset === null) return { status: 400, body: { message: 'offset is required' } };
  const match = /^(\d+)_(\d+)$/.exec(offset);
  if (offset !== '-1' && !match) return { status: 400, body: { message: `malformed offset ${offset}` } };
  if (offset !== '-1') {
    const given = params.get('handle');
    if (!given) return { status: 400, body: { message: 'handle is required with an offset' } };
    if (given !== handle || Number(match[1]) > state.tx) {
      return { status: 409, headers: { 'electric-handle': handle }, body: [{ headers: { control: 'must-refetch' } }] };
    }
  }
  const base = { 'electric-handle': handle, 'electric-schema': SCHEMA };
  const pageSize = Math.max(1, Number(state.settings.pageSize) || 100);
  const entries = logOf(user, table);
  const pendingAfter = (tx, op) => entries.filter((e) => e.tx > tx || (e.tx === tx && e.op > op));
  const snapshotPage = offset === '-1' ? 0 : Number(match[1]) === 0 && Number(match[2]) > 0 ? Number(match[2]) : null;
  if (snapshotPage !== null) {
    const baseTx = offset === '-1' ? state.tx : Number(params.get('cursor'));
    if (!Number.isInteger(baseTx) || baseTx < 0 || baseTx > state.tx) return { status: 400, body: { message: 'snapshot cursor is invalid' } };
    const visible = [...view(user, table)].sort(([x], [y]) => (x < y ? -1 : 1));
    const page = visible.slice(snapshotPage * pageSize, (snapshotPage + 1) * pageSize);
    const messages = page.map(([id, v]) => changeMessage('insert', table, { ...state.rows[table].get(id) }, v));
    if ((snapshotPage + 1) * pageSize < visible.length) {
      return { status: 200, headers: { ...base, 'electric-offset': `0_${snapshotPage + 1}`, 'electric-cursor': String(baseTx) }, body: messages };
    }
    const ops = entries.filter((e) => e.tx === baseTx).length;
    const position = ops ? `${baseTx}_${ops - 1}` : `${baseTx}_0`;
    const done = pendingAfter(baseTx, ops ? ops - 1 : 0).length === 0;
    const headers = { ...base, 'electric-offset': position, 'electric-cursor': String(baseTx) };
    if (done) { headers['electric-up-to-date'] = 'true'; messages.push(upToDate); }
    return { status: 200, headers, body: messages };
  }
  const [tx, op] = [Number(match[1]), Number(match[2])];
  const pending = pendingAfter(tx, op);
  const taken = [];
  for (const entry of pending) {
    if (taken.length >= pageSize && entry.tx !== taken[taken.length - 1].tx) break;
    taken.push(entry);
  }
  const cursor = String(state.tx);
  if (!taken.length) {
    return { status: 200, headers: { ...base, 'electric-offset': offset, 'electric-cursor': cursor, 'electric-up-to-date': 'true' }, body: [upToDate], empty: true };
  }
  const last = taken[taken.length - 1];
  const headers = { ...base, 'electric-offset': `${last.tx}_${last.op}`, 'electric-cursor': cursor };
  const body = taken.map((e) => e.message);
  if (taken.length === pending.length) { headers['electric-up-to-date'] = 'true'; body.push(upToDate); }
  return { status: 200, headers, body };
};

const writeAnswer = (res, answer, fault) => {
  const headers = { ...(answer.headers || {}) };
  for (const [name, value] of Object.entries(fault?.headers || {})) {
    if (value === null) delete headers[name];
    else headers[name] = value;
  }
  const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
  const bytes = Buffer.from(text, 'utf8');
  if (fault?.kind === 'cut') {
    res.writeHead(answer.status, { 'content-type': 'application/json', ...headers, 'content-length': bytes.length + 4096 });
    res.write(bytes.subarray(0, Math.max(1, bytes.length >> 1)), () => setTimeout(() => res.socket?.destroy(), 50));
    return;
  }
  res.writeHead(answer.status, { 'content-type': answer.contentType || 'application/json', ...headers, 'content-length': bytes.length });
  res.end(bytes);
};

// A whole raw HTTP/1.1 answer written to the socket, past Node's header checks.
const writeRaw = (res, fault) => {
  const body = fault.bodyBase64 !== undefined ? Buffer.from(fault.bodyBase64, 'base64') : Buffer.from(fault.body ?? '', 'utf8');
  let head = `HTTP/1.1 ${fault.status || 200} Raw\r\n`;
  for (const [name, value] of Object.entries(fault.headers || {})) head += `${name}: ${value}\r\n`;
  head += `content-length: ${body.length}\r\nconnection: close\r\n\r\n`;
  const socket = res.socket;
  socket.end(Buffer.concat([Buffer.from(head, 'latin1'), body]));
};

// A JSON array of `bytes` bytes, streamed so the peer never holds it.
const writeOverCap = (res, bytes, headers) => {
  res.writeHead(200, { 'content-type': 'application/json', ...headers, 'content-length': bytes });
  const chunk = Buffer.alloc(1 << 20, 0x20);
  let left = bytes - 2;
  res.write('[');
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, chunk.length);
      left -= n;
      if (!res.write(chunk.subarray(0, n))) { res.once('drain', pump); return; }
    }
    res.end(']');
  };
  res.on('error', () => {});
  pump();
};

const takeFault = (name) => {
  const index = control.faults.findIndex((f) => !f.writes && !f.storage && (!f.shape || f.shape === name));
  if (index < 0) return scheduledFault('shapes');
  return control.faults.splice(index, 1)[0];
};

const MAX_WRITE_BODY = 8 * 1024 * 1024;

// Faults marked {"writes": true} are used by one write POST each (queued
// ones first, then the seeded schedule's). Before the apply: "delay" {ms}
// (then as usual), "status" {status, retryAfter, body}, "html502",
// "redirect" {location}, "dropBeforeApply". After the apply:
// "dropAfterApply", "cut" (half the reply, then the connection closed),
// "holdReply" {ms} (answered after ms, 30 s by default, or on a release),
// "echo" {duplicate, deferTables} (the shape log entries reshaped, see
// reshapeEchoes; the reply as usual).
const takeWriteFault = () => {
  const index = control.faults.findIndex((f) => f.writes);
  return index < 0 ? scheduledFault('writes') : control.faults.splice(index, 1)[0];
};

// ---- Storage settings ----
// GET /api/storage/rclone-config answers settings.storage[user]: a reply
// object (as JSON), or {raw, contentType, status} sent as is; 404 for a user
// without one. Faults marked {"storage": true} are used by one storage GET
// each: "status" {status}, "redirect" {location}, "delay" {ms} (then as
// usual), "cut" (half the reply, then the connection closed), "raw" {raw,
// contentType, status}.
const takeStorageFault = () => {
  const index = control.faults.findIndex((f) => f.storage);
  return index < 0 ? undefined : control.faults.splice(index, 1)[0];
};

const handleStorage = async (req, res) => {
  const who = await authenticate(req);
  if (!who.user) return sendJson(res, who.status, { message: who.message });
  const fault = takeStorageFault();
  if (fault?.kind === 'delay') await new Promise((resume) => setTimeout(resume, fault.ms || 2000));
  if (fault?.kind === 'status') return sendJson(res, fault.status, { message: 'storage fault' });
  if (fault?.kind === 'redirect') {
    return writeAnswer(res, { status: 302, headers: { location: fault.location || '/api/storage/elsewhere' }, body: '' });
  }
  const reply = fault?.kind === 'raw' ? fault : (state.settings.storage || {})[who.user];
  if (reply === undefined) return sendJson(res, 404, { message: 'no storage for this user' });
  const raw = reply.raw !== undefined;
  const text = raw ? String(reply.raw) : JSON.stringify(reply);
  const status = raw && reply.status ? reply.status : 200;
  const contentType = raw && reply.contentType ? reply.contentType : 'application/json';
  if (fault?.kind === 'cut') {
    res.writeHead(status, { 'content-type': contentType, 'content-length': Buffer.byteLength(text) });
    res.flushHeaders();
    await new Promise((resume) => setTimeout(resume, 100)); // the head arrives before the cut
    res.write(text.slice(0, Math.floor(text.length / 2)));
    req.socket.destroy();
    return undefined;
  }
  res.writeHead(status, { 'content-type': contentType, 'content-length': Buffer.byteLength(text) });
  res.end(text);
  return undefined;
};

// ---- Faults of the tick tests ----
// A write reply of the fault's status (200) and content type: its `text`
// when given (nothing applied), else the real reply's JSON text.
const sendReplyFault = (res, fault, text) => {
  const bytes = Buffer.from(text, 'utf8');
  const headers = { 'content-length': bytes.length };
  if (fault.contentType !== undefined) headers['content-type'] = fault.contentType;
  res.writeHead(fault.status || 200, headers);
  res.end(bytes);
};
const drainBody = (req) => new Promise((resolve) => { req.on('data', () => {}); req.on('end', resolve); req.on('error', resolve); });
// A shape answer of one message written as the message object alone.
const singleMessageBody = (answer) => {
  if (Array.isArray(answer.body) && answer.body.length === 1) answer.body = answer.body[0];
};
// ---- end of the tick tests' faults ----

const handleWrites = async (req, res) => {
  const fault = takeWriteFault();
  if (fault?.kind === 'reply' && fault.text !== undefined) { await drainBody(req); return sendReplyFault(res, fault, fault.text); }
  if (fault?.kind === 'delay') await new Promise((resume) => setTimeout(resume, fault.ms || 2000));
  if (fault?.kind === 'status') {
    if (fault.ms) await new Promise((resume) => setTimeout(resume, fault.ms)); // tick tests: a late refusal
    const headers = fault.retryAfter !== undefined ? { 'retry-after': fault.retryAfter } : {};
    return sendJson(res, fault.status, fault.body ?? { message: '' }, headers);
  }
  if (fault?.kind === 'html502') {
    return writeAnswer(res, { status: 502, contentType: 'text/html', body: '<html><body><h1>502 Bad Gateway</h1></body></html>' });
  }
  if (fault?.kind === 'redirect') {
    return writeAnswer(res, { status: 302, headers: { location: fault.location || '/sync/writes-elsewhere' }, body: '' });
  }
  if (fault?.kind === 'dropBeforeApply') { req.socket.destroy(); return undefined; }
  const who = await authenticate(req);
  if (!who.user) return sendJson(res, who.status, { message: who.message });
  const { user } = who;
  let body;
  try {
    const text = await new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (chunk) => {
        size += chunk.length;
        if (size > MAX_WRITE_BODY) { reject(new Error('write body too large')); req.destroy(); return; }
        chunks.push(chunk);
      });
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      req.on('error', reject);
    });
    body = JSON.parse(text);
  } catch (error) {
    return sendJson(res, 400, { message: String(error.message || error) });
  }
  if (!body || typeof body.client_batch_id !== 'string' || !Array.isArray(body.mutations) || !body.mutations.length) {
    return sendJson(res, 400, { message: 'a write needs a client_batch_id and mutations' });
  }
  if (body.mutations.length > 1000) return sendJson(res, 413, { message: 'too many mutations' });
  const stored = state.batches.get(body.client_batch_id);
  if (stored) {
    if (stored.body !== canonical(body)) return sendJson(res, 409, { message: 'client_batch_id reused with another body' });
    return sendJson(res, 200, stored.reply);
  }
  const txBefore = state.tx;
  record({ write: { user, body } });
  if (fault?.kind === 'echo') reshapeEchoes(txBefore, fault);
  const reply = state.batches.get(body.client_batch_id).reply;
  if (fault?.kind === 'dropAfterApply') { req.socket.destroy(); return undefined; }
  if (fault?.kind === 'reply') return sendReplyFault(res, fault, JSON.stringify(reply));
  if (fault?.kind === 'cut') return writeAnswer(res, { status: 200, body: reply }, fault);
  if (fault?.kind === 'holdReply') {
    await new Promise((resume) => {
      let timer;
      const done = () => { clearTimeout(timer); control.held.delete(done); resume(); };
      timer = setTimeout(done, fault.ms || 30000);
      control.held.add(done);
      res.on('close', done);
    });
    if (res.destroyed || res.writableEnded) return undefined;
  }
  return sendJson(res, 200, reply);
};

const handleShape = async (req, res, url, name) => {
  const fault = takeFault(name);
  if (fault?.kind === 'delay') await new Promise((resume) => setTimeout(resume, fault.ms || 2000));
  if (fault?.kind === 'raw') return writeRaw(res, fault);
  if (fault?.kind === 'html502') {
    return writeAnswer(res, { status: 502, contentType: 'text/html', body: '<html><body><h1>502 Bad Gateway</h1></body></html>' }, fault);
  }
  if (fault?.kind === 'redirect') {
    return writeAnswer(res, { status: 302, headers: { location: fault.location || '/sync/shapes/redirect-target' }, body: '' }, fault);
  }
  if (fault?.kind === 'status') {
    const headers = fault.retryAfter !== undefined ? { 'retry-after': fault.retryAfter } : {};
    return writeAnswer(res, { status: fault.status, contentType: fault.contentType, headers, body: fault.body ?? { message: '' } }, fault);
  }
  const who = await authenticate(req);
  if (!who.user) return writeAnswer(res, { status: who.status, body: { message: who.message } }, fault);
  const { user } = who;
  const table = BY_NAME[name];
  if (!table) return writeAnswer(res, { status: 404, body: { message: `unknown shape ${name}` } }, fault);
  if (fault?.kind === 'overCap') return writeOverCap(res, fault.bytes, { 'electric-handle': handleOf(table), 'electric-offset': '0_0' });
  let answer = shapeAnswer(user, table, url.searchParams);
  if (answer.empty && url.searchParams.get('live') === 'true') {
    // Held until a change for this user and shape, or the hold time.
    await new Promise((resume) => {
      const waiter = { key: `${user}|${table}`, wake: () => { clearTimeout(timer); waiters.delete(waiter); resume(); } };
      const timer = setTimeout(waiter.wake, Number(state.settings.liveHoldMs) || 1000);
      waiters.add(waiter);
      req.on('close', waiter.wake);
    });
    if (res.destroyed) return undefined;
    answer = shapeAnswer(user, table, url.searchParams);
  }
  if (fault?.kind === 'mustRefetch' && answer.status === 200) {
    answer.body.splice(Math.min(1, answer.body.length), 0, { headers: { control: 'must-refetch' } });
  }
  if (fault?.kind === 'single') singleMessageBody(answer);
  return writeAnswer(res, answer, fault);
};

openJournal();
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.on('request', async (req, res) => {
  res.on('error', () => {});
  try {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname.startsWith('/control')) return await handleControl(req, res, url);
    control.counters[url.pathname] = (control.counters[url.pathname] || 0) + 1;
    control.requests.push(req.url);
    if (control.requests.length > 500) control.requests.shift();
    const shape = /^\/sync\/shapes\/([^/]+)$/.exec(url.pathname);
    if (req.method === 'GET' && shape) return await handleShape(req, res, url, shape[1]);
    if (req.method === 'POST' && url.pathname === '/sync/writes') return await handleWrites(req, res);
    if (req.method === 'GET' && url.pathname === '/api/storage/rclone-config') return await handleStorage(req, res);
    return sendJson(res, 404, { message: 'Not found' });
  } catch (error) {
    log('backend peer error:', error.stack || error);
    if (!res.headersSent) sendJson(res, 500, { message: 'peer failure' });
    else res.destroy();
    return undefined;
  }
});
server.listen(Number(portArg || 0), '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
