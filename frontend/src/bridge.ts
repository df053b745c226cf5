// The page side of the loopback bridge: calls, events, channels, the binary
// frames and the live pools.
//
// installBridge() is what the native core injects into every page it serves
// (built on its own as bridge.js); it defines window.__BRINDLECOURT__ over the
// WebSocket of the page's own web view: the "bridge" beside the page's folder,
// "/v/<web view>/" (which the session cookie the core gave for the page's
// printed address stands for) or "/w/<token>/" (a page still at its token's
// address). When the
// socket closes, pending calls are rejected and the socket is opened again;
// listeners stay registered. The main window's bundle reaches that object
// through pageBridge() and mirrors live pools over it with mirrorPool().
import { call, commands, listen, pools, type PoolName, type Sealed } from './commands';
import { failureWords } from './lib/plain_words';
import type { PoolNear } from '../../src/bindings/bindings';

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

// One frame of a streamed tab: its JPEG image and what the header says.
export interface TabFrame {
  tabId: string;
  width: number;
  height: number;
  sequence: number;
  image: Uint8Array;
}

export type BinaryFrame = { kind: 'reply'; id: number; bytes: Uint8Array } | ({ kind: 'tab' } & TabFrame);

export interface PageBridge {
  // Resolves with the command's value, or a Uint8Array when the reply came
  // as a binary frame.
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (event: BridgeEvent) => void): () => void;
  channel(id: unknown, cb: (data: unknown) => void): () => void;
  // cb(true) when the socket opens, cb(false) when an open socket closes.
  connection(cb: (open: boolean) => void): () => void;
  connected(): boolean;
  // The frames of one streamed tab, as they arrive.
  tabFrames(tabId: string, cb: (frame: TabFrame) => void): () => void;
  // How many callbacks are registered, so a page can check it let go of them.
  listenerCount(): number;
}

// The part of a bridge that the pool mirror needs (tests give a double).
export type PoolBridge = Pick<PageBridge, 'connection'> & (Pick<PageBridge, 'invoke' | 'listen'> | Sealed);

const REPLY_KIND = 1;
const TAB_FRAME_KIND = 2;

function u64(view: DataView, at: number): number | null {
  const low = view.getUint32(at, true);
  const high = view.getUint32(at + 4, true);
  // 2^53 and above cannot be told apart as a number.
  if (high >= 0x200000) return null;
  return high * 0x100000000 + low;
}

// The bytes as UTF-8 text, or null when they are not UTF-8. Works where the
// page has no TextDecoder (the script also runs in bare script contexts).
function utf8(bytes: Uint8Array): string | null {
  let escaped = '';
  for (const b of bytes) escaped += '%' + (b < 16 ? '0' : '') + b.toString(16);
  try {
    return decodeURIComponent(escaped);
  } catch {
    return null;
  }
}

// Reads one binary WebSocket frame (its bytes are the message's own, so the
// reply's bytes and the image are views on them, not copies): a one-byte kind, then kind 1: the call id
// (8 bytes, unsigned little-endian) and the reply's bytes; kind 2: the tab
// id's length (one byte) and its UTF-8 bytes, width and height (4 bytes
// each), a sequence number (8 bytes), all little-endian, then the image.
export function parseBinaryFrame(data: ArrayBuffer | Uint8Array): BinaryFrame | { error: string } {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length === 0) return { error: 'an empty binary frame' };
  const kind = bytes[0];
  if (kind === REPLY_KIND) {
    if (bytes.length < 9) return { error: 'a reply frame of ' + bytes.length + ' bytes is shorter than its header' };
    const id = u64(view, 1);
    if (id === null) return { error: 'a reply frame names a call id past 2^53' };
    return { kind: 'reply', id, bytes: bytes.subarray(9) };
  }
  if (kind === TAB_FRAME_KIND) {
    if (bytes.length < 2) return { error: 'a tab frame of 1 byte is shorter than its header' };
    const idLength = bytes[1];
    const header = 2 + idLength + 16;
    if (bytes.length < header) {
      return { error: 'a tab frame of ' + bytes.length + ' bytes is shorter than its ' + header + '-byte header' };
    }
    if (idLength === 0) return { error: 'a tab frame has an empty tab id' };
    const tabId = utf8(bytes.subarray(2, 2 + idLength));
    if (tabId === null) return { error: "a tab frame's tab id is not UTF-8" };
    const at = 2 + idLength;
    const sequence = u64(view, at + 8);
    if (sequence === null) return { error: "a tab frame's sequence number is past 2^53" };
    return {
      kind: 'tab',
      tabId,
      width: view.getUint32(at, true),
      height: view.getUint32(at + 4, true),
      sequence,
      image: bytes.subarray(header),
    };
  }
  return { error: 'a binary frame of unknown kind ' + kind };
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

