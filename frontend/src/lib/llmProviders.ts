// Model services, as the chat and settings pages both see them: reading the
// back end's catalogues, accounts and routes, turning an account form into its
// save request (secret fields apart from the rest, checks the page makes first
// since the commands answer plain texts), and the routes a picker offers.

import type { ModelRoute } from '../stores/chatStore';
import { shippedText } from './shippedTexts';

export type { ModelRoute };

export interface ProviderField {
  key: string;
  label: string;
  secret: boolean;
  required: boolean;
  placeholder: string | null;
}

export interface ProviderEntry {
  id: string;
  displayName: string;
  authKind: string;
  fields: ProviderField[];
  recommendedModels: string[];
  local: boolean;
}

export interface ProviderAccountRecord {
  id: string;
  providerId: string;
  displayName: string;
  authKind: string;
  nonSecretConfig: Record<string, string>;
  enabled: boolean;
  verificationStatus: string;
  lastTestedAt: string | null;
  lastTestErrorCode: string | null;
  hasSecret: boolean;
}

// A provider the agent package can sign in to, with its interactive methods.
export interface AuthCatalogEntry {
  providerId: string;
  displayName: string;
  methods: { authType: string; label: string }[];
  modelIds: string[];
}

export const MANAGED_ROUTE: ModelRoute = { accessMode: 'managed', providerId: 'orvane', accountId: null, modelId: 'deepseek-chat' };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function readCatalog(value: unknown): ProviderEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((e) => ({
    id: text(e.id),
    displayName: text(e.displayName),
    authKind: text(e.authKind),
    fields: (Array.isArray(e.fields) ? e.fields : []).filter(isRecord).map((f) => ({
      key: text(f.key),
      label: text(f.label),
      secret: f.secret === true,
      required: f.required === true,
      placeholder: typeof f.placeholder === 'string' ? f.placeholder : null,
    })),
    recommendedModels: texts(e.recommendedModels),
    local: e.local === true,
  }));
}

export function readAccounts(value: unknown): ProviderAccountRecord[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((a) => ({
    id: text(a.id),
    providerId: text(a.providerId),
    displayName: text(a.displayName),
    authKind: text(a.authKind),
    nonSecretConfig: isRecord(a.nonSecretConfig)
      ? Object.fromEntries(Object.entries(a.nonSecretConfig).filter((kv): kv is [string, string] => typeof kv[1] === 'string'))
      : {},
    enabled: a.enabled === true,
    verificationStatus: text(a.verificationStatus) || 'unverified',
    lastTestedAt: typeof a.lastTestedAt === 'string' ? a.lastTestedAt : null,
    lastTestErrorCode: typeof a.lastTestErrorCode === 'string' ? a.lastTestErrorCode : null,
    hasSecret: a.hasSecret === true,
  }));
}

export function readAuthCatalog(value: unknown): AuthCatalogEntry[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(isRecord).map((v) => ({
    providerId: text(v.providerId),
    displayName: text(v.displayName),
    methods: (Array.isArray(v.authMethods) ? v.authMethods : [])
      .filter((m): m is Record<string, unknown> => isRecord(m) && m.interactive === true)
      .map((m) => ({ authType: text(m.authType), label: text(m.label) }))
      .filter((m) => m.authType === 'oauth' || m.authType === 'api_key'),
    modelIds: texts(v.modelIds),
  }));
}

// The name a sign-in entry shows: the page's own for the providers it knows
// (`known`, the catalogue text of the id, or null), else the helper's name
// when it has one, else the id made readable ("kimi-coding" → "Kimi Coding").
export function signInProviderName(entry: Pick<AuthCatalogEntry, 'providerId' | 'displayName'>, known: string | null): string {
  if (known) return known;
  if (entry.displayName && entry.displayName !== entry.providerId) return entry.displayName;
  return entry.providerId
    .split(/[-_\s]+/)
    .filter(Boolean)
    .map((word) => word[0].toUpperCase() + word.slice(1))
    .join(' ');
}

export function readRoute(value: unknown): ModelRoute | null {
  if (!isRecord(value)) return null;
  if (value.accessMode !== 'managed' && value.accessMode !== 'byok') return null;
  if (typeof value.providerId !== 'string' || typeof value.modelId !== 'string') return null;
  return {
    accessMode: value.accessMode,
    providerId: value.providerId,
    accountId: typeof value.accountId === 'string' ? value.accountId : null,
    modelId: value.modelId,
  };
}

