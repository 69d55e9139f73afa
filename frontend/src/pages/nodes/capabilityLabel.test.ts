import { describe, expect, it } from 'vitest';
import { initI18n } from '../../i18n';
import { capabilityLabel } from './capabilityLabel';

describe('capability labels', () => {
  it.each([
    ['a built-in tool by its catalogue name, its id beside it', { capabilityId: 'ask_user', title: 'ask_user' }, ['向用户提问', 'ask_user', null, false], ['Ask the user', 'ask_user', null, false]],
    ['a dotted id through its catalogue key', { capabilityId: 'orvane.office.render', title: 'orvane.office.render' }, ['转换 Office 文件', 'orvane.office.render', null, false], ['Render an Office file', 'orvane.office.render', null, false]],
    ['an MCP tool by its own name with its server', { capabilityId: 'mcp::everything::echo', title: 'mcp__everything__echo', source: { category: 'mcp' } }, ['echo', null, 'everything', true], ['echo', null, 'everything', true]],
    ['an unknown tool by its title, the id only where it differs', { capabilityId: 'pkg.tool', title: 'Package tool' }, ['Package tool', 'pkg.tool', null, true], ['Package tool', 'pkg.tool', null, true]],
    ['an unknown tool titled by its id once', { capabilityId: 'pkg.other', title: 'pkg.other' }, ['pkg.other', null, null, true], ['pkg.other', null, null, true]],
  ])('names %s', (_, node, zh, en) => {
    for (const [locale, want] of [['zh-CN', zh], ['en-US', en]] as const) {
      const label = capabilityLabel(initI18n(locale).t, node);
      expect([label.name, label.detail, label.server, label.external]).toEqual(want);
    }
  });
});