interface BridgeWindow {
  location: { pathname: string; protocol: string; host: string };
  WebSocket: typeof WebSocket;
  __BRINDLECOURT__?: PageBridge;
}

// Defines window.__BRINDLECOURT__ (once) and opens the socket.
export function installBridge(win: BridgeWindow): void {
  if (win.__BRINDLECOURT__) return;

  const match = /^\/(?:w\/[A-Za-z0-9_-]+|v\/[A-Za-z0-9_:~-]+)\//.exec(win.location.pathname);
  const socketUrl = match ? (win.location.protocol === 'https:' ? 'wss://' : 'ws://') + win.location.host + match[0] + 'bridge' : null;

  let nextId = 1;
  const pending = new Map<number, Pending>();
  let unsent: string[] = []; // frames written while no socket was open
  const listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  const channels = new Map<unknown, Set<(data: unknown) => void>>();
  const streams = new Map<string, Set<(frame: TabFrame) => void>>();
  const watchers = new Set<(open: boolean) => void>();
  let open = false;
  let socket: WebSocket | null = null;
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let retryDelay = 100;

  const report = (error: unknown) => {
    setTimeout(() => {
      throw error;
    }, 0);
  };

  function callEach<T>(set: Set<(value: T) => void> | undefined, value: T) {
    if (!set) return;
    for (const cb of Array.from(set)) {
      try {
        cb(value);
      } catch (error) {
        report(error);
      }
    }
  }

  function failPending(error: unknown) {
    const waiting = Array.from(pending.values());
    pending.clear();
    unsent = [];
    for (const p of waiting) p.reject(error);
  }

  function scheduleReconnect() {
    if (retryTimer !== null) return;
    retryTimer = setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  }

  function receiveText(text: string) {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== 'object') return;
    if ('event' in msg) {
      callEach(listeners.get(msg.event as string), { event: msg.event as string, payload: msg.payload });
    } else if ('channel' in msg) {
      callEach(channels.get(msg.channel), msg.data);
    } else if ('id' in msg) {
      const p = pending.get(msg.id as number);
      if (!p) return;
      pending.delete(msg.id as number);
      if ('ok' in msg) p.resolve(msg.ok);
      else if ('err' in msg) p.reject(msg.err);
      else p.reject(new Error(String(msg.error)));
    } else if ('error' in msg) {
      console.error('[bridge] ' + msg.error);
    }
  }

  function receiveBinary(data: Uint8Array) {
    const frame = parseBinaryFrame(data);
    if ('error' in frame) {
      console.error('[bridge] ' + frame.error);
      return;
    }
    if (frame.kind === 'reply') {
      const p = pending.get(frame.id);
      if (!p) return;
      pending.delete(frame.id);
      p.resolve(frame.bytes);
      return;
    }
    const { kind: _kind, ...tab } = frame;
    callEach(streams.get(tab.tabId), tab);
  }

  // The socket gets only the events the page listens to: the first callback
  // for a name sends {"listen": name}, the last one going {"unlisten": name},
  // and every new socket is told the whole set before anything else.
  function sendListen(kind: 'listen' | 'unlisten', event: string) {
    if (socket !== null && socket.readyState === 1) socket.send(JSON.stringify({ [kind]: event }));
  }

  function connect() {
    retryTimer = null;
    let ws: WebSocket;
    try {
      ws = new win.WebSocket(socketUrl as string);
    } catch (error) {
      failPending(error);
      scheduleReconnect();
      return;
    }
    ws.binaryType = 'arraybuffer';
    socket = ws;
    ws.onopen = () => {
      retryDelay = 100;
      open = true;
      listeners.forEach((_set, event) => ws.send(JSON.stringify({ listen: event })));
      const frames = unsent;
      unsent = [];
      for (const frame of frames) ws.send(frame);
      callEach(watchers, true);
    };
    ws.onmessage = (e: MessageEvent) => {
      const data: unknown = e.data;
      if (typeof data === 'string') receiveText(data);
      // By tag, not instanceof: the socket may belong to another realm.
      else if (Object.prototype.toString.call(data) === '[object ArrayBuffer]') receiveBinary(new Uint8Array(data as ArrayBuffer));
      // A view may lie in a buffer its socket reuses: copied.
      else if (ArrayBuffer.isView(data)) receiveBinary(new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice());
    };
    ws.onerror = () => {}; // a close always follows
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      const wasOpen = open;
      open = false;
      failPending(new Error('the bridge connection closed'));
      // Pages read again after the next open; a socket that never opened
      // changes nothing they could see.
      if (wasOpen) callEach(watchers, false);
      scheduleReconnect();
    };
  }

  function invoke(name: string, args?: unknown): Promise<unknown> {
    if (typeof name !== 'string' || name === '') return Promise.reject(new TypeError('invoke needs a command name'));
    if (socketUrl === null) return Promise.reject(new Error('this page has no bridge token'));
    const id = nextId++;
    let frame: string;
    try {
      frame = JSON.stringify({ id, cmd: name, args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      if (socket !== null && socket.readyState === 1) {
        socket.send(frame);
      } else {
        unsent.push(frame);
        if (socket === null && retryTimer === null) connect();
      }
    });
  }

  // `onFirst` and `onLast` are told when the key gains its first callback
  // and loses its last one.
  function subscribe<K, V>(
    table: Map<K, Set<(v: V) => void>>,
    key: K,
    cb: (v: V) => void,
    onFirst?: (key: K) => void,
    onLast?: (key: K) => void,
  ): () => void {
    if (typeof cb !== 'function') throw new TypeError('a callback is needed');
    let set = table.get(key);
    if (!set) {
      set = new Set();
      table.set(key, set);
      if (onFirst) onFirst(key);
    }
    const entry = (value: V) => cb(value);
    const mine = set;
    mine.add(entry);
    return () => {
      if (!mine.delete(entry)) return;
      if (mine.size === 0 && table.get(key) === mine) {
        table.delete(key);
        if (onLast) onLast(key);
      }
    };
  }

  const api: PageBridge = {
    invoke,
    listen: (event, cb) =>
      subscribe(
        listeners,
        String(event),
        cb,
        (name) => sendListen('listen', name),
        (name) => sendListen('unlisten', name),
      ),
    channel: (id, cb) => subscribe(channels, id, cb),
    tabFrames: (tabId, cb) => subscribe(streams, String(tabId), cb),
    connection(cb) {
      if (typeof cb !== 'function') throw new TypeError('a callback is needed');
      const entry = (value: boolean) => cb(value);
      watchers.add(entry);
      return () => {
        watchers.delete(entry);
      };
    },
    connected: () => open,
    listenerCount() {
      let n = watchers.size;
      for (const table of [listeners, channels, streams] as Map<unknown, Set<unknown>>[]) {
        table.forEach((set) => {
          n += set.size;
        });
      }
      return n;
    },
  };
  Object.defineProperty(win, '__BRINDLECOURT__', { value: Object.freeze(api), writable: false, configurable: false });

  if (socketUrl !== null) connect();
}

