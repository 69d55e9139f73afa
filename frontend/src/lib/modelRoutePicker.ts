// The model route picker's lists: one group per ready provider account, its
// models without repeats, and the search over them.

import { isProviderAccountReady, type AuthCatalogEntry, type ProviderAccountRecord, type ProviderEntry } from './llmProviders';

// What the picker reads of each list.
export type ProviderAccount = Pick<ProviderAccountRecord, 'id' | 'providerId' | 'displayName' | 'enabled' | 'verificationStatus' | 'authKind' | 'hasSecret'>;
export type ProviderCatalogEntry = Pick<ProviderEntry, 'id' | 'displayName' | 'recommendedModels'>;
export type SignInCatalogEntry = Pick<AuthCatalogEntry, 'providerId' | 'displayName' | 'modelIds'>;
import type { ModelRoute } from '../stores/chatStore';

export const MANAGED_ROUTE: ModelRoute = { accessMode: 'managed', providerId: 'orvane', accountId: null, modelId: 'deepseek-chat' };

export interface RouteGroup {
  account: ProviderAccount;
  providerName: string;
  models: string[];
}

export function routeGroups(
  accounts: readonly ProviderAccount[],
  authCatalog: readonly SignInCatalogEntry[],
  catalog: readonly ProviderCatalogEntry[],
  selected: ModelRoute | null,
): RouteGroup[] {
  return accounts.filter(isProviderAccountReady).map((account) => {
    const signIn = authCatalog.find((e) => e.providerId === account.providerId);
    const entry = catalog.find((e) => e.id === account.providerId);
    const own = selected && selected.accessMode === 'byok' && selected.accountId === account.id ? [selected.modelId] : [];
    const models = [...own, ...(signIn?.modelIds ?? []), ...(entry?.recommendedModels ?? [])].filter(
      (m, i, all) => typeof m === 'string' && m.trim() !== '' && all.indexOf(m) === i,
    );
    return { account, providerName: signIn?.displayName || entry?.displayName || account.providerId, models };
  });
}

// Models containing the query, or all of a group whose account or provider name does.
export function searchGroups(groups: readonly RouteGroup[], query: string): RouteGroup[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...groups];
  return groups
    .map((g) => {
      const named = g.account.displayName.toLowerCase().includes(q) || g.providerName.toLowerCase().includes(q);
      return named ? g : { ...g, models: g.models.filter((m) => m.toLowerCase().includes(q)) };
    })
    .filter((g) => g.models.length > 0);
}
