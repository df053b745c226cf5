// A mirror of one live pool. It listens before it subscribes, keeps the
// change events that arrive before the subscription's reply and applies them
// after the reply's rows, so nothing committed in between is lost. It reads
// again when the database reports lost events and after a reconnect.
//
//   const pool = mirrorPool(bridge, { name, contextId }, onChange);
//   pool.rows()   -> the rows, in the order they first arrived
//   pool.error()  -> the text of the last failed read, or null
//   pool.close()  -> removes every listener; onChange is not called again
//
// `bridge` is window.__BRINDLECOURT__ (or a test double with the same
// invoke, listen and connection).

export const SNAPSHOT_POOL = 'pool.appState';

function withoutMarkers(entry) {
  const row = {};
  for (const key of Object.keys(entry)) {
    if (key !== '__op__' && key !== '__source__') row[key] = entry[key];
  }
  return row;
}

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export function mirrorPool(bridge, { name, contextId = null }, onChange = () => {}) {
  const snapshot = name === SNAPSHOT_POOL;
  let rows = new Map();
  let error = null;
  let loading = false;
  let early = [];
  let generation = 0;
  let closed = false;
  const stops = [];

  const notify = () => {
    if (!closed) onChange(api);
  };

  function applyChange(entry) {
    if (!entry || typeof entry !== 'object' || typeof entry.id !== 'string') return;
    if (entry.__op__ === 'DELETE') rows.delete(entry.id);
    else if (entry.__op__ === 'INSERT') rows.set(entry.id, withoutMarkers(entry));
  }

  function setSnapshot(list) {
    rows = new Map();
    (Array.isArray(list) ? list : []).forEach((row, i) => rows.set(String(i), row));
  }

  function load() {
    const mine = ++generation;
    loading = true;
    early = [];
    const request = snapshot
      ? bridge.invoke('db_subscribe_pool_snapshot', { input: { name } })
      : bridge.invoke('db_subscribe_pool_changes', { input: { name, contextId } });
    request.then(
      (reply) => {
        if (closed || mine !== generation) return;
        if (snapshot) {
          setSnapshot(reply && reply.initialRows);
          // A snapshot event newer than the read wins.
          if (early.length > 0) setSnapshot(early[early.length - 1]);
        } else {
          rows = new Map();
          for (const entry of (reply && reply.initialChanges) || []) applyChange(entry);
          for (const entry of early) applyChange(entry);
        }
        early = [];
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
    stops.push(bridge.listen('db-pool-snapshot-event', (event) => {
      const payload = event && event.payload;
      if (!payload || payload.name !== name) return;
      if (loading) {
        early.push(payload.rows);
      } else {
        setSnapshot(payload.rows);
        notify();
      }
    }));
  } else {
    stops.push(bridge.listen('db-pool-changes-event', (event) => {
      const sets = event && event.payload && event.payload.sets;
      if (!Array.isArray(sets)) return;
      let changed = false;
      for (const set of sets) {
        if (!set || set.name !== name || (set.contextId ?? null) !== (contextId ?? null)) continue;
        if (!Array.isArray(set.changes)) continue;
        if (loading) {
          early.push(...set.changes);
        } else {
          set.changes.forEach(applyChange);
          changed = true;
        }
      }
      if (changed) notify();
    }));
  }
  stops.push(bridge.listen('db-projection-invalidated-event', () => load()));
  stops.push(bridge.connection((open) => {
    if (open) load();
  }));

  const api = {
    name,
    contextId,
    rows: () => Array.from(rows.values()),
    get: (id) => rows.get(id),
    error: () => error,
    loading: () => loading,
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