// The page's bridge, or null on a page the core did not serve.
export function pageBridge(): PageBridge | null {
  return (globalThis as { __BRINDLECOURT__?: PageBridge }).__BRINDLECOURT__ ?? null;
}

// A failure as a person reads it (lib/plain_words.ts); pages show this.
export function errorText(error: unknown): string {
  return failureWords(error, rawErrorText);
}

// A failure's text as the core wrote it: for logs and for telling refusals apart.
export function rawErrorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof (error as { message?: unknown }).message === 'string') return (error as { message: string }).message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// A mirror of one live pool. It listens before it subscribes, keeps the
// change events that arrive before the subscription's reply and applies them
// after the reply's rows, so nothing committed in between is lost. It reads
// again when the database reports lost events and after a reconnect.

export type Row = Record<string, unknown> & { id?: string };

export interface Pool<R = Row> {
  name: PoolName;
  contextId: string | null;
  // The rows, in the order they first arrived.
  rows(): R[];
  get(id: string): R | undefined;
  // The text of the last failed read, or null.
  error(): string | null;
  loading(): boolean;
  // While the pool is read: the part of the canvas whose rows are all in, or null.
  near(): Near | null;
  reload(): void;
  // Removes every listener; onChange is not called again.
  close(): void;
}

// A part of a canvas in canvas fractions and the size of a card of the
// pool at scale 1: a card pool given one reads the rows reaching it first.
export type Near = PoolNear;

