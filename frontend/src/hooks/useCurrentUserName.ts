// The name the page addresses the user by: the account's display name when
// signed in and set, else the local name; null when there is none.
import { useAuthStore } from '../stores/authStore';
import { useLocalUserStore } from '../stores/localUserStore';

export function useCurrentUserName(): string | null {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const displayName = useAuthStore((s) => s.displayName);
  const localName = useLocalUserStore((s) => s.userName);
  return (isAuthenticated ? displayName : null) ?? localName ?? null;
}
