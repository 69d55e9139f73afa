// @vitest-environment happy-dom
// The plugin pages against scripted commands: one failing source leaves the
// others listed with its fault in place; filters live in the query and the
// search narrows them; "Refresh" syncs both markets; the MCP configuration
// form masks secrets, sends only what was typed, and shows an enable
// failure's code on the form and on the row; the managed browser's header,
// card and row read its connector's one state.
import { Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../../test/fakeShell';
import { quietConsole } from '../../test/quietConsole';
import { byText, click, mount, settle, type Mounted } from '../../test/render';
import { act } from 'react';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { default: PluginsPage } = await import('./PluginsPage');
const { default: PluginDetailPage } = await import('./PluginDetailPage');
const { usePluginStore } = await import('./pluginStore');
const { useSyncStore } = await import('./sync');
const { useToastStore } = await import('../../stores/toastStore');

const mcp = (id: string, status: string, extra: Record<string, unknown> = {}) => ({
  id,
  displayName: id,
  description: `${id} server`,
  provider: 'Tests',
  officialStatus: 'community',
  transport: 'stdio',
  riskLevel: 'medium',
  authType: 'api_key',
  requiredDependencies: [],
  permissions: [],
  sourceUrls: [],
  commandPreview: 'node server.js',
  remoteUrl: null,
  installNotes: '',
  status,
  toolCount: 0,
  requiresApproval: false,
  ...extra,
});
const draft = {
  pluginId: 'keys',
  serverName: 'keys',
  transport: 'stdio',
  command: 'node',
  args: ['server.js'],
  envPlaceholders: ['MCP_API_KEY'],
  requiredInputs: [
    { key: 'api_key', label: 'API Key', inputType: 'secret', required: true, secret: true, help: '' },
    { key: 'region', label: 'Region', inputType: 'text', required: false, secret: false, help: 'Where it runs' },
  ],
  approvalPolicy: 'external_read_requires_session_approval',
  requiresSecretStorage: true,
  notes: [],
};
const readiness = {
  pluginId: 'keys',
  configurationReady: false,
  runtimeEnableAvailable: true,
  checklist: [{ key: 'required_inputs', label: '必填配置', status: 'needs_action', help: '启用前还有 1 个必填项需要用户填写。' }],
};

const deck = { id: 'deck@m', name: 'deck', displayName: 'Deck', installed: false, enabled: false, removedUpstream: false, source: { official: true } };

let mounted: Mounted | null = null;
function script() {
  fake
    .on('plugin_market_list', [])
    .on('mcp_market_list_configured', [mcp('context7', 'market'), mcp('keys', 'needs_config')])
    .on('skill_list', [{ name: 'Notes', description: 'meeting notes' }])
    .on('skill_catalog_list', [])
    .on('agent_package_list', () => {
      throw backendFault('OVX-RUNTIME-3001');
    })
    .on('skill_candidate_list', [])
    .on('bug_report_capture_frontend_error', null)
    .on('mcp_plugin_get_config_draft', draft)
    .on('mcp_plugin_get_enable_readiness', readiness)
    .on('capability_node_list', [])
    .on('mcp_market_list_events', []);
}
async function open(path: string): Promise<HTMLElement> {
  mounted = await mount(
    <Routes>
      <Route path="/plugins" element={<PluginsPage />} />
      <Route path="/plugins/:pluginId" element={<PluginDetailPage />} />
    </Routes>,
    path,
  );
  await settle();
  await settle();
  return mounted.container;
}
const rowIds = (root: HTMLElement) => [...root.querySelectorAll('[data-testid=plugin-row]')].map((r) => r.getAttribute('data-route-id'));
async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

beforeEach(() => {
  quietConsole();
  usePluginStore.setState({ catalog: null, running: {}, mcpFailures: {} });
  useSyncStore.setState({ syncing: false, syncedAt: null });
  useToastStore.setState({ toasts: [] });
  script();
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
  vi.restoreAllMocks();
});

describe('plugins page', () => {
  it('lists the sources that answer, shows the failing one in place, filters and searches', async () => {
    // No market snapshot: the market list holds only an installed plugin it no longer lists.
    const gone = { id: 'gone@m', name: 'gone', displayName: 'Gone', installed: true, enabled: false, removedUpstream: true, source: {} };
    fake.on('plugin_market_list', [gone]).on('plugin_market_get_icons', {});
    const root = await open('/plugins');
    expect(rowIds(root)).toEqual(['bundle:gone@m', 'mcp:keys', 'skill:Notes', 'mcp:context7']);
    const failure = root.querySelector('[data-testid=plugins-failure-packages]')!;
    expect(failure.querySelector('[data-code]')?.getAttribute('data-code')).toBe('OVX-RUNTIME-3001');
    expect(root.querySelector('[data-testid=plugins-sync]')?.textContent).toBe('插件市场尚未同步');
    expect([...root.querySelectorAll('[data-testid=plugin-row] [data-testid=plugin-state]')].map((s) => s.textContent)).toEqual([
      '已停用',
      '需要配置',
      '已启用',
      '未安装',
    ]);

    await click(root.querySelector('[data-testid=plugins-filter-skill]'));
    expect(rowIds(root)).toEqual(['skill:Notes']);
    await click(root.querySelector('[data-testid=plugins-filter-installed]'));
    expect(rowIds(root)).toEqual(['bundle:gone@m', 'mcp:keys', 'skill:Notes']);
    await click(root.querySelector('[data-testid=plugins-filter-all]'));
    await type(root.querySelector('[data-testid=plugins-search]')!, 'CONTEXT');
    expect(rowIds(root)).toEqual(['mcp:context7']);
  });

  it('opens with the filter of its query, refreshes both markets and keeps the sync time when coming back', async () => {
    fake
      .on('plugin_market_list', [deck])
      .on('plugin_market_get_icons', {})
      .on('plugin_market_sync', { changed: true, syncedAt: '2026-01-02T03:04:05+00:00', warning: null, pluginCount: 1 })
      .on('mcp_market_sync_remote', { count: 0 });
    const root = await open('/plugins?filter=mcp');
    expect(rowIds(root)).toEqual(['mcp:keys', 'mcp:context7']);
    expect(root.querySelector('[data-testid=plugins-filter-mcp]')?.getAttribute('aria-selected')).toBe('true');
    // Market entries but no sync seen in this life of the page: no time, and no sync on open.
    expect(root.querySelector('[data-testid=plugins-sync]')?.textContent).toBe('');
    expect(fake.names()).not.toContain('plugin_market_sync');
    await click(root.querySelector('[data-testid=plugins-refresh]'));
    await settle();
    await settle();
    expect(fake.calls.find((c) => c.cmd === 'plugin_market_sync')?.args).toEqual({ force: true });
    expect(fake.names()).toContain('mcp_market_sync_remote');
    expect(root.querySelector('[data-testid=plugins-sync]')?.textContent).toMatch(/^上次同步：2026/);

    mounted?.unmount();
    const again = await open('/plugins');
    expect(again.querySelector('[data-testid=plugins-sync]')?.textContent).toMatch(/^上次同步：2026/);
    expect(fake.calls.filter((c) => c.cmd === 'plugin_market_sync')).toHaveLength(1);
  });
});

describe('installs that ask first', () => {
  const checkbox = async (root: HTMLElement, testId: string) => {
    await act(async () => {
      root.ownerDocument.querySelector<HTMLInputElement>(`[data-testid=${testId}]`)!.click();
    });
  };
  const confirmButton = (testId: string) => document.querySelector<HTMLButtonElement>(`[data-testid=${testId}]`)!;

  it('installs an agent package only after its code is trusted', async () => {
    fake.on('agent_package_install', { packageId: 'user:npm:demo', source: 'npm:demo', scope: 'user', enabled: true });
    const root = await open('/plugins');
    await click(root.querySelector('[data-testid=plugins-add]'));
    await click(root.querySelector('[data-testid=plugins-add-package]'));
    await type(document.querySelector('[data-testid=package-source]')!, ' npm:demo ');
    expect(confirmButton('package-install-confirm').disabled).toBe(true);
    await checkbox(root, 'package-trust');
    await click(confirmButton('package-install-confirm'));
    await settle();
    expect(fake.calls.find((c) => c.cmd === 'agent_package_install')?.args).toEqual({
      request: { source: 'npm:demo', scope: 'user', sessionId: null, trustConfirmed: true },
    });
  });

  it('installs a bundle that needs action only with its risks acknowledged', async () => {
    fake
      .on('plugin_market_list', [deck])
      .on('plugin_market_get_icons', {})
      .on('plugin_preflight', { status: 'needs_action', messages: ['未声明许可证'] })
      .on('plugin_install', { pluginId: 'deck@m', operation: 'install', success: true, message: '', entry: null });
    const root = await open('/plugins');
    await click(root.querySelector('[data-route-id="bundle:deck@m"] [data-testid=plugin-action]'));
    await settle();
    expect(document.querySelector('[data-testid=bundle-install-dialog]')?.textContent).toContain('未声明许可证');
    expect(confirmButton('bundle-install-confirm').disabled).toBe(true);
    await checkbox(root, 'bundle-acknowledge');
    await click(confirmButton('bundle-install-confirm'));
    await settle();
    expect(fake.calls.find((c) => c.cmd === 'plugin_install')?.args).toEqual({ request: { pluginId: 'deck@m', acknowledgeRisks: true } });
  });
});

describe('MCP detail', () => {
  it('masks the secret, sends only typed values, and keeps a failure code on the form and the row', async () => {
    const root = await open('/plugins/mcp%3Akeys');
    const secret = root.querySelector<HTMLInputElement>('[data-testid=mcp-input-api_key]')!;
    expect(secret.type).toBe('password');
    expect(root.querySelector('[data-testid=mcp-readiness] [data-key=required_inputs]')?.textContent).toContain('还有必填项需要填写。');

    const failure = { code: 'OVX-MCP-6002', stage: 'connect', kind: 'process_exit', incidentId: '6f1e9a52-3c4b-4d8e-9f10-1a2b3c4d5e6f', retryable: true, safeParams: {} };
    fake.on('mcp_plugin_enable', () => {
      throw failure;
    });
    fake.on('mcp_market_list_configured', [mcp('context7', 'market'), mcp('keys', 'failed')]);
    await type(secret, 'sk-typed-1');
    await click(root.querySelector('[data-testid=mcp-enable]'));
    await settle();
    await settle();
    expect(fake.calls.find((c) => c.cmd === 'mcp_plugin_enable')?.args).toEqual({
      request: { pluginId: 'keys', inputValues: { api_key: 'sk-typed-1' }, autoConnect: true },
    });
    expect(root.querySelector('[data-testid=mcp-enable-fault]')?.getAttribute('data-code')).toBe('OVX-MCP-6002');
    expect(root.querySelector('.plugin-detail__head [data-testid=plugin-state]')?.textContent).toBe('启用失败 · OVX-MCP-6002');
    expect(useToastStore.getState().toasts).toEqual([]);

    fake.on('mcp_plugin_enable', { plugin: mcp('keys', 'enabled'), serverName: 'keys', toolCount: 3 });
    fake.on('mcp_market_list_configured', [mcp('context7', 'market'), mcp('keys', 'enabled')]);
    await click(root.querySelector('[data-testid=mcp-enable]'));
    await settle();
    await settle();
    // A failed try keeps what was typed for the retry; a success clears it.
    expect(fake.calls.filter((c) => c.cmd === 'mcp_plugin_enable').map((c) => (c.args.request as { inputValues: unknown }).inputValues)).toEqual([
      { api_key: 'sk-typed-1' },
      { api_key: 'sk-typed-1' },
    ]);
    expect(root.querySelector('[data-testid=mcp-enable-fault]')).toBeNull();
    expect(secret.value).toBe('');
    expect(root.querySelector('.plugin-detail__head [data-testid=plugin-state]')?.textContent).toBe('已启用');
    expect(byText(root, 'button', '停用')).not.toBeNull();
  });

  it('reads the managed browser as its connector does, in the header, the card and the row', async () => {
    const status = (state: string) => ({ pluginId: 'playwright', state, enabled: false, profileReady: true });
    fake
      .on('mcp_market_list_configured', [mcp('playwright', 'draft')])
      .on('browser_chrome_status', status('disabled'))
      .on('mcp_plugin_get_config_draft', { ...draft, pluginId: 'playwright', serverName: 'playwright', requiredInputs: [] })
      .on('mcp_plugin_get_enable_readiness', { ...readiness, pluginId: 'playwright' });
    const root = await open('/plugins/mcp%3Aplaywright');
    const head = () => root.querySelector('.plugin-detail__head [data-testid=plugin-state]')!;
    const card = () => root.querySelector('[data-testid=mcp-browser] .chip')!;
    expect([head().textContent, card().textContent]).toEqual(['已停用', '已停用']);

    // The connect fails: the back end stores "needs_config", which the connector reads as failed.
    fake
      .on('browser_chrome_connect', () => {
        throw backendFault('OVX-CORE-9001');
      })
      .on('mcp_market_list_configured', [mcp('playwright', 'needs_config')])
      .on('browser_chrome_status', status('connection_failed'));
    await click(root.querySelector('[data-testid=mcp-browser] .btn--primary'));
    await settle();
    await settle();
    expect([head().textContent, card().textContent]).toEqual(['连接失败', '连接失败']);
    expect(head().classList.contains('chip--danger')).toBe(true);
    expect(card().classList.contains('chip--danger')).toBe(true);

    mounted?.unmount();
    const list = await open('/plugins');
    expect(list.querySelector('[data-route-id="mcp:playwright"] [data-testid=plugin-state]')?.textContent).toBe('连接失败');
  });
});