interface Change {
  id: string;
  __op__?: string;
  __source__?: string;
  [key: string]: unknown;
}

// A rest copy is one step of the engine's: on a pool of thousands of rows
// it takes about half the time of setting each key in a loop.
function withoutMarkers(entry: Change): Row {
  const { __op__: _op, __source__: _source, ...row } = entry;
  return row;
}

// A first read in the columns shape as rows: each row built key by key in
// the columns' order, the order its entry's keys would have had. A column
// named in `same` holds that one value in every row and is left out of each
// row's list. Rows without a text id, or whose list has another length than
// the columns not in `same`, are skipped, as entries without an id are.
// Each row is a copy of one made first with every key in place and the
// shared values in it: the engine copies that in one step and keeps its
// shape, where adding the keys one by one took a step each (about 1.7 times
// as long for a large canvas's thousands of notes).
function rowsOfColumns(columns: unknown, same: unknown, values: unknown, into: Map<string, Row>, before?: Map<string, Row>) {
  if (!Array.isArray(columns) || !Array.isArray(values)) return;
  const keys: string[] = columns.filter((c) => typeof c === 'string');
  if (keys.length !== columns.length) return;
  const once = same !== null && typeof same === 'object' && !Array.isArray(same) ? (same as Record<string, unknown>) : {};
  const shape: Row = {};
  // The listed columns a row keeps, and where each stands in its list.
  const own: string[] = [];
  const at: number[] = [];
  let listed = 0;
  for (const k of keys) {
    const fixed = Object.prototype.hasOwnProperty.call(once, k);
    // A marker column is no part of a row.
    const kept = k !== '__op__' && k !== '__source__';
    if (kept) shape[k] = fixed ? once[k] : null;
    if (fixed) continue;
    if (kept) {
      own.push(k);
      at.push(listed);
    }
    listed += 1;
  }
  for (const list of values) {
    if (!Array.isArray(list) || list.length !== listed) continue;
    const row: Row = { ...shape };
    for (let j = 0; j < own.length; j += 1) row[own[j]] = list[at[j]];
    if (typeof row.id !== 'string') continue;
    // A row read before as it is now stays the same object, so a card drawn from it is not drawn again.
    const was = before?.get(row.id);
    into.set(row.id, was && keys.every((k) => was[k] === row[k]) ? was : row);
  }
}

type ColumnsReply = { columns?: unknown; same?: unknown; rows?: unknown };

