// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../test/fakeShell';
import { mount, settle, type Mounted } from '../test/render';

const fake = createFakeShell();
vi.mock('../shell', async (load) => ({
  ...(await load<typeof import('../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { useLlmProviders } = await import('./useLlmProviders');

let hook: ReturnType<typeof useLlmProviders>;
const faults: unknown[] = [];
function Probe() {
  hook = useLlmProviders({ onFault: (fault) => faults.push(fault) });
  return null;
}

const route = { accessMode: 'byok', providerId: 'openai_compatible', accountId: 'a1', modelId: 'm1' };
let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
  faults.length = 0;
});

describe('useLlmProviders', () => {
  it('takes the default route while the sign-in catalogue is still loading', async () => {
    let answerCatalogue: (value: unknown) => void = () => {};
    fake
      .on('llm_provider_catalog', [{ id: 'openai_compatible', displayName: 'Compatible', recommendedModels: [] }])
      .on('llm_provider_auth_catalog', () => new Promise((resolve) => (answerCatalogue = resolve)))
      .on('llm_provider_accounts', [])
      .on('llm_default_route_get', route);
    mounted = await mount(<Probe />);
    await settle();
    expect(hook.defaultRoute).toEqual(route);
    // The chat can take a message: the lists it picks a route from are in.
    expect(hook.listed).toBe(true);
    expect(hook.loading).toBe(true);
    await act(async () =>
      answerCatalogue([
        {
          providerId: 'p',
          displayName: 'P',
          authMethods: [
            { authType: 'oauth', label: 'Sign in', interactive: true },
            { authType: 'oauth', label: 'Hidden', interactive: false },
            { authType: 'device', label: 'Other', interactive: true },
          ],
          modelIds: ['m'],
        },
      ]),
    );
    expect(hook.authCatalog).toEqual([{ providerId: 'p', displayName: 'P', methods: [{ authType: 'oauth', label: 'Sign in' }], modelIds: ['m'] }]);
    expect(hook.loading).toBe(false);
  });

  it('hides only the sign-in catalogue when it fails', async () => {
    fake
      .on('llm_provider_catalog', [{ id: 'openai_compatible', displayName: 'Compatible', recommendedModels: [] }])
      .on('llm_provider_auth_catalog', () => Promise.reject(backendFault('OVX-CORE-9001')))
      .on('llm_provider_accounts', [{ id: 'a1', providerId: 'openai_compatible' }])
      .on('llm_default_route_get', route);
    mounted = await mount(<Probe />);
    await settle();
    expect(hook.authCatalog).toBeNull();
    expect(hook.catalog).toHaveLength(1);
    expect(hook.accounts).toHaveLength(1);
    expect(hook.defaultRoute).toEqual(route);
    expect(hook.loading).toBe(false);
    expect(faults).toEqual([]);
  });

  it('hands a failing account list to its caller and keeps the other lists', async () => {
    fake
      .on('llm_provider_catalog', [{ id: 'openai_compatible', displayName: 'Compatible', recommendedModels: [] }])
      .on('llm_provider_auth_catalog', [])
      .on('llm_provider_accounts', () => Promise.reject(backendFault('OVX-CORE-9001')))
      .on('llm_default_route_get', { accessMode: 'other' });
    mounted = await mount(<Probe />);
    await settle();
    expect(faults).toMatchObject([{ code: 'OVX-CORE-9001' }]);
    expect(hook.accounts).toEqual([]);
    expect(hook.catalog).toHaveLength(1);
    expect(hook.authCatalog).toEqual([]);
    expect(hook.defaultRoute).toBeNull();
  });
});
