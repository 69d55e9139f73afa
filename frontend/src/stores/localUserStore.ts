// The name of a user who is not signed in. It lives only in the page's own
// local storage; an unreadable or invalid stored name counts as none.

import { create } from 'zustand';
import { normalizeDisplayName } from '../lib/displayName';

export const LOCAL_USER_NAME_KEY = 'orvane:local-user-name:v1';

type KeyValueStorage = Pick<Storage, 'getItem' | 'setItem'>;

function defaultStorage(): KeyValueStorage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

interface LocalUserState {
  userName: string | null;
  setUserName(value: string): boolean;
}

export function createLocalUserStore(storage: KeyValueStorage | null) {
  let stored: string | null = null;
  try {
    stored = normalizeDisplayName(storage?.getItem(LOCAL_USER_NAME_KEY));
  } catch {
    stored = null;
  }
  return create<LocalUserState>((set) => ({
    userName: stored,
    setUserName(value) {
      const name = normalizeDisplayName(value);
      if (!name || !storage) return false;
      try {
        storage.setItem(LOCAL_USER_NAME_KEY, name);
      } catch {
        return false;
      }
      set({ userName: name });
      return true;
    },
  }));
}

export const useLocalUserStore = createLocalUserStore(defaultStorage());
