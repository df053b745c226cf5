// Copy and move jobs, each with its progress bar and a way to cancel it. A
// move is the core's copy job followed by the removal of the original, so it
// shows the same progress and a cancelled move leaves the original whole; a
// destination that exists is answered as the core answers it, and can then
// be replaced by the core's move over an existing entry.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { rawErrorText } from '../bridge';

import { bridge, useGone } from '../shared';
import type { Kind } from './files_dest';
import { fileProblem, trailOf, type Places } from './files_names';
import { baseName } from './files_paths';
import { sizeText } from './files_size';
import { core } from '../lib/core';

interface Job {
  key: number;
  kind: Kind;
  jobId: string | null;
  from: string;
  to: string;
  total: number | null;
  copied: number;
  status: string;
  error: string | null;
  // The destination existed: a move may replace it, after a question.
  clash: boolean;
  asking: boolean;
  replaced: boolean;
}

const FINAL = new Set(['completed', 'cancelled', 'failed']);
const WORDS: Record<Kind, Record<string, string>> = {
  copy: {
    checking: 'Starting',
    starting: 'Starting',
    queued: 'Waiting',
    copying: 'Copying',
    cancelling: 'Cancelling',
    finalizing: 'Finishing',
    completed: 'Copied',
    cancelled: 'Cancelled',
    failed: 'Failed',
  },
  move: {
    checking: 'Starting',
    starting: 'Starting',
    queued: 'Waiting',
    copying: 'Moving',
    cancelling: 'Cancelling',
    finalizing: 'Finishing',
    removing: 'Removing the original',
    replacing: 'Replacing',
    completed: 'Moved',
    cancelled: 'Cancelled',
    failed: 'Failed',
  },
};
// The core's words for a destination that is already there.
const CLASH = 'copy destination already exists: ';
let nextChannel = Math.floor(Math.random() * 1e9);
// The list keeps every running job and the newest finished ones.
const KEPT_JOBS = 50;
const keptJobs = (all: Job[]) => {
  let over = all.length + 1 - KEPT_JOBS;
  return over <= 0 ? all : all.filter((j) => !(FINAL.has(j.status) && !j.clash && over-- > 0));
};

// A job to start: chosen in the destination dialog or dropped on the tree.
export interface Picked {
  from: string;
  to: string;
  version: number;
  run: Kind;
}

