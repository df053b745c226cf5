// The statistics consent: whether anonymous usage statistics may leave the
// machine. Asked once in the sidebar while it is undecided; changed later on
// the Diagnostics page. Nothing is sent before the person allows it.
import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { pools } from '../commands';
import { appState, usePool, useGone } from '../shared';
import { ErrorSlot } from './error_slot';
import { db } from '../lib/core';

// The consent and the tutorial belong to the last signed-in user (none: this
// machine's own).
export function consentOwner(): string | null {
  const id = appState.value?.last_authenticated_user_id;
  return typeof id === 'string' && id !== '' ? id : null;
}

type Decision = 'loading' | 'undecided' | 'allowed' | 'declined';

function ConsentChoice({ owner, asking }: { owner: string | null; asking: boolean }) {
  const pool = usePool(pools.statisticsConsent, owner);
  const gone = useGone();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const row = pool.rows()[0];
  const decision: Decision =
    pool.loading() && !row ? 'loading' : !row || typeof row.granted !== 'boolean' ? 'undecided' : row.granted ? 'allowed' : 'declined';
  if (asking && decision !== 'undecided') return null;

  const choose = (granted: boolean) => {
    setError(null);
    setBusy(true);
    db.statisticsConsentSet(owner, granted).then(
      () => {
        if (!gone.current) setBusy(false);
      },
      (e) => {
        if (!gone.current) {
          setBusy(false);
          setError(errorText(e));
        }
      },
    );
  };
  const buttons = (
    <>
      <button type="button" class="consent-allow" disabled={busy || decision === 'allowed'} onClick={() => choose(true)}>
        Allow
      </button>
      <button type="button" class="consent-decline" disabled={busy || decision === 'declined'} onClick={() => choose(false)}>
        No thanks
      </button>
    </>
  );
  if (asking) {
    return (
      <div class="consent-question" role="group" aria-label="Usage statistics">
        <p class="consent-ask-line">
          <span class="consent-ask">Share anonymous usage statistics?</span> {buttons}
        </p>
        <p class="consent-note">Nothing leaves this computer unless you allow it. You can change this later in Diagnostics.</p>
        <ErrorSlot name="statisticsConsent.set" text={error} />
      </div>
    );
  }
  const said = { loading: 'Loading…', undecided: 'Not decided yet: nothing is sent.', allowed: 'Shared.', declined: 'Not shared.' }[
    decision
  ];
  return (
    <div class="consent-setting" role="group" aria-label="Usage statistics">
      <h3>Usage statistics</h3>
      <p>
        Anonymous usage statistics: <span id="consent-state">{said}</span> {buttons}
      </p>
      <ErrorSlot name="statisticsConsent.set" text={error} />
    </div>
  );
}

// Mounted again when the owner changes, so that its pool follows.
export function ConsentQuestion() {
  const owner = consentOwner();
  return <ConsentChoice key={owner ?? ''} owner={owner} asking={true} />;
}

export function ConsentSetting() {
  const owner = consentOwner();
  return <ConsentChoice key={owner ?? ''} owner={owner} asking={false} />;
}
