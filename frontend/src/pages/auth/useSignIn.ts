// What every way of signing in ends with: the result handed to the account
// store and the next screen (the name confirmation, or the page the user came
// from). Also the code request of the code fields, with its resend wait.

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

// A code sent to an address or number: where it went, the seconds left
// before it may be sent again, `sent` once the cloud took the request and
// `reset` when the address is to be typed anew (the wait goes on).
export function useCodeRequest() {
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [resendIn, setResendIn] = useState(0);
  useEffect(() => {
    if (resendIn <= 0) return;
    const timer = setTimeout(() => setResendIn((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [resendIn]);
  const sent = useCallback((to: string, seconds: number = RESEND_SECONDS) => {
    setSentTo(to);
    setResendIn(seconds);
  }, []);
  const reset = useCallback(() => setSentTo(null), []);
  return { sentTo, resendIn, sent, reset };
}

export const RESEND_SECONDS = 60;
