// Route guards over the account state: the sign-in screens for a user who is
// not signed in, the name confirmation for one who is.

import { useEffect, type ReactNode } from 'react';
import { Navigate } from 'react-router';
import { useAuthStore } from '../stores/authStore';
import { StartupLoadingScreen } from './StartupScreens';

export function useAuthInit(): boolean {
  const isInitializing = useAuthStore((s) => s.isInitializing);
  useEffect(() => {
    if (isInitializing) void useAuthStore.getState().init();
  }, [isInitializing]);
  return isInitializing;
}

export function AuthenticatedRoute({ children }: { children: ReactNode }) {
  const initializing = useAuthInit();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  if (initializing) return <StartupLoadingScreen />;
  if (!isAuthenticated) return <Navigate to="/auth/login" replace />;
  return children;
}

export function PublicOnlyRoute({ children }: { children: ReactNode }) {
  const initializing = useAuthInit();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const profileStatus = useAuthStore((s) => s.profileStatus);
  if (initializing) return <StartupLoadingScreen />;
  if (isAuthenticated) return <Navigate to={profileStatus === 'complete' ? '/chat' : '/auth/confirm-name'} replace />;
  return children;
}
