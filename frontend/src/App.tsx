// The root: the crash boundary, the hash router, the global overlays (before
// and outside the start-up gate, so they work on every screen) and the gate
// around the route table. Redirects replace the current history entry.

import { lazy, useEffect, type ReactNode } from 'react';
import { HashRouter, Navigate, Route, Routes } from 'react-router';
import { AgentRuntimeLifecycle } from './components/AgentRuntimeLifecycle';
import { AuthenticatedRoute, PublicOnlyRoute } from './components/AuthGuard';
import { BugReportLifecycle } from './components/BugReportLifecycle';
import { ConfirmationCenter } from './components/ConfirmationCenter';
import { GlobalSelectionMenu } from './components/GlobalSelectionMenu';
import { PathChooser } from './components/PathChooser';
import { LocalUserNameGuard } from './components/LocalUserNameGuard';
import { MaturityPromotionDialog } from './components/MaturityPromotionDialog';
import { StartupErrorBoundary } from './components/StartupErrorBoundary';
import { Toaster } from './components/Toaster';
import { ToolApprovalDialog } from './components/ToolApprovalDialog';
import ConfirmDisplayNameScreen from './pages/auth/ConfirmDisplayNameScreen';
import LoginScreen from './pages/auth/LoginScreen';
import { usePromotionListener } from './hooks/useShellEvents';
import { useAutoUpdate } from './updater/useAutoUpdate';

const loadChatPage = () => import('./pages/Chat');
const ChatPage = lazy(loadChatPage);
const SettingsPage = lazy(() => import('./pages/settings/SettingsPage'));
const LlmProvidersPage = lazy(() => import('./pages/settings/LlmProvidersPage'));
const ImRuntimeCenter = lazy(() => import('./pages/settings/ImRuntimeCenter'));
const PluginsPage = lazy(() => import('./pages/plugins/PluginsPage'));
const PluginDetailPage = lazy(() => import('./pages/plugins/PluginDetailPage'));
const ReportBugPage = lazy(() => import('./pages/reportBug/ReportBugPage'));
const RegisterScreen = lazy(() => import('./pages/auth/RegisterScreen'));
const ResetPasswordScreen = lazy(() => import('./pages/auth/ResetPasswordScreen'));
const WorkflowModule = lazy(() => import('./pages/workflows/WorkflowModule'));
const NodesPage = lazy(() => import('./pages/nodes/NodesPage'));

const to = (path: string): ReactNode => <Navigate to={path} replace />;

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/onboarding/*" element={to('/chat')} />
      <Route path="/auth/register" element={<PublicOnlyRoute><RegisterScreen /></PublicOnlyRoute>} />
      <Route path="/auth/verify-otp" element={to('/auth/register')} />
      <Route path="/auth/login" element={<PublicOnlyRoute><LoginScreen /></PublicOnlyRoute>} />
      <Route path="/auth/confirm-name" element={<AuthenticatedRoute><ConfirmDisplayNameScreen /></AuthenticatedRoute>} />
      <Route path="/auth/forgot-password" element={<PublicOnlyRoute><ResetPasswordScreen /></PublicOnlyRoute>} />
      <Route path="/" element={to('/chat')} />
      <Route path="/chat" element={<LocalUserNameGuard><ChatPage /></LocalUserNameGuard>} />
      <Route path="/social-platforms" element={<ImRuntimeCenter />} />
      <Route path="/workflows/*" element={<WorkflowModule />} />
      <Route path="/goals" element={to('/workflows/builder')} />
      <Route path="/kanban" element={to('/workflows/builder')} />
      <Route path="/nodes" element={<NodesPage />} />
      <Route path="/workflows/editor" element={to('/workflows/builder')} />
      <Route path="/plugins" element={<PluginsPage />} />
      <Route path="/plugins/:pluginId" element={<PluginDetailPage />} />
      <Route path="/adapters" element={to('/plugins?filter=mcp')} />
      <Route path="/skills" element={to('/plugins?filter=skill')} />
      <Route path="/tool-plugins" element={to('/plugins?filter=installed')} />
      <Route path="/settings" element={to('/settings/providers')} />
      <Route path="/settings/providers" element={<LlmProvidersPage />} />
      <Route path="/settings/general" element={<SettingsPage />} />
      <Route path="/report-bug" element={<ReportBugPage />} />
      <Route path="*" element={to('/chat')} />
    </Routes>
  );
}

export function App() {
  useAutoUpdate();
  // The chat is the first screen of a start: its code loads after the first
  // paint, while the runtime is prepared, rather than after the preparation.
  useEffect(() => void loadChatPage(), []);
  usePromotionListener();
  return (
    <StartupErrorBoundary>
      <HashRouter>
        <BugReportLifecycle />
        <ConfirmationCenter />
        <MaturityPromotionDialog />
        <ToolApprovalDialog />
        <Toaster />
        <GlobalSelectionMenu />
        <PathChooser />
        <AgentRuntimeLifecycle>
          <AppRoutes />
        </AgentRuntimeLifecycle>
      </HashRouter>
    </StartupErrorBoundary>
  );
}
