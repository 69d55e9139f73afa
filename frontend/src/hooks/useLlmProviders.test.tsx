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
function Probe() {
  hook = useLlmProviders();
  return null;
}

const route = { accessMode: 'byok', providerId: 'openai_compatible', accountId: 'a1', modelId: 'm1' };
let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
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
    expect(hook.loading).toBe(true);
    await act(async () => answerCatalogue([{ providerId: 'p', displayName: 'P', modelIds: [] }]));
    expect(hook.authCatalog).toHaveLength(1);
    expect(hook.loading).toBe(false);
  });

  it('leaves only the sign-in catalogue empty when it fails', async () => {
    fake
      .on('llm_provider_catalog', [{ id: 'openai_compatible', displayName: 'Compatible', recommendedModels: [] }])
      .on('llm_provider_auth_catalog', () => Promise.reject(backendFault('OVX-CORE-9001')))
      .on('llm_provider_accounts', [{ id: 'a1', providerId: 'openai_compatible' }])
      .on('llm_default_route_get', route);
    mounted = await mount(<Probe />);
    await settle();
    expect(hook.authCatalog).toEqual([]);
    expect(hook.catalog).toHaveLength(1);
    expect(hook.accounts).toHaveLength(1);
    expect(hook.defaultRoute).toEqual(route);
    expect(hook.loading).toBe(false);
  });
});
