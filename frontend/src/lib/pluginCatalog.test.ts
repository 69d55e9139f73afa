// The catalog rows: the state each source's record gives, the join of
// installed and official skills, filters with search, the detail path, and
// the tools of one MCP server among the capability nodes.
import { describe, expect, it } from 'vitest';
import {
  bundleItem,
  detailPath,
  filterItems,
  mcpAliasPart,
  mcpItem,
  mcpToolsOf,
  orderItems,
  packageItem,
  parseFilter,
  skillItems,
  type CatalogItem,
} from './pluginCatalog';

describe('plugin states', () => {
  const cases: Array<[string, CatalogItem | null, Partial<CatalogItem>]> = [
    ['market bundle', bundleItem({ id: 'demo@m', name: 'demo', installed: false, enabled: false }), { state: 'not_installed', installed: false }],
    ['enabled bundle', bundleItem({ id: 'demo@m', displayName: 'Demo', installed: true, enabled: true }), { state: 'enabled', name: 'Demo', enabled: true }],
    [
      'disabled bundle with an update',
      bundleItem({ id: 'demo@m', installed: true, enabled: false, updateAvailable: true, installedVersion: '1.0.0', version: '2.0.0' }),
      { state: 'disabled', updateAvailable: true, version: '1.0.0' },
    ],
    ['catalog MCP', mcpItem({ id: 'context7', status: 'market' }), { state: 'not_installed', installed: false }],
    ['MCP draft', mcpItem({ id: 'x', status: 'draft' }), { state: 'installed', installed: true, enabled: false }],
    ['enabled MCP', mcpItem({ id: 'x', status: 'enabled' }), { state: 'enabled', installed: true, enabled: true }],
    ['MCP needing configuration', mcpItem({ id: 'x', status: 'needs_config' }), { state: 'needs_config', installed: true }],
    ['failed MCP', mcpItem({ id: 'x', status: 'failed' }), { state: 'failed', installed: true, enabled: false }],
    ['unavailable MCP', mcpItem({ id: 'x', status: 'unavailable' }), { state: 'unavailable', installed: false }],
    ['unknown MCP status', mcpItem({ id: 'x', status: 'odd' }), { state: 'unavailable', installed: false }],
    ['disabled package', packageItem({ packageId: 'user:npm:a', source: 'npm:a', scope: 'user', enabled: false }), { state: 'disabled', name: 'npm:a' }],
  ];
  it.each(cases)('%s', (_name, item, want) => expect(item).toMatchObject(want));

  it('refuses records without an id and builds the route from kind and id', () => {
    expect(bundleItem({ name: 'no id' })).toBeNull();
    expect(mcpItem({ id: '' })).toBeNull();
    const item = mcpItem({ id: 'every thing', status: 'draft' })!;
    expect(item.routeId).toBe('mcp:every thing');
    expect(item.mcp).toEqual({ status: 'draft' });
    expect(detailPath(item.routeId)).toBe('/plugins/mcp%3Aevery%20thing');
    expect(detailPath('bundle:a/b?c')).toBe('/plugins/bundle%3Aa%2Fb%3Fc');
  });
});

describe('skills', () => {
  const official = (id: string, name: string, installed: boolean) => ({
    id,
    name,
    description: `${name} skill`,
    installed,
    source: { name: 'Claude Office Skills' },
  });

  it('joins an installed official skill to its installed row and lists the rest once', () => {
    const items = skillItems(
      [{ name: 'Weekly Report', description: 'mine' }, { name: 'notes', description: '' }, { name: 'notes', description: 'again' }],
      [official('weekly-report', 'Weekly Report', true), official('pdf-ocr', 'PDF OCR', false), official('gone', 'Gone', true)],
    );
    expect(items.map((i) => [i.routeId, i.state, i.official, i.provider])).toEqual([
      ['skill:Weekly Report', 'enabled', true, 'Claude Office Skills'],
      ['skill:notes', 'enabled', false, null],
      ['skill:pdf-ocr', 'not_installed', true, 'Claude Office Skills'],
      ['skill:gone', 'enabled', true, 'Claude Office Skills'],
    ]);
    expect(items[0].record.catalog).toMatchObject({ id: 'weekly-report' });
    expect(items[0].skillNames).toEqual(['Weekly Report']);
    expect(items[2].skillNames).toEqual([]);
  });
});

describe('filters and search', () => {
  const items = orderItems([
    bundleItem({ id: 'b@m', name: 'Bundle', description: 'Slides', author: 'OpenAI', installed: false })!,
    mcpItem({ id: 'gh', displayName: 'GitHub', provider: 'GitHub', status: 'enabled' })!,
    ...skillItems([{ name: 'Notes', description: 'meeting notes' }], [{ id: 'pdf', name: 'PDF', installed: false, source: {} }]),
  ]);

  it('puts installed plugins first and filters by kind, install state and text', () => {
    expect(items.map((i) => i.id)).toEqual(['gh', 'Notes', 'b@m', 'pdf']);
    const ids = (filter: string, search = '') => filterItems(items, parseFilter(filter), search).map((i) => i.id);
    expect(ids('all')).toEqual(['gh', 'Notes', 'b@m', 'pdf']);
    expect(ids('mcp')).toEqual(['gh']);
    expect(ids('skill')).toEqual(['Notes', 'pdf']);
    expect(ids('installed')).toEqual(['gh', 'Notes']);
    expect(ids('nonsense')).toEqual(ids('all'));
    expect(ids('all', '  SLIDES ')).toEqual(['b@m']);
    expect(ids('all', 'openai')).toEqual(['b@m']);
    expect(ids('skill', 'meeting')).toEqual(['Notes']);
    expect(ids('mcp', 'pdf')).toEqual([]);
  });
});

describe('MCP tools', () => {
  it('takes the tools the server published, by source or by alias', () => {
    const nodes = [
      { llmAlias: 'mcp__every_thing__echo', title: 'echo', description: 'Echoes', source: { category: 'mcp', providerId: 'mcp:Every Thing' } },
      { llmAlias: 'mcp__every_thing__add', title: 'add', description: '', source: { category: 'mcp' } },
      { llmAlias: 'mcp__other__echo', title: 'echo', source: { category: 'mcp', providerId: 'mcp:other' } },
      { llmAlias: 'read_file', title: 'read', source: { category: 'builtin' } },
      'not a node',
    ];
    expect(mcpAliasPart('Every Thing')).toBe('every_thing');
    expect(mcpAliasPart('--')).toBe('unknown');
    expect(mcpToolsOf(nodes, 'Every Thing')).toEqual([
      { alias: 'mcp__every_thing__echo', title: 'echo', description: 'Echoes' },
      { alias: 'mcp__every_thing__add', title: 'add', description: '' },
    ]);
  });
});
