// Pending writes keyed by id: the latest value of each key is sent once the
// key has been quiet for `delay` ms, or at once by flush(key) / flushAll().
// `send(key, value)` returns a promise; flushAll() resolves when every
// write it started has settled, with the failures as [key, error] pairs.

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(id: unknown): void;
}

// The page's own timers by default; setTimeout must be called unbound.
const pageTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export type Failure<K> = [K, unknown];

export interface PendingWrites<K, V> {
  write(key: K, value: V): void;
  flush(key: K): Promise<Failure<K> | null>;
  flushAll(): Promise<Failure<K>[]>;
  pending(): number;
  has(key: K): boolean;
  // The value waiting to be sent for `key`, if any.
  peek(key: K): V | undefined;
  cancel(key: K): void;
}

export function pendingWrites<K, V>(
  send: (key: K, value: V) => Promise<unknown>,
  delay: number,
  timers: Timers = pageTimers,
): PendingWrites<K, V> {
  const waiting = new Map<K, { value: V; timer: unknown }>();

  function fire(key: K): Promise<Failure<K> | null> {
    const entry = waiting.get(key);
    if (!entry) return Promise.resolve(null);
    waiting.delete(key);
    timers.clear(entry.timer);
    return Promise.resolve()
      .then(() => send(key, entry.value))
      .then(
        () => null,
        (error): Failure<K> => [key, error],
      );
  }

  return {
    write(key, value) {
      const old = waiting.get(key);
      if (old) timers.clear(old.timer);
      waiting.set(key, {
        value,
        timer: timers.set(() => {
          fire(key);
        }, delay),
      });
    },
    flush: fire,
    async flushAll() {
      const results = await Promise.all(Array.from(waiting.keys()).map(fire));
      return results.filter((r): r is Failure<K> => r !== null);
    },
    pending: () => waiting.size,
    has: (key) => waiting.has(key),
    peek: (key) => waiting.get(key)?.value,
    cancel(key) {
      const entry = waiting.get(key);
      if (entry) timers.clear(entry.timer);
      waiting.delete(key);
    },
  };
}

// One run at a time, none waited for: a trigger while a run is in flight
// asks for a single run after it, however many triggers came meanwhile (the
// run reads the newest input itself). The first key of a burst is answered
// at once and typing never piles requests up behind a slow answer.
export interface SerialRuns {
  trigger(): void;
  busy(): boolean;
}

export function serialRuns(run: () => Promise<unknown>): SerialRuns {
  let running = false;
  let again = false;
  const start = () => {
    running = true;
    again = false;
    Promise.resolve()
      .then(run)
      .catch(() => undefined)
      .then(() => {
        running = false;
        if (again) start();
      });
  };
  return {
    trigger() {
      if (running) again = true;
      else start();
    },
    busy: () => running,
  };
}
