// The model services page's rules: the save request from a catalog entry's
// fields (secret fields apart, page-side checks, an edit keeping the stored
// secret), reading the back end's records and the default-route choices.
import { describe, expect, it } from 'vitest';
import {
  MANAGED_ROUTE,
  buildUpsertRequest,
  emptyForm,
  formForAccount,
  readAccounts,
  readCatalog,
  readRoute,
  routeOptions,
} from './llmProviders';

const catalog = readCatalog([
  {
    id: 'openai_compatible',
    displayName: 'OpenAI Compatible',
    authKind: 'api_key',
    fields: [
      { key: 'baseUrl', label: 'Base URL', secret: false, required: true, placeholder: 'https://api.example.com/v1' },
      { key: 'apiKey', label: 'API Key', secret: true, required: true, placeholder: null },
    ],
    capabilities: ['streaming'],
    recommendedModels: [],
    local: false,
  },
  {
    id: 'openai',
    displayName: 'OpenAI',
    authKind: 'api_key',
    fields: [{ key: 'apiKey', label: 'API Key', secret: true, required: true, placeholder: 'sk-…' }],
    recommendedModels: ['gpt-5.4', 'gpt-4.1'],
    local: false,
  },
]);
const compatible = catalog[0];

const account = (over: Record<string, unknown> = {}) =>
  readAccounts([
    {
      id: 'acc-1',
      providerId: 'openai_compatible',
      displayName: 'Local proxy',
      authKind: 'api_key',
      nonSecretConfig: { baseUrl: 'http://127.0.0.1:4000/v1' },
      enabled: true,
      verificationStatus: 'verified',
      lastTestedAt: null,
      lastTestErrorCode: null,
      hasSecret: true,
      ...over,
    },
  ])[0];

describe('model services rules', () => {
  it('splits a new account form into non-secret settings and secret values', () => {
    const form = { ...emptyForm(compatible), displayName: '  Proxy ', values: { baseUrl: ' http://127.0.0.1:4000/v1 ', apiKey: 'sk-secret' } };
    expect(buildUpsertRequest(compatible, form)).toEqual({
      request: {
        providerId: 'openai_compatible',
        displayName: 'Proxy',
        authKind: 'api_key',
        nonSecretConfig: { baseUrl: 'http://127.0.0.1:4000/v1' },
        secretValues: { apiKey: 'sk-secret' },
        enabled: true,
      },
    });
  });

  it('checks the name and required fields before anything is sent', () => {
    const base = emptyForm(compatible);
    const cases: [string, typeof base, unknown][] = [
      ['blank name', { ...base, displayName: '   ', values: { baseUrl: 'https://h/v1', apiKey: 'k' } }, { kind: 'blankName' }],
      ['no base URL', { ...base, values: { baseUrl: ' ', apiKey: 'k' } }, { kind: 'missingField', label: 'Base URL' }],
      ['new account without its key', { ...base, values: { baseUrl: 'https://h/v1', apiKey: '' } }, { kind: 'missingField', label: 'API Key' }],
    ];
    for (const [what, form, problem] of cases) expect(buildUpsertRequest(compatible, form), what).toEqual({ problem });
  });

  it('edits keep the stored secret unless a new one is typed, and never show it', () => {
    const form = formForAccount(compatible, account());
    expect(form.values).toEqual({ baseUrl: 'http://127.0.0.1:4000/v1', apiKey: '' });
    const kept = buildUpsertRequest(compatible, form);
    expect(kept).toMatchObject({ request: { id: 'acc-1', secretValues: {}, nonSecretConfig: { baseUrl: 'http://127.0.0.1:4000/v1' } } });
    const replaced = buildUpsertRequest(compatible, { ...form, values: { ...form.values, apiKey: 'sk-new' } });
    expect(replaced).toMatchObject({ request: { id: 'acc-1', secretValues: { apiKey: 'sk-new' } } });
  });

  it('reads records defensively', () => {
    expect(readCatalog('x')).toEqual([]);
    expect(catalog[1].fields[0]).toEqual({ key: 'apiKey', label: 'API Key', secret: true, required: true, placeholder: 'sk-…' });
    expect(account({ nonSecretConfig: { baseUrl: 1, other: 'x' }, lastTestErrorCode: 'authentication' })).toMatchObject({
      nonSecretConfig: { other: 'x' },
      lastTestErrorCode: 'authentication',
    });
    expect(readRoute({ accessMode: 'byok', providerId: 'p', accountId: 'a', modelId: 'm' })).toEqual({
      accessMode: 'byok',
      providerId: 'p',
      accountId: 'a',
      modelId: 'm',
    });
    expect(readRoute({ accessMode: 'other', providerId: 'p', modelId: 'm' })).toBeNull();
    expect(readRoute(null)).toBeNull();
  });

  it('offers the managed model and the models of ready accounts only', () => {
    const accounts = [
      account(),
      account({ id: 'acc-2', providerId: 'openai', displayName: 'Mine', verificationStatus: 'unverified' }),
      account({ id: 'acc-3', providerId: 'openai', displayName: 'Off', enabled: false }),
      account({ id: 'acc-4', providerId: 'openai', displayName: 'Keyless', hasSecret: false }),
      account({ id: 'acc-5', providerId: 'openai', displayName: 'Team' }),
    ];
    const options = routeOptions(accounts, catalog, { 'acc-1': ['proxy-model'] });
    expect(options.map((o) => o.route)).toEqual([
      MANAGED_ROUTE,
      { accessMode: 'byok', providerId: 'openai_compatible', accountId: 'acc-1', modelId: 'proxy-model' },
      { accessMode: 'byok', providerId: 'openai', accountId: 'acc-5', modelId: 'gpt-5.4' },
      { accessMode: 'byok', providerId: 'openai', accountId: 'acc-5', modelId: 'gpt-4.1' },
    ]);
  });
});
