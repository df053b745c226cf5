// The pages' way to the core: the page's bridge, and each call of the typed
// tables sent over it with the answer the core's declarations give. Pages
// send through here and never hold the bridge themselves.
import { pageBridge, type PageBridge } from '../bridge';
import {
  call,
  commands,
  listen,
  mutations,
  seal,
  type Call,
  type CommandName,
  type EventName,
  type Ok,
  type TypedEvent,
} from '../commands';

export const bridge = seal(pageBridge() as PageBridge);

// One call built elsewhere (a table of calls chosen at run time).
export function sendCall<K extends CommandName>(c: Call<K>): Promise<Ok<K>> {
  return call(bridge, c);
}

// A table of call builders as functions that send the call they build.
type Sending<T> = {
  [N in keyof T]: T[N] extends (...args: infer A) => Call<infer K> ? (...args: A) => Promise<Ok<K>> : never;
};
function sending<T extends Record<string, (...args: never[]) => Call<CommandName>>>(table: T): Sending<T> {
  const out: Record<string, unknown> = {};
  for (const [name, build] of Object.entries(table)) {
    out[name] = (...args: unknown[]) => sendCall((build as (...a: unknown[]) => Call<CommandName>)(...args));
  }
  return out as Sending<T>;
}

export const core = sending(commands);
export const db = sending(mutations);

// Hears the core's event until the returned function is called.
export function onEvent<E extends EventName>(name: E, cb: (event: TypedEvent<E>) => void): () => void {
  return listen(bridge, name, cb);
}
