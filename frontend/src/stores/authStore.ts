// The account store as the start-up gate, the guards, the sign-in screens and
// the account menu read it. One sign-in check runs at a time; any failure of
// the check counts as signed out, so a back end without accounts leaves the
// page local. A sign-in screen hands its result over with `signedIn`; the
// profile comes from the cloud when it answers, else from what the back end
// stored of the last confirmed name.

import { create } from 'zustand';
import { clearChatForAccountChange } from '../lib/chatController';
import { invokeCommand } from '../lib/invokeCommand';

export type ProfileStatus = 'needs_display_name' | 'complete';

// The sign-in result of the back end (AuthResult) and the profile
// (AccountProfile), as far as the page reads them.
export interface SignInResult {
  user_id?: unknown;
  user_email?: unknown;
  display_name?: unknown;
  profile_status?: unknown;
  display_name_suggestion?: unknown;
}

interface AuthState {
  isInitializing: boolean;
  isProfileInitializing: boolean;
  isAuthenticated: boolean;
  profileStatus: ProfileStatus;
  displayName: string | null;
  userEmail: string | null;
  // What the cloud proposes as a display name after a first sign-in.
  nameSuggestion: string | null;
  init(): Promise<void>;
  signedIn(result: SignInResult): void;
  profileChanged(profile: SignInResult): void;
  logout(): void;
}

let running: Promise<void> | null = null;
// The account the page last saw; undefined until the first check answered.
let lastAccount: string | null | undefined;

function noteAccount(account: string | null): void {
  if (lastAccount !== undefined && lastAccount !== account) clearChatForAccountChange();
  lastAccount = account;
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value.trim() ? value : null;
}

// Who a sign-in result or status names: the user id, else the e-mail.
function accountOf(result: SignInResult): string {
  return text(result.user_id) ?? text(result.user_email) ?? '';
}

function profileFields(profile: SignInResult) {
  const displayName = text(profile.display_name);
  const complete = profile.profile_status === 'complete' && displayName !== null;
  return { displayName: complete ? displayName : null, profileStatus: (complete ? 'complete' : 'needs_display_name') as ProfileStatus };
}

const SIGNED_OUT = {
  isAuthenticated: false,
  displayName: null,
  userEmail: null,
  nameSuggestion: null,
  profileStatus: 'needs_display_name' as ProfileStatus,
};

export const useAuthStore = create<AuthState>((set) => ({
  isInitializing: true,
  isProfileInitializing: false,
  ...SIGNED_OUT,
  init() {
    const signedOut = () => {
      set(SIGNED_OUT);
      noteAccount(null);
    };
    running ??= (async () => {
      try {
        const status = await invokeCommand<Record<string, unknown> | null>('check_auth_status');
        if (status?.is_authenticated !== true) return signedOut();
        set({ isAuthenticated: true, userEmail: text(status.user_email), isProfileInitializing: true, ...profileFields(status) });
        noteAccount(accountOf(status));
        // The cloud's profile when it answers; the stored copy above otherwise.
        // A session the cloud no longer accepts ends here too, or every
        // sign-in screen would send the user to the name confirmation.
        const profile = await invokeCommand<SignInResult | null>('auth_get_profile').catch((fault: { code?: string }) =>
          fault?.code === 'OVX-AUTH-1006' ? 'expired' : null,
        );
        if (profile === 'expired') {
          await invokeCommand('auth_logout').catch(() => undefined);
          signedOut();
        } else if (profile) set(profileFields(profile));
      } catch {
        signedOut();
      } finally {
        set({ isInitializing: false, isProfileInitializing: false });
        running = null;
      }
    })();
    return running;
  },
  signedIn(result) {
    noteAccount(accountOf(result));
    set({
      isAuthenticated: true,
      isInitializing: false,
      userEmail: text(result.user_email),
      nameSuggestion: text(result.display_name_suggestion),
      ...profileFields(result),
    });
  },
  profileChanged(profile) {
    set(profileFields(profile));
  },
  logout() {
    set(SIGNED_OUT);
    lastAccount = null;
    clearChatForAccountChange();
    invokeCommand('auth_logout', undefined, { faultContext: { operation: 'auth.logout', sourceKind: 'shell_ipc' } }).catch(
      () => {},
    );
  },
}));
