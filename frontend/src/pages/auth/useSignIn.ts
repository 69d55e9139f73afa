// What every way of signing in ends with: the result handed to the account
// store and the next screen (the name confirmation, or the page the user came
// from). Also the resend countdown of the code fields.

import { useCallback, useEffect, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { invokeCommand } from '../../lib/invokeCommand';
import { MANAGED_ROUTE } from '../../lib/llmProviders';
import { useAuthStore, type SignInResult } from '../../stores/authStore';
import { afterSignIn } from './authRules';

// A sign-in asked for from the composer's Orvane model (`selectManaged`)
// makes the managed route the default one before the chat opens again.
export function useFinishSignIn() {
  const navigate = useNavigate();
  const location = useLocation();
  const state = location.state as { returnTo?: unknown; selectManaged?: unknown } | null;
  const returnTo = state?.returnTo;
  const selectManaged = state?.selectManaged === true;
  return useCallback(
    async (result: SignInResult) => {
      if (selectManaged) await invokeCommand('llm_default_route_set', { route: MANAGED_ROUTE }).catch(() => undefined);
      // Leave first: the sign-in screen's guard would send a signed-in user elsewhere.
      void navigate(afterSignIn(result, returnTo), { replace: true });
      useAuthStore.getState().signedIn(result);
    },
    [navigate, returnTo, selectManaged],
  );
}

// Seconds left before a code may be sent again; `start` begins a new wait.
export function useCountdown(): [number, (seconds: number) => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const timer = setTimeout(() => setLeft((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [left]);
  return [left, setLeft];
}

export const RESEND_SECONDS = 60;
