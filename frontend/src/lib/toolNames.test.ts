// The tool names the page shows: a built-in tool by its catalogue name, an
// MCP tool by its own name and server, never the registry's joined alias.
import { describe, expect, it } from 'vitest';
import type { TFunction } from 'i18next';
import { shownTool } from './toolNames';

const t = ((key: string) => `«${key}»`) as unknown as TFunction;

describe('shown tool names', () => {
  it.each([
    ['write', undefined, { name: '«chat.agentRuntime.tools.write»', server: null }],
    ['mcp__everything__echo', 'everything', { name: 'echo', server: 'everything' }],
    ['mcp__my_server__get_time', 'My Server', { name: 'get_time', server: 'My Server' }],
    ['mcp__my_server__get_time', undefined, { name: 'get_time', server: 'my_server' }],
    ['session_search', undefined, { name: '«chat.agentRuntime.tools.session_search»', server: null }],
    ['goal_create', undefined, { name: 'goal_create', server: null }],
    ['mcp__', undefined, { name: 'mcp__', server: null }],
  ])('%s (server %s)', (id, server, shown) => expect(shownTool(t, id, server)).toEqual(shown));
});
