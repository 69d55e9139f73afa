// The root: the crash boundary, the hash router, the global overlays (before
// and outside the start-up gate, so they work on every screen) and the gate
// around the route table. Redirects replace the current history entry.

import { lazy, type ReactNode } from 'react';
import { HashRouter, Navigate, Route, Routes } from 'react-router';
import { AgentRuntimeLifecycle } from './components/AgentRuntimeLifecycle';
import { AuthenticatedRoute, PublicOnlyRoute } from './components/AuthGuard';
import { BugReportLifecycle } from './components/BugReportLifecycle';
import { ConfirmationCenter } from './components/ConfirmationCenter';
import { GlobalSelectionMenu } from './components/GlobalSelectionMenu';
import { LocalUserNameGuard } from './components/LocalUserNameGuard';
import { StartupErrorBoundary } from './components/StartupErrorBoundary';
import { Toaster } from './components/Toaster';
import { ToolApprovalDialog } from './components/ToolApprovalDialog';
import AuthScreen from './pages/AuthScreen';
import { useAutoUpdate } from './updater/useAutoUpdate';

const UnavailablePage = lazy(() => import('./pages/UnavailablePage'));
const ChatPage = lazy(() => import('./pages/Chat'));
const SettingsPage = lazy(() => import('./pages/settings/SettingsPage'));
const LlmProvidersPage = lazy(() => import('./pages/settings/LlmProvidersPage'));
const ImRuntimeCenter = lazy(() => import('./pages/settings/ImRuntimeCenter'));
const WorkflowModule = lazy(() => import('./pages/workflows/WorkflowModule'));
const NodesPage = lazy(() => import('./pages/nodes/NodesPage'));

const page = (titleKey: string) => <UnavailablePage titleKey={titleKey} />;
const to = (path: string): ReactNode => <Navigate to={path} replace />;

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/onboarding/*" element={to('/chat')} />
      <Route path="/auth/register" element={<PublicOnlyRoute><AuthScreen titleKey="auth.register.title" /></PublicOnlyRoute>} />
      <Route path="/auth/verify-otp" element={to('/auth/register')} />
      <Route path="/auth/login" element={<PublicOnlyRoute><AuthScreen titleKey="auth.login.title" /></PublicOnlyRoute>} />
      <Route path="/auth/confirm-name" element={<AuthenticatedRoute><AuthScreen titleKey="auth.confirmName.title" /></AuthenticatedRoute>} />
      <Route path="/auth/forgot-password" element={<PublicOnlyRoute><AuthScreen titleKey="auth.resetPassword.title" /></PublicOnlyRoute>} />
      <Route path="/" element={to('/chat')} />
      <Route path="/chat" element={<LocalUserNameGuard><ChatPage /></LocalUserNameGuard>} />
      <Route path="/social-platforms" element={<ImRuntimeCenter />} />
      <Route path="/workflows/*" element={<WorkflowModule />} />
      <Route path="/goals" element={to('/workflows/builder')} />
      <Route path="/kanban" element={to('/workflows/builder')} />
      <Route path="/nodes" element={<NodesPage />} />
      <Route path="/workflows/editor" element={to('/workflows/builder')} />
      <Route path="/plugins" element={page('nav.plugins')} />
      <Route path="/plugins/:pluginId" element={page('plugins.detailTitle')} />
      <Route path="/adapters" element={to('/plugins?filter=mcp')} />
      <Route path="/skills" element={to('/plugins?filter=skill')} />
      <Route path="/tool-plugins" element={to('/plugins?filter=installed')} />
      <Route path="/settings" element={to('/settings/providers')} />
      <Route path="/settings/providers" element={<LlmProvidersPage />} />
      <Route path="/settings/general" element={<SettingsPage />} />
      <Route path="/report-bug" element={page('settings.bugReport.title')} />
      <Route path="*" element={to('/chat')} />
    </Routes>
  );
}

export function App() {
  useAutoUpdate();
  return (
    <StartupErrorBoundary>
      <HashRouter>
        <BugReportLifecycle />
        <ConfirmationCenter />
        <ToolApprovalDialog />
        <Toaster />
        <GlobalSelectionMenu />
        <AgentRuntimeLifecycle>
          <AppRoutes />
        </AgentRuntimeLifecycle>
      </HashRouter>
    </StartupErrorBoundary>
  );
}
