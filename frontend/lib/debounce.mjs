// Pending writes keyed by id: the latest value of each key is sent once the
// key has been quiet for `delay` ms, or at once by flush(key) / flushAll().
// `send(key, value)` returns a promise; flushAll() resolves when every
// write it started has settled, with the failures as [key, error] pairs.

// The page's own timers by default; setTimeout must be called unbound.
const pageTimers = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };

export function pendingWrites(send, delay, timers = pageTimers) {
  const waiting = new Map(); // key -> { value, timer }

  function fire(key) {
    const entry = waiting.get(key);
    if (!entry) return Promise.resolve(null);
    waiting.delete(key);
    timers.clear(entry.timer);
    return Promise.resolve()
      .then(() => send(key, entry.value))
      .then(() => null, (error) => [key, error]);
  }

  return {
    write(key, value) {
      const old = waiting.get(key);
      if (old) timers.clear(old.timer);
      waiting.set(key, { value, timer: timers.set(() => fire(key), delay) });
    },
    flush: fire,
    async flushAll() {
      const results = await Promise.all(Array.from(waiting.keys()).map(fire));
      return results.filter((r) => r !== null);
    },
    pending: () => waiting.size,
    has: (key) => waiting.has(key),
    cancel(key) {
      const entry = waiting.get(key);
      if (entry) timers.clear(entry.timer);
      waiting.delete(key);
    },
  };
}
