// Provider catalogue, sign-in catalogue, accounts and the default model
// route, loaded together. A failing sign-in catalogue leaves only that list
// empty; the others still load.

import { useCallback, useEffect, useState } from 'react';
import { invokeCommand } from '../lib/invokeCommand';
import type { ModelRoute } from '../stores/chatStore';

export interface ProviderCatalogEntry {
  id: string;
  displayName: string;
  recommendedModels: string[];
}
export interface AuthCatalogEntry {
  providerId: string;
  displayName: string;
  modelIds: string[];
}
export interface ProviderAccount {
  id: string;
  providerId: string;
  displayName: string;
  enabled: boolean;
  verificationStatus: string;
  authKind: string;
  hasSecret: boolean;
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function isModelRoute(v: unknown): v is ModelRoute {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return (r.accessMode === 'byok' || r.accessMode === 'managed') && typeof r.providerId === 'string' && typeof r.modelId === 'string';
}

export function isProviderAccountReady(a: ProviderAccount): boolean {
  return a.enabled && a.verificationStatus === 'verified' && (['none', 'aws_default_chain', 'google_cloud'].includes(a.authKind) || a.hasSecret);
}

export function setSessionLlmRoute(sessionId: string, route: ModelRoute): Promise<unknown> {
  return invokeCommand('llm_session_route_set', { sessionId, route });
}

export function useLlmProviders() {
  const [catalog, setCatalog] = useState<ProviderCatalogEntry[]>([]);
  const [authCatalog, setAuthCatalog] = useState<AuthCatalogEntry[]>([]);
  const [accounts, setAccounts] = useState<ProviderAccount[]>([]);
  const [defaultRoute, setDefault] = useState<ModelRoute | null>(null);
  const [loading, setLoading] = useState(true);

  // Each list is taken as soon as it answers: the sign-in catalogue asks the
  // agent package and can take seconds, and must not hold back the route.
  const refresh = useCallback(async () => {
    setLoading(true);
    const take = <T,>(cmd: string, read: (v: unknown) => T, put: (v: T) => void, empty: T) =>
      invokeCommand<unknown>(cmd).then(
        (value) => put(read(value)),
        () => put(empty),
      );
    await Promise.all([
      take('llm_provider_catalog', list<ProviderCatalogEntry>, setCatalog, []),
      take('llm_provider_auth_catalog', list<AuthCatalogEntry>, setAuthCatalog, []),
      take('llm_provider_accounts', list<ProviderAccount>, setAccounts, []),
      take('llm_default_route_get', (v) => (isModelRoute(v) ? v : null), setDefault, null),
    ]);
    setLoading(false);
  }, []);

  const setDefaultRoute = useCallback(async (route: ModelRoute) => {
    await invokeCommand('llm_default_route_set', { route });
    setDefault(route);
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  return { catalog, authCatalog, accounts, defaultRoute, loading, refresh, setDefaultRoute };
}

export type LlmProviders = ReturnType<typeof useLlmProviders>;
