// The account store as the start-up gate, the guards and the account menu
// read it. One sign-in check runs at a time; any failure of the check counts
// as signed out, so a back end without accounts leaves the page local.

import { create } from 'zustand';
import { clearChatForAccountChange } from '../lib/chatController';
import { invokeCommand } from '../lib/invokeCommand';

export type ProfileStatus = 'needs_display_name' | 'complete';

interface AuthState {
  isInitializing: boolean;
  isProfileInitializing: boolean;
  isAuthenticated: boolean;
  profileStatus: ProfileStatus;
  displayName: string | null;
  userEmail: string | null;
  init(): Promise<void>;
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
  return typeof value === 'string' && value ? value : null;
}

export const useAuthStore = create<AuthState>((set) => ({
  isInitializing: true,
  isProfileInitializing: false,
  isAuthenticated: false,
  profileStatus: 'needs_display_name',
  displayName: null,
  userEmail: null,
  init() {
    running ??= (async () => {
      try {
        const status = await invokeCommand<Record<string, unknown> | null>('check_auth_status');
        if (status?.authenticated !== true) {
          set({ isAuthenticated: false, displayName: null, userEmail: null });
          noteAccount(null);
          return;
        }
        set({ isAuthenticated: true, userEmail: text(status.email), isProfileInitializing: true });
        noteAccount(text(status.email) ?? '');
        const profile = await invokeCommand<Record<string, unknown> | null>('auth_get_profile');
        const displayName = text(profile?.displayName);
        set({ displayName, profileStatus: displayName ? 'complete' : 'needs_display_name' });
      } catch {
        set({ isAuthenticated: false, displayName: null, userEmail: null });
        noteAccount(null);
      } finally {
        set({ isInitializing: false, isProfileInitializing: false });
        running = null;
      }
    })();
    return running;
  },
  logout() {
    set({ isAuthenticated: false, displayName: null, userEmail: null, profileStatus: 'needs_display_name' });
    lastAccount = null;
    clearChatForAccountChange();
    invokeCommand('auth_logout', undefined, { faultContext: { operation: 'auth.logout', sourceKind: 'shell_ipc' } }).catch(
      () => {},
    );
  },
}));