export function Jobs({ picked, places, onChanged }: { picked: Picked | null; places: Places; onChanged: () => void }) {
  const [jobs, setJobs] = useState<Job[]>([]);
  const gone = useGone();
  const words = (err: unknown) => fileProblem(rawErrorText(err), places);
  const stops = useRef<(() => void)[]>([]);
  const changed = useRef(onChanged);
  changed.current = onChanged;
  useLayoutEffect(() => () => stops.current.forEach((stop) => stop()), []);
  useLayoutEffect(() => {
    if (picked) start(picked.run, picked.from, picked.to);
  }, [picked?.version]);

  const update = (key: number, patch: Partial<Job>) => {
    if (!gone.current) setJobs((all) => all.map((j) => (j.key === key ? { ...j, ...patch } : j)));
  };
  // What is on disk changed only when a job went through (or a move's copy
  // did and its original stayed).
  const finish = (key: number, patch: Partial<Job>, onDisk = patch.status === 'completed') => {
    update(key, patch);
    if (onDisk && !gone.current) changed.current();
  };

  const run = async (kind: Kind, source: string, destination: string, key: number) => {
    if (kind === 'move') {
      // The core's scope decides which paths a move may touch, at both ends.
      try {
        await core.pathExists(source);
        await core.pathExists(destination);
      } catch (err) {
        update(key, { status: 'failed', error: words(err) });
        return;
      }
      update(key, { status: 'starting' });
    }
    const stop = bridge.channel(key, (data) => {
      const u = data as { jobId?: string; status?: string; copiedBytes?: number; error?: string | null } | null;
      if (!u || typeof u.status !== 'string') return;
      const copied = typeof u.copiedBytes === 'number' ? u.copiedBytes : 0;
      if (FINAL.has(u.status)) stop();
      if (kind === 'move' && u.status === 'completed') {
        update(key, { jobId: u.jobId ?? null, status: 'removing', copied });
        core.removePath(source).then(
          () => finish(key, { status: 'completed' }),
          (err) => finish(key, { status: 'failed', error: 'The copy is in place, but the original was not removed: ' + words(err) }, true),
        );
        return;
      }
      const failed = u.status === 'failed' ? (u.error ?? null) : null;
      const patch: Partial<Job> = {
        jobId: u.jobId ?? null,
        status: u.status,
        copied,
        error: failed === null ? null : fileProblem(failed, places),
      };
      if (kind === 'move' && failed !== null && failed.startsWith(CLASH)) patch.clash = true;
      if (FINAL.has(u.status)) finish(key, patch);
      else update(key, patch);
    });
    stops.current.push(stop);
    core.folderSize(source).then(
      (total) => update(key, { total }),
      () => {},
    );
    core.startCopyJob(source, destination, key).then(
      (jobId) => update(key, { jobId }),
      (err) => {
        stop();
        update(key, { status: 'failed', error: words(err) });
      },
    );
  };

  const start = (kind: Kind, source: string, destination: string) => {
    const key = ++nextChannel;
    setJobs((all) => [
      ...keptJobs(all),
      {
        key,
        kind,
        jobId: null,
        from: source,
        to: destination,
        total: null,
        copied: 0,
        status: kind === 'move' ? 'checking' : 'starting',
        error: null,
        clash: false,
        asking: false,
        replaced: false,
      },
    ]);
    void run(kind, source, destination, key);
  };

  const replace = (j: Job) => {
    update(j.key, { status: 'replacing', error: null, clash: false, asking: false });
    core.replaceMovePath(j.from, j.to).then(
      (result) => {
        if (result && result.status === 'completed') finish(j.key, { status: 'completed', replaced: true, copied: j.total ?? j.copied });
        else
          finish(j.key, {
            status: 'failed',
            error: typeof result?.error === 'string' ? fileProblem(result.error, places) : 'The move did not complete.',
          });
      },
      (err) => finish(j.key, { status: 'failed', error: words(err) }),
    );
  };

  return (
    <section class="jobs" aria-labelledby="jobs-title">
      <h3 id="jobs-title">Copies and moves</h3>
      {jobs.length === 0 ? (
        <p class="muted jobs-hint">Choose “Copy or move…” beside an item, or drag an item onto a folder of the tree.</p>
      ) : null}
      <ul class="copy-jobs">
        {jobs.map((j) => {
          const done = FINAL.has(j.status);
          // Without a known size the bar runs without a value until the end.
          const max = j.total ?? (done ? Math.max(j.copied, 1) : undefined);
          const value = max === undefined ? undefined : j.status === 'completed' ? max : Math.min(j.copied, max);
          const busy = j.status === 'removing' || j.status === 'replacing';
          const word = (WORDS[j.kind][j.status] ?? 'Working') + (j.replaced ? ', replacing what was there' : '');
          return (
            <li key={j.key} class="copy-job" data-kind={j.kind} data-status={j.status}>
              <span class="job-name" title={trailOf(j.to, places)}>
                {(j.kind === 'move' ? 'Move ' : 'Copy ') + baseName(j.from)} → {trailOf(j.to, places)}
              </span>
              <progress max={max} value={value} aria-label={word} />
              <span class="job-status">
                {word}
                {j.total ? ' · ' + sizeText(j.copied) + ' of ' + sizeText(j.total) : ''}
              </span>
              {j.error ? (
                <span class="error" role="alert">
                  {j.error}
                </span>
              ) : null}
              {!done && !busy && j.jobId ? (
                <button
                  type="button"
                  class="job-cancel"
                  onClick={() => core.cancelCopyJob(j.jobId as string).catch((err) => update(j.key, { error: words(err) }))}
                >
                  Cancel
                </button>
              ) : null}
              {j.clash && j.status === 'failed' && !j.asking ? (
                <button type="button" class="job-replace" onClick={() => update(j.key, { asking: true })}>
                  Replace what is there…
                </button>
              ) : null}
              {j.clash && j.status === 'failed' && j.asking ? (
                <span class="job-ask" role="group" aria-label="Replace what is there?">
                  <span>Replace “{baseName(j.to)}”? What is there now is removed.</span>{' '}
                  <button type="button" class="job-replace-yes danger" onClick={() => replace(j)}>
                    Replace
                  </button>{' '}
                  <button type="button" class="job-replace-no" onClick={() => update(j.key, { asking: false })}>
                    Keep it
                  </button>
                </span>
              ) : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
