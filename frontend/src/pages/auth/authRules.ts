// What the sign-in screens check before they call the back end (the back end
// passes e-mails, passwords, numbers and codes to the cloud unchanged), where
// a sign-in leads, and the e-mail address the sign-in screen remembers (the
// password itself lives only in the credential store, behind the back end).

import type { SignInResult } from '../../stores/authStore';

export const PASSWORD_MIN_LENGTH = 8;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const MAINLAND_MOBILE = /^1\d{10}$/;
const CODE = /^\d{6}$/;

export function isEmail(value: string): boolean {
  return EMAIL.test(value.trim());
}

// A mainland mobile number as the cloud expects it, or null.
export function mainlandPhone(value: string): string | null {
  const digits = value.replace(/[\s-]/g, '').replace(/^\+?86/, '');
  return MAINLAND_MOBILE.test(digits) ? `+86${digits}` : null;
}

export function isCode(value: string): boolean {
  return CODE.test(value.trim());
}

// A problem key under "auth.problems." for the first field that is wrong, or null.
export function passwordProblem(password: string, confirm?: string): string | null {
  if ([...password].length < PASSWORD_MIN_LENGTH) return 'passwordShort';
  if (confirm !== undefined && confirm !== password) return 'passwordMismatch';
  return null;
}

// After a sign-in: the name confirmation while the account has no display
// name, else the page the user came from.
export function afterSignIn(result: SignInResult, returnTo: unknown): string {
  if (result.profile_status !== 'complete') return '/auth/confirm-name';
  return typeof returnTo === 'string' && returnTo.startsWith('/') && !returnTo.startsWith('/auth/') ? returnTo : '/chat';
}

const EMAIL_KEY = 'orvane:login-email:v1';

export function rememberedEmail(): string {
  try {
    return window.localStorage.getItem(EMAIL_KEY) ?? '';
  } catch {
    return '';
  }
}

export function rememberEmail(email: string | null): void {
  try {
    if (email) window.localStorage.setItem(EMAIL_KEY, email);
    else window.localStorage.removeItem(EMAIL_KEY);
  } catch {
    // Without storage the field simply starts empty next time.
  }
}
