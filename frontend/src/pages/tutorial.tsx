// The tutorial: a card in the sidebar that walks a new user through the
// workspace one step at a time, with "Skip tutorial" to switch it off. Its
// progress lives in the database per owner, so a reload or a restart picks
// up where it was; Diagnostics can start it again.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { commands, mutations, pools, type AnyCall } from '../commands';
import { SCENARIO_ID, STEPS, currentStep, progressCounts, readProgress } from '../lib/tutorial';
import { snack } from '../lib/snackbar';
import { useGone, usePool } from '../shared';
import { consentOwner } from './consent';
import { ConfirmDialog } from './dialogs';
import { ErrorSlot } from './error_slot';
import { core, db, sendCall } from '../lib/core';

// Statistics never fail a tutorial action.
function capture(event: Parameters<typeof commands.analyticsCapture>[0]) {
  core.analyticsCapture(event).catch(() => {});
}

function TutorialCard({ owner }: { owner: string | null }) {
  const pool = usePool(pools.userTutorialState, owner);
  const gone = useGone();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const shownAt = useRef<{ key: string; at: number } | null>(null);
  const progress = readProgress(pool.rows());
  const at = pool.loading() ? null : currentStep(progress);
  const step = at === null ? null : STEPS[at];

  // A step's end is told before the next step's start, also when the pool's
  // change draws the next step before the mutation's reply.
  const pendingEnd = useRef<(() => void) | null>(null);
  const tellEnd = () => {
    const end = pendingEnd.current;
    pendingEnd.current = null;
    if (end) end();
  };

  useLayoutEffect(() => {
    if (!step || at === null || shownAt.current?.key === step.key) return;
    tellEnd();
    if (progressCounts(progress).completed === 0)
      capture({ event: 'tutorial_scenario_started', properties: { scenario_id: SCENARIO_ID, trigger_id: 'first_start' } });
    shownAt.current = { key: step.key, at: Date.now() };
    capture({ event: 'tutorial_step_started', properties: { scenario_id: SCENARIO_ID, step_id: step.key, step_index: at } });
  }, [step?.key]);

  if (!step || at === null) return null;

  const finished = (kind: 'button' | 'skipped') => {
    const ms = Math.max(0, Date.now() - (shownAt.current?.at ?? Date.now()));
    capture({
      event: 'tutorial_step_finished',
      properties: { scenario_id: SCENARIO_ID, step_id: step.key, step_index: at, kind, finish_sessions: 1, active_ms: ms, duration_ms: ms },
    });
  };
  const run = (c: AnyCall, end: () => void) => {
    setError(null);
    setBusy(true);
    pendingEnd.current = end;
    sendCall(c).then(
      () => {
        tellEnd();
        if (!gone.current) setBusy(false);
      },
      (e) => {
        pendingEnd.current = null;
        if (!gone.current) {
          setBusy(false);
          setError(errorText(e));
        }
      },
    );
  };
  const last = at === STEPS.length - 1;
  const next = () =>
    run(mutations.tutorialCompleteSteps(owner, [{ stepKey: step.key, revision: step.revision }]), () => {
      finished('button');
      if (last) {
        const counts = progressCounts(progress);
        capture({
          event: 'tutorial_scenario_finished',
          properties: {
            scenario_id: SCENARIO_ID,
            finish_step_id: step.key,
            kind: 'done',
            finish_sessions: 1,
            active_ms: 0,
            duration_ms: 0,
          },
        });
        capture({
          event: 'tutorial_progress_snapshot',
          properties: {
            completed_scenarios: 1,
            scenarios_in_progress: 0,
            total_scenarios: 1,
            completed_steps: counts.completed + 1,
            total_steps: counts.total,
            enabled: true,
          },
        });
      }
    });
  // Skipping switches the tutorial off for good, so it is asked first; the
  // dialog shows a refusal and stays.
  const skip = () => {
    setError(null);
    pendingEnd.current = () => {
      finished('skipped');
      capture({ event: 'tutorial_toggled', properties: { enabled: false, source: 'dialog', scenario_id: SCENARIO_ID, step_id: step.key } });
    };
    return db.tutorialSetEnabled(owner, false).then(
      () => {
        tellEnd();
        snack('Tutorial skipped. Diagnostics can start it again.');
      },
      (e) => {
        pendingEnd.current = null;
        throw e;
      },
    );
  };

  return (
    <section class="tutorial" role="region" aria-labelledby="tutorial-title" data-step={step.key}>
      <p class="tutorial-count">{'Getting started · ' + (at + 1) + ' of ' + STEPS.length}</p>
      <h3 id="tutorial-title" class="tutorial-title">
        {step.title}
      </h3>
      <p class="tutorial-text">{step.text}</p>
      <p class="tutorial-buttons">
        <button type="button" id="tutorial-skip" disabled={busy || asking} onClick={() => setAsking(true)}>
          Skip tutorial
        </button>
        <button type="button" id="tutorial-next" class="primary" disabled={busy} onClick={next}>
          {last ? 'Done' : 'Next'}
        </button>
      </p>
      <ErrorSlot name="tutorial" text={error} />
      {asking && (
        <ConfirmDialog
          id="tutorial-skip-dialog"
          text="Skip the tutorial? It will not show again; Diagnostics can start it over."
          confirmLabel="Skip tutorial"
          cancelLabel="Keep going"
          onConfirm={skip}
          onClose={() => {
            if (!gone.current) setAsking(false);
          }}
        />
      )}
    </section>
  );
}

// Mounted again when the owner changes, so that its pool follows.
export function Tutorial() {
  const owner = consentOwner();
  return <TutorialCard key={owner ?? ''} owner={owner} />;
}

// On Diagnostics: the tutorial from its first step again.
export function TutorialRestart() {
  const owner = consentOwner();
  const gone = useGone();
  const [said, setSaid] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const restart = () => {
    setError(null);
    setSaid(null);
    db.tutorialReset(owner).then(
      () => {
        if (gone.current) return;
        setSaid('The tutorial starts again in the sidebar.');
        capture({ event: 'tutorial_toggled', properties: { enabled: true, source: 'reset', scenario_id: null, step_id: null } });
      },
      (e) => {
        if (!gone.current) setError(errorText(e));
      },
    );
  };
  return (
    <div class="tutorial-setting" role="group" aria-label="Tutorial">
      <h3>Tutorial</h3>
      <p>
        <button type="button" id="tutorial-restart" onClick={restart}>
          Show the tutorial again
        </button>{' '}
        <span role="status">{said ?? ''}</span>
      </p>
      <ErrorSlot name="tutorial.reset" text={error} />
    </div>
  );
}