export function isProviderAccountReady(a: Pick<ProviderAccountRecord, 'enabled' | 'verificationStatus' | 'authKind' | 'hasSecret'>): boolean {
  return (
    a.enabled && a.verificationStatus === 'verified' && (['none', 'aws_default_chain', 'google_cloud'].includes(a.authKind) || a.hasSecret)
  );
}

export interface AccountForm {
  id: string | null; // null: a new account
  providerId: string;
  displayName: string;
  enabled: boolean;
  values: Record<string, string>;
}

export type FormProblem = { kind: 'blankName' } | { kind: 'missingField'; label: string };

export interface UpsertRequest {
  id?: string;
  providerId: string;
  displayName: string;
  authKind: string;
  nonSecretConfig: Record<string, string>;
  secretValues: Record<string, string>;
  enabled: boolean;
}

// The save request, or the first problem the page shows itself. An edit that
// leaves every secret field empty sends no secret values, so the stored secret
// stays; a new account must fill its required secret fields.
export function buildUpsertRequest(entry: ProviderEntry, form: AccountForm): { request: UpsertRequest } | { problem: FormProblem } {
  if (!form.displayName.trim()) return { problem: { kind: 'blankName' } };
  const nonSecretConfig: Record<string, string> = {};
  const secretValues: Record<string, string> = {};
  for (const field of entry.fields) {
    const value = form.values[field.key] ?? '';
    const blank = !value.trim();
    if (field.required && blank && (!field.secret || form.id === null)) return { problem: { kind: 'missingField', label: field.label } };
    if (blank) continue;
    (field.secret ? secretValues : nonSecretConfig)[field.key] = field.secret ? value : value.trim();
  }
  const request: UpsertRequest = {
    providerId: entry.id,
    displayName: form.displayName.trim(),
    authKind: entry.authKind,
    nonSecretConfig,
    secretValues,
    enabled: form.enabled,
  };
  if (form.id !== null) request.id = form.id;
  return { request };
}

// The form of an existing account: its non-secret values, every secret field empty.
export function formForAccount(entry: ProviderEntry, account: ProviderAccountRecord): AccountForm {
  const values: Record<string, string> = {};
  for (const field of entry.fields) values[field.key] = field.secret ? '' : (account.nonSecretConfig[field.key] ?? '');
  return { id: account.id, providerId: account.providerId, displayName: account.displayName, enabled: account.enabled, values };
}

export function emptyForm(entry: ProviderEntry): AccountForm {
  return { id: null, providerId: entry.id, displayName: entry.displayName, enabled: true, values: Object.fromEntries(entry.fields.map((f) => [f.key, ''])) };
}

export function routeKey(route: ModelRoute): string {
  return JSON.stringify([route.accessMode, route.providerId, route.accountId, route.modelId]);
}

// The managed route first, then each ready account's models (listed ones, or
// the catalog's recommendations while none were listed).
// The models an account offers: those listed by its provider, else the
// catalogue's suggestions, with the stored default route's model first when
// it is this account's.
export function accountModels(
  account: Pick<ProviderAccountRecord, 'id' | 'providerId'>,
  catalog: ProviderEntry[],
  listedModels: Record<string, string[]>,
  defaultRoute: ModelRoute | null = null,
): string[] {
  const known = listedModels[account.id] ?? catalog.find((e) => e.id === account.providerId)?.recommendedModels ?? [];
  const stored = defaultRoute?.accessMode === 'byok' && defaultRoute.accountId === account.id ? [defaultRoute.modelId] : [];
  return [...new Set([...stored, ...known])];
}

export function routeOptions(
  accounts: ProviderAccountRecord[],
  catalog: ProviderEntry[],
  listedModels: Record<string, string[]>,
  defaultRoute: ModelRoute | null = null,
): { route: ModelRoute; accountName: string | null }[] {
  const options: { route: ModelRoute; accountName: string | null }[] = [{ route: MANAGED_ROUTE, accountName: null }];
  for (const account of accounts.filter(isProviderAccountReady)) {
    for (const modelId of accountModels(account, catalog, listedModels, defaultRoute))
      options.push({ route: { accessMode: 'byok', providerId: account.providerId, accountId: account.id, modelId }, accountName: account.displayName });
  }
  return options;
}

// The catalogue's words read in the page's language; its brand names as they are.
export const catalogueText = (text: string) => shippedText(text) ?? text;

export const providerName = (entry: Pick<ProviderEntry, 'displayName'> | string) =>
  typeof entry === 'string' ? entry : catalogueText(entry.displayName);

export const fieldLabel = (field: Pick<ProviderField, 'label'>) => catalogueText(field.label);
