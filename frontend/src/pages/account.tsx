// The account in the header: sign-in through the system browser, the
// signed-in account and sign-out, and the sync status beside it.
import { signal } from '@preact/signals';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { AuthCommandOutput, AuthSession } from '../../../src/bindings/bindings';
import { useBridgeEvent, useGone } from '../shared';
import { SyncStatus } from './sync_status';
import { core } from '../lib/core';

const session = signal<AuthSession | null>(null);

export function Account() {
  const [loginId, setLoginId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const gone = useGone();
  const failed = (e: unknown) => {
    if (!gone.current) setError(errorText(e));
  };
  const take = (reply: AuthCommandOutput) => {
    const s = reply?.session;
    if (s && !gone.current) session.value = s;
  };

  // The sign-in is configured by auth_init: a sign-in asked for before it
  // answered waits for it.
  const initialised = useRef<Promise<void>>(Promise.resolve());
  useLayoutEffect(() => {
    // Loads the stored sign-in once; the session without network work first.
    core.authSession().then(take, failed);
    initialised.current = core.authInit().then(take, failed);
  }, []);
  useBridgeEvent('auth-session-changed-event', (e) => {
    if (e.payload && typeof e.payload === 'object') session.value = e.payload;
  });
  useBridgeEvent('auth-login-flow-event', (e) => {
    const p = e.payload;
    if (!p || p.loginId !== loginId) return;
    setLoginId(null);
    if (p.session) session.value = p.session;
    if (p.status === 'failed') setError(p.message ? errorText(p.message) : 'The sign-in failed.');
  });

  const signIn = () => {
    setError(null);
    initialised.current
      .then(() => core.authStartLogin())
      .then((out) => {
        if (gone.current) return;
        setLoginId(out.loginId);
        // The provider's page opens in the system browser.
        return core.openUrl(out.authorizeUrl);
      })
      .catch(failed);
  };
  const cancel = () => {
    if (!loginId) return;
    setLoginId(null);
    core.authCancelLogin(loginId).then(take, failed);
  };
  const signOut = () => {
    setError(null);
    core.authLogout().then(take, failed);
  };

  const s = session.value;
  const signedIn = s?.status === 'authenticated' || s?.status === 'authOffline';
  return (
    <div class="account">
      <SyncStatus signedIn={s ? signedIn : null} authOffline={s?.status === 'authOffline'} />
      {signedIn ? (
        <>
          <span class="account-name">{s?.email || 'Signed in'}</span>
          <button type="button" id="sign-out" onClick={signOut}>
            Sign out
          </button>
        </>
      ) : loginId ? (
        <>
          <span class="sign-in-waiting">Finish signing in in your browser…</span>
          <button type="button" id="sign-in-cancel" onClick={cancel}>
            Cancel
          </button>
        </>
      ) : (
        <button type="button" id="sign-in" onClick={signIn}>
          Sign in
        </button>
      )}
      <span class="error" role="alert" data-error="auth" hidden={!error}>
        {error ?? ''}
      </span>
    </div>
  );
}
