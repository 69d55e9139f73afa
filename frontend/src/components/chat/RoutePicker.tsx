// The composer's model picker as the chat page and the pages that embed the
// chat wire it: signing in, the provider settings and a reload of the lists.

import { useNavigate } from 'react-router';
import type { LlmProviders } from '../../hooks/useLlmProviders';
import { useAuthStore } from '../../stores/authStore';
import type { ModelRoute } from '../../stores/chatStore';
import { ModelRoutePicker } from './ModelRoutePicker';

export function RoutePicker({ open, choose, route, providers }: { open: number; choose(r: ModelRoute): Promise<void>; route: ModelRoute | null; providers: LlmProviders }) {
  const navigate = useNavigate();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  return (
    <ModelRoutePicker
      accounts={providers.accounts}
      authCatalog={providers.authCatalog ?? []}
      catalog={providers.catalog}
      isAuthenticated={isAuthenticated}
      loading={providers.loading}
      route={route}
      onApply={choose}
      onSignIn={() => navigate('/auth/login', { state: { returnTo: '/chat', selectManaged: true } })}
      onOpenSettings={() => navigate('/settings/providers')}
      onRefresh={() => void providers.refresh()}
      openRequests={open}
    />
  );
}
