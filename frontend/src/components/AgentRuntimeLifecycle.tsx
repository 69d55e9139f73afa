// The start-up gate around the routes: registers the back-end listeners,
// starts the sign-in check, and prepares the agent runtime. Until the runtime
// is ready the loading or error screen stands in for every route except the
// two recovery routes, which stay usable while the runtime is in error.

import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation } from 'react-router';
import { useShellEvents } from '../hooks/useShellEvents';
import { createClientFault } from '../lib/clientFault';
import { formatFaultText } from '../lib/faultPresentation';
import { logClientFault } from '../lib/faultReport';
import { markStartupStep } from '../lib/startupTrace';
import { prepareStartupEnvironment, resetStartupEnvironmentWarmups } from '../lib/chatController';
import { useAuthStore } from '../stores/authStore';
import { useChatStore } from '../stores/chatStore';
import { StartupFallback, StartupLoadingScreen, StartupRuntimeErrorScreen } from './StartupScreens';

export const RECOVERY_PATHS = new Set(['/settings/general', '/report-bug']);

export function AgentRuntimeLifecycle({ children }: { children: ReactNode }) {
  useShellEvents();
  const { pathname } = useLocation();
  const isInitializing = useAuthStore((s) => s.isInitializing);
  const runtimeStatus = useChatStore((s) => s.runtimeStatus);
  const runtimeFault = useChatStore((s) => s.runtimeFault);
  const [prepareAttempt, setPrepareAttempt] = useState(0);

  useEffect(() => markStartupStep('first_render'), []);

  useEffect(() => {
    if (isInitializing) void useAuthStore.getState().init();
    else markStartupStep('sign_in_checked');
  }, [isInitializing]);

  useEffect(() => {
    let current = true;
    const { setRuntimeStatus } = useChatStore.getState();
    setRuntimeStatus('preparing');
    prepareStartupEnvironment().then(
      () => {
        markStartupStep('runtime_ready');
        if (current) setRuntimeStatus('ready');
      },
      (rejection) => {
        if (!current) return;
        const fault = logClientFault('error', rejection, {
          operation: 'agent.runtime.startup_prepare',
          sourceKind: 'shell_ipc',
        });
        setRuntimeStatus('error', formatFaultText(fault), fault);
      },
    );
    return () => {
      current = false;
    };
  }, [prepareAttempt]);

  const retry = useCallback(() => {
    resetStartupEnvironmentWarmups();
    useChatStore.getState().setRuntimeStatus('preparing');
    setPrepareAttempt((n) => n + 1);
  }, []);

  // A recovery route that has been shown stays mounted while a later
  // preparation runs (its own runtime check starts one), so its state survives.
  const settledOnce = useRef(false);
  // An error with no fault of its own reads as the runtime not being ready.
  const unexplained = useMemo(() => createClientFault('OVX-RUNTIME-3001'), []);
  if (runtimeStatus !== 'preparing') settledOnce.current = true;
  if (runtimeStatus === 'preparing' && !(settledOnce.current && RECOVERY_PATHS.has(pathname))) return <StartupLoadingScreen />;
  if (runtimeStatus === 'error' && !RECOVERY_PATHS.has(pathname)) {
    return (
<StartupRuntimeErrorScreen fault={runtimeFault ?? unexplained} onRetry={retry} />
    );
  }
  return <Suspense fallback={<StartupFallback />}>{children}</Suspense>;
}
