// A bridge double for the pure modules: invokes wait until the test answers
// them, events and connection changes are pushed by the test.
import type { BridgeEvent, PoolBridge } from '../../frontend/src/bridge';

export interface FakeCall {
  cmd: string;
  args: unknown;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export function fakeBridge() {
  const calls: FakeCall[] = [];
  const listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  const watchers = new Set<(open: boolean) => void>();
  const count = () => Array.from(listeners.values()).reduce((n, s) => n + s.size, 0) + watchers.size;
  const bridge: PoolBridge & {
    calls: FakeCall[];
    listenerCount: () => number;
    emit: (event: string, payload: unknown) => void;
    reconnect: () => void;
  } = {
    calls,
    listenerCount: count,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject }));
    },
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (v: BridgeEvent) => cb(v);
      listeners.get(name)!.add(entry);
      return () => { listeners.get(name)!.delete(entry); };
    },
    connection(cb) {
      const entry = (v: boolean) => cb(v);
      watchers.add(entry);
      return () => { watchers.delete(entry); };
    },
    emit(event, payload) {
      for (const cb of Array.from(listeners.get(event) || [])) cb({ event, payload });
    },
    reconnect() {
      for (const cb of Array.from(watchers)) cb(false);
      for (const cb of Array.from(watchers)) cb(true);
    },
  };
  return bridge;
}

export const tick = () => new Promise((resolve) => setImmediate(resolve));
