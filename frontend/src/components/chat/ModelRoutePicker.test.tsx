// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProviderAccount } from '../../lib/modelRoutePicker';
import { MANAGED_ROUTE, routeGroups, searchGroups } from '../../lib/modelRoutePicker';
import type { ModelRoute } from '../../stores/chatStore';
import { byText, click, mount, type Mounted } from '../../test/render';
import { ModelRoutePicker, type ModelRoutePickerProps } from './ModelRoutePicker';

const account = (id: string, fields: Partial<ProviderAccount> = {}): ProviderAccount => ({
  id,
  providerId: 'openai_compatible',
  displayName: id,
  enabled: true,
  verificationStatus: 'verified',
  authKind: 'api_key',
  hasSecret: true,
  ...fields,
});
const authCatalog = [{ providerId: 'bedrock', displayName: 'Amazon Bedrock', modelIds: ['claude', 'nova'] }];
const catalog = [
  { id: 'openai_compatible', displayName: 'OpenAI compatible', recommendedModels: ['gpt-x', ''] },
  { id: 'bedrock', displayName: 'Bedrock (catalogue)', recommendedModels: ['nova', 'titan'] },
];

describe('the picker lists', () => {
  it.each([
    ['an API-key account without a secret', account('k', { hasSecret: false }), false],
    ['an environment-credential account without a secret', account('aws', { authKind: 'aws_default_chain', hasSecret: false }), true],
    ['a disabled account', account('off', { enabled: false }), false],
    ['an unverified account', account('new', { verificationStatus: 'unverified' }), false],
    ['a verified account with a secret', account('ok'), true],
  ])('%s is listed: %s', (_, a, listed) => {
    expect(routeGroups([a], [], catalog, null).map((g) => g.account.id)).toEqual(listed ? [a.id] : []);
  });

  it('puts the selected own-key model first, then the sign-in and catalogue models without repeats', () => {
    const selected: ModelRoute = { accessMode: 'byok', providerId: 'bedrock', accountId: 'b', modelId: 'custom-7' };
    const [group] = routeGroups([account('b', { providerId: 'bedrock' })], authCatalog, catalog, selected);
    expect(group).toMatchObject({ providerName: 'Amazon Bedrock', models: ['custom-7', 'claude', 'nova', 'titan'] });
    expect(routeGroups([account('o')], [], catalog, selected)[0].models).toEqual(['gpt-x']);
  });

  it('keeps all models of a group whose provider name matches, and drops groups without a match', () => {
    const groups = routeGroups([account('b', { providerId: 'bedrock' }), account('o')], authCatalog, catalog, null);
    expect(searchGroups(groups, ' amazon ').map((g) => [g.account.id, g.models])).toEqual([['b', ['claude', 'nova', 'titan']]]);
    expect(searchGroups(groups, 'GPT').map((g) => [g.account.id, g.models])).toEqual([['o', ['gpt-x']]]);
    expect(searchGroups(groups, 'nothing')).toEqual([]);
  });
});

describe('the picker', () => {
  let view: Mounted | null = null;
  afterEach(() => {
    view?.unmount();
    view = null;
  });
  const props = (over: Partial<ModelRoutePickerProps>): ModelRoutePickerProps => ({
    accounts: [account('o')],
    authCatalog: [],
    catalog,
    isAuthenticated: true,
    loading: false,
    route: { accessMode: 'byok', providerId: 'openai_compatible', accountId: 'o', modelId: 'gpt-x' },
    onApply: vi.fn(async () => {}),
    onSignIn: vi.fn(),
    onOpenSettings: vi.fn(),
    onRefresh: vi.fn(),
    openRequests: 0,
    ...over,
  });
  const popover = () => view!.container.querySelector('[data-testid=model-picker]');

  it('keeps the pop-over open with the old route when applying fails', async () => {
    const p = props({ onApply: vi.fn(async () => Promise.reject(new Error('no'))) });
    view = await mount(<ModelRoutePicker {...p} />);
    await click(view.container.querySelector('[data-testid=model-picker-trigger]'));
    await click(byText(view.container, '[data-testid=model-picker-managed]', 'Orvane 智能模型由 Orvane 托管，开箱即用'));
    expect(p.onApply).toHaveBeenCalledWith(MANAGED_ROUTE);
    expect(popover()).not.toBeNull();
    expect(view.container.querySelector('.model-picker__current')?.textContent).toBe('gpt-x');
  });

  it('applies the managed route when signed in and closes; signs in first otherwise', async () => {
    const p = props({});
    view = await mount(<ModelRoutePicker {...p} />);
    await click(view.container.querySelector('[data-testid=model-picker-trigger]'));
    await click(view.container.querySelector('[data-testid=model-picker-managed]'));
    expect(p.onApply).toHaveBeenCalledWith({ accessMode: 'managed', providerId: 'orvane', accountId: null, modelId: 'deepseek-chat' });
    expect(popover()).toBeNull();
    view.unmount();

    const out = props({ isAuthenticated: false });
    view = await mount(<ModelRoutePicker {...out} />);
    await click(view.container.querySelector('[data-testid=model-picker-trigger]'));
    expect(popover()?.textContent).toContain('登录后使用 Orvane 托管模型');
    await click(view.container.querySelector('[data-testid=model-picker-managed]'));
    expect(out.onSignIn).toHaveBeenCalled();
    expect(out.onApply).not.toHaveBeenCalled();
    expect(popover()).toBeNull();
  });

  it('opens on a raised request counter, shows the connect button without groups, and closes on Escape', async () => {
    const p = props({ accounts: [] });
    view = await mount(<ModelRoutePicker {...p} />);
    expect(popover()).toBeNull();
    await act(async () => view!.root.render(<ModelRoutePicker {...p} openRequests={1} />));
    expect(popover()?.textContent).toContain('连接自己的模型服务');
    await act(async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(popover()).toBeNull();
  });
});
