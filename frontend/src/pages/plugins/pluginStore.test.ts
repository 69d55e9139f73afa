// The plugin store against scripted commands: an MCP command's answer shows
// at once, and a catalogue reload that began before the answer (held up by a
// slow source) does not put the old state back; one that began after it does.
import { describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../../test/fakeShell';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { runOperation, showMcpAnswer, usePluginStore } = await import('./pluginStore');

const plugin = (status: string) => ({ id: 'files', displayName: 'files', status, officialStatus: 'custom' });
const stateOf = () => usePluginStore.getState().catalog?.items.find((i) => i.routeId === 'mcp:files')?.state;

describe('plugin store', () => {
  it('shows an answered MCP state at once and keeps it over a reload that started before it', async () => {
    let listed = plugin('enabled');
    const held: Array<() => void> = [];
    const releasePackages = () => held.splice(0).forEach((release) => release());
    fake
      .on('plugin_market_list', [])
      .on('skill_list', [])
      .on('skill_catalog_list', [])
      .on('mcp_market_list_configured', () => [listed])
      .on('agent_package_list', () => new Promise((resolve) => held.push(() => resolve([]))))
      .on('mcp_plugin_disable', () => {
        listed = plugin('draft');
        return plugin('draft');
      });
    const first = usePluginStore.getState().reload();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    releasePackages();
    await first;
    expect(stateOf()).toBe('enabled');

    // A reload that read the MCP list before the disable is still waiting on
    // the packages; the disable's answer shows meanwhile and stays after it.
    const stale = usePluginStore.getState().reload();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    await runOperation('mcp:files', 'disable', () => fake.invoke('mcp_plugin_disable', {}), { answered: showMcpAnswer });
    expect(stateOf()).toBe('installed');
    releasePackages();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    expect(stateOf()).toBe('installed');
    releasePackages();
    await stale;
    expect(stateOf()).toBe('installed');

    // A list read after the answer decides again.
    listed = plugin('enabled');
    const next = usePluginStore.getState().reload();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    releasePackages();
    await next;
    expect(stateOf()).toBe('enabled');
  });
});