export function mirrorPool<R = Row>(
  bridge: PoolBridge,
  wanted: { name: PoolName; contextId?: string | null; near?: Near | Promise<Near | null> | null },
  onChange: (pool: Pool<R>) => void = () => {},
): Pool<R> {
  const { name } = wanted;
  const contextId = wanted.contextId ?? null;
  const snapshot = name === pools.appState;
  let rows = new Map<string, Row>();
  // The first read asks for the rows near `ask` (once it is known, when it
  // is to come) before the rest; `part` is what those cover until the rest is in.
  let ask = snapshot ? null : (wanted.near ?? null);
  let part: Near | null = null;
  let error: string | null = null;
  let loading = false;
  let early: unknown[] = [];
  let generation = 0;
  let closed = false;
  const stops: (() => void)[] = [];

  const notify = () => {
    if (!closed) onChange(api);
  };

  function applyChange(entry: unknown) {
    if (!entry || typeof entry !== 'object' || typeof (entry as Change).id !== 'string') return;
    const change = entry as Change;
    if (change.__op__ === 'DELETE') rows.delete(change.id);
    else if (change.__op__ === 'INSERT') rows.set(change.id, withoutMarkers(change));
  }

  function setSnapshot(list: unknown) {
    rows = new Map();
    (Array.isArray(list) ? list : []).forEach((row, i) => rows.set(String(i), row as Row));
  }

  function load() {
    const mine = ++generation;
    loading = true;
    early = [];
    part = null;
    const near = ask;
    ask = null;
    const stale = () => closed || mine !== generation;
    // The pools a view asks for at once send their parts first: each is
    // asked in a microtask, the rest of each in one after it.
    const asked =
      near &&
      Promise.resolve(near).then((box) => {
        if (!box || stale()) return;
        // A part that fails or comes after the rest is only not seen.
        call(bridge, commands.subscribePoolChanges(name, contextId, box)).then(
          (reply) => {
            if (stale() || !loading) return;
            const r = (reply ?? {}) as ColumnsReply;
            rowsOfColumns(r.columns, r.same, r.rows, rows);
            part = box;
            notify();
          },
          () => {},
        );
      });
    const whole = (): Promise<unknown> =>
      snapshot ? call(bridge, commands.subscribePoolSnapshot(name)) : call(bridge, commands.subscribePoolChanges(name, contextId));
    const request = asked ? asked.then(() => (stale() ? null : whole())) : whole();
    request.then(
      (reply) => {
        if (closed || mine !== generation) return;
        const r = (reply ?? {}) as ColumnsReply & { initialRows?: unknown; initialChanges?: unknown[] };
        if (snapshot) {
          setSnapshot(r.initialRows);
          // A snapshot event newer than the read wins.
          if (early.length > 0) setSnapshot(early[early.length - 1]);
        } else {
          const before = rows;
          rows = new Map();
          for (const entry of r.initialChanges || []) applyChange(entry);
          rowsOfColumns(r.columns, r.same, r.rows, rows, before);
          for (const entry of early) applyChange(entry);
        }
        early = [];
        part = null;
        loading = false;
        error = null;
        notify();
      },
      (failure) => {
        if (closed || mine !== generation) return;
        loading = false;
        early = [];
        error = errorText(failure);
        notify();
      },
    );
  }

  if (snapshot) {
    stops.push(
      listen(bridge, 'db-pool-snapshot-event', (event) => {
        const payload = event && (event.payload as { name?: unknown; rows?: unknown } | null);
        if (!payload || payload.name !== name) return;
        if (loading) {
          early.push(payload.rows);
        } else {
          setSnapshot(payload.rows);
          notify();
        }
      }),
    );
  } else {
    stops.push(
      listen(bridge, 'db-pool-changes-event', (event) => {
        const sets = event && (event.payload as { sets?: unknown } | null)?.sets;
        if (!Array.isArray(sets)) return;
        let changed = false;
        for (const set of sets) {
          if (!set || set.name !== name || (set.contextId ?? null) !== contextId) continue;
          if (!Array.isArray(set.changes)) continue;
          if (loading) {
            early.push(...set.changes);
          } else {
            set.changes.forEach(applyChange);
            changed = true;
          }
        }
        if (changed) notify();
      }),
    );
  }
  stops.push(listen(bridge, 'db-projection-invalidated-event', () => load()));
  stops.push(
    bridge.connection((isOpen) => {
      if (isOpen) load();
    }),
  );

  const api: Pool<R> = {
    name,
    contextId,
    rows: () => Array.from(rows.values()) as R[],
    get: (id) => rows.get(id) as R | undefined,
    error: () => error,
    loading: () => loading,
    near: () => part,
    reload: load,
    close() {
      if (closed) return;
      closed = true;
      generation += 1;
      stops.splice(0).forEach((stop) => stop());
    },
  };
  load();
  return api;
}
