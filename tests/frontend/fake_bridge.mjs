// A bridge double for the pure modules: invokes wait until the test answers
// them, events and connection changes are pushed by the test.
export function fakeBridge() {
  const calls = [];
  const listeners = new Map();
  const watchers = new Set();
  const count = () => Array.from(listeners.values()).reduce((n, s) => n + s.size, 0) + watchers.size;
  return {
    calls,
    listenerCount: count,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject }));
    },
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (v) => cb(v);
      listeners.get(name).add(entry);
      return () => listeners.get(name).delete(entry);
    },
    connection(cb) {
      const entry = (v) => cb(v);
      watchers.add(entry);
      return () => watchers.delete(entry);
    },
    emit(event, payload) {
      for (const cb of Array.from(listeners.get(event) || [])) cb({ event, payload });
    },
    reconnect() {
      for (const cb of Array.from(watchers)) cb(false);
      for (const cb of Array.from(watchers)) cb(true);
    },
  };
}

export const tick = () => new Promise((resolve) => setImmediate(resolve));
