// The built-in tutorial: its steps, and which one to show from the owner's
// progress rows (pool.userTutorialState). A step shown is done once its
// stored revision reaches the step's own; a step rewritten later gets a
// higher revision and is shown again. Skipping switches the whole tutorial
// off in the "settings" row, so it stays off across reloads and restarts.

export interface TutorialStep {
  key: string;
  revision: number;
  title: string;
  text: string;
}

export const SCENARIO_ID = 'getting-started';

export const STEPS: readonly TutorialStep[] = [
  {
    key: 'welcome',
    revision: 1,
    title: 'Welcome to Brindlecourt',
    text: 'Each project gets a context: a canvas of its own for web apps, notes and files.',
  },
  {
    key: 'contexts',
    revision: 1,
    title: 'Switch between contexts',
    text: 'The list on the left holds your contexts. Click one to open its canvas, or name a new one in the field above the list.',
  },
  {
    key: 'canvas',
    revision: 1,
    title: 'Fill the canvas',
    text: 'On a canvas, "Add web app" opens a site live and "New note" writes a note. Drag cards to arrange them.',
  },
  { key: 'search', revision: 1, title: 'Find anything', text: 'Press Ctrl K anywhere to search your contexts, apps, notes and files.' },
];

export interface TutorialProgress {
  // null: no settings row yet, the tutorial counts as on.
  enabled: boolean | null;
  completed: Map<string, number>;
}

const STEP_PREFIX = 'step:';

// The progress as the pool's rows say it; rows of another shape are ignored.
export function readProgress(rows: readonly unknown[]): TutorialProgress {
  const progress: TutorialProgress = { enabled: null, completed: new Map() };
  for (const row of rows.slice(0, 1000)) {
    if (!row || typeof row !== 'object') continue;
    const r = row as { state_key?: unknown; enabled?: unknown; completed_revision?: unknown };
    if (typeof r.state_key !== 'string') continue;
    if (r.state_key === 'settings' && typeof r.enabled === 'boolean') progress.enabled = r.enabled;
    else if (r.state_key.startsWith(STEP_PREFIX) && typeof r.completed_revision === 'number' && r.completed_revision > 0) {
      progress.completed.set(r.state_key.slice(STEP_PREFIX.length), r.completed_revision);
    }
  }
  return progress;
}

// The index of the step to show, or null when the tutorial is off or done.
export function currentStep(progress: TutorialProgress, steps: readonly TutorialStep[] = STEPS): number | null {
  if (progress.enabled === false) return null;
  const at = steps.findIndex((s) => (progress.completed.get(s.key) ?? 0) < s.revision);
  return at < 0 ? null : at;
}

// How far along the tutorial is, for the progress snapshot.
export function progressCounts(progress: TutorialProgress, steps: readonly TutorialStep[] = STEPS) {
  const done = steps.filter((s) => (progress.completed.get(s.key) ?? 0) >= s.revision).length;
  return { completed: done, total: steps.length };
}
