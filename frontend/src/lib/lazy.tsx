// Screens fetched on first use, so that the first screen's bundle stays
// small: "Loading…" while a screen's file comes, and a clear error in the view
// when it cannot come (the page server gone, say). A failed fetch is tried
// again on the next visit.
import { signal, type Signal } from '@preact/signals';
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';

export interface Chunk<M> {
  // What the error names: "the settings could not be loaded".
  readonly what: string;
  // The module, once it has come.
  readonly module: Signal<M | null>;
  load(): Promise<M>;
}

export function chunk<M>(what: string, fetch: () => Promise<M>): Chunk<M> {
  const module = signal<M | null>(null);
  let pending: Promise<M> | null = null;
  return {
    what,
    module,
    load() {
      pending ??= fetch().then(
        (m) => {
          module.value = m;
          return m;
        },
        (e: unknown) => {
          pending = null;
          throw e;
        },
      );
      return pending;
    },
  };
}

// The chunk's view once its module is here.
export function OnDemand<M>({ chunk, view }: { chunk: Chunk<M>; view: (m: M) => JSX.Element }) {
  const m = chunk.module.value;
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (m) return undefined;
    let shown = true;
    chunk.load().catch((e: unknown) => {
      if (shown) setFailure(errorText(e));
    });
    return () => {
      shown = false;
    };
  }, [chunk]);
  if (m) return view(m);
  if (failure !== null) {
    return <p class="error" role="alert" data-error="screen">{`The ${chunk.what} could not be loaded: ${failure}`}</p>;
  }
  return (
    <p class="loading" role="status">
      Loading…
    </p>
  );
}
