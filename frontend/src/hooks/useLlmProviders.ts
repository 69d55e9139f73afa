// The one model of model services for the chat and settings pages: provider
// catalogue, sign-in catalogue, accounts and the default model route, loaded
// together. Each list is taken as soon as it answers. A failing sign-in
// catalogue reads null (the sign-in section hides) and leaves the others
// alone; a failing account list is handed to `onFault`.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../lib/invokeCommand';
import {
  readAccounts,
  readAuthCatalog,
  readCatalog,
  readRoute,
  type AuthCatalogEntry,
  type ModelRoute,
  type ProviderAccountRecord,
  type ProviderEntry,
} from '../lib/llmProviders';

export function isModelRoute(v: unknown): v is ModelRoute {
  return readRoute(v) !== null;
}

export function setSessionLlmRoute(sessionId: string, route: ModelRoute): Promise<unknown> {
  return invokeCommand('llm_session_route_set', { sessionId, route });
}

export function useLlmProviders(options: { onFault?: (fault: unknown) => void } = {}) {
  const [catalog, setCatalog] = useState<ProviderEntry[]>([]);
  const [authCatalog, setAuthCatalog] = useState<AuthCatalogEntry[] | null>(null);
  const [accounts, setAccounts] = useState<ProviderAccountRecord[]>([]);
  const [defaultRoute, setDefault] = useState<ModelRoute | null>(null);
  const [loading, setLoading] = useState(true);
  // The catalogue, accounts and route have answered (the sign-in catalogue may still load).
  const [listed, setListed] = useState(false);
  const onFault = useRef(options.onFault);
  onFault.current = options.onFault;

  // The sign-in catalogue asks the agent package and can take seconds; it
  // must not hold back the route.
  const refresh = useCallback(async () => {
    setLoading(true);
    const take = <T,>(cmd: string, read: (v: unknown) => T, put: (v: T) => void, failed: (fault: unknown) => void) =>
      invokeCommand<unknown>(cmd).then((value) => put(read(value)), failed);
    const lists = Promise.all([
      take('llm_provider_catalog', readCatalog, setCatalog, () => setCatalog([])),
      take('llm_provider_accounts', readAccounts, setAccounts, (fault) => onFault.current?.(fault)),
      take('llm_default_route_get', readRoute, setDefault, () => setDefault(null)),
    ]).then(() => setListed(true));
    await Promise.all([lists, take('llm_provider_auth_catalog', readAuthCatalog, setAuthCatalog, () => setAuthCatalog(null))]);
    setLoading(false);
  }, []);

  const setDefaultRoute = useCallback(async (route: ModelRoute) => {
    await invokeCommand('llm_default_route_set', { route });
    setDefault(route);
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  return { catalog, authCatalog, accounts, defaultRoute, loading, listed, refresh, setDefaultRoute };
}

export type LlmProviders = ReturnType<typeof useLlmProviders>;
