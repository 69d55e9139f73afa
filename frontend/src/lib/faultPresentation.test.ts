import { afterEach, describe, expect, it } from 'vitest';
import { i18n } from '../i18n';
import { createClientFault } from './clientFault';
import { formatFaultText, formatSupportReference, presentFault } from './faultPresentation';

const ID = '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f';

afterEach(() => i18n.changeLanguage('zh-CN'));

describe('presentFault', () => {
  const cases = [
    { code: 'OVX-NET-2001', handler: false, action: null, label: null },
    { code: 'OVX-NET-2001', handler: true, action: 'retry', label: 'Retry' },
    { code: 'OVX-FILE-4004', handler: false, action: null, label: null },
    { code: 'OVX-RUNTIME-3001', handler: false, action: 'openRuntimeDoctor', label: 'Check runtime' },
    { code: 'OVX-RUNTIME-3001', handler: true, action: 'openRuntimeDoctor', label: 'Check runtime' },
    { code: 'OVX-MCP-6004', handler: false, action: 'dismiss', label: 'Dismiss' },
    { code: 'OVX-CORE-9001', handler: false, action: 'reportIssue', label: 'Report issue' },
  ];
  for (const c of cases) {
    it(`${c.code} ${c.handler ? 'with' : 'without'} a handler offers ${c.action ?? 'nothing'}`, async () => {
      await i18n.changeLanguage('en-US');
      const p = presentFault(createClientFault(c.code, { incidentId: ID }), { hasActionHandler: c.handler });
      expect(p.action).toBe(c.action);
      expect(p.actionLabel).toBe(c.label);
    });
  }

  it('shows an unknown code with the internal-fault texts but its own code', async () => {
    await i18n.changeLanguage('en-US');
    const p = presentFault(createClientFault('OVX-NEW-7777', { incidentId: ID }));
    expect(p.code).toBe('OVX-NEW-7777');
    expect(p.title).toBe('Orvane encountered an internal problem');
    expect(p.reportPolicy).toBe('automatic');
    expect(p.message).toBe(`${p.title} ${p.body}`);
  });
});

describe('formatFaultText', () => {
  it('uses a full-width colon in Chinese and shows the reference where the code does', () => {
    expect(formatFaultText(createClientFault('OVX-RUNTIME-3001', { incidentId: ID })).split('\n')).toEqual([
      'Orvane Agent Runtime 未就绪 请打开执行环境检查并按提示完成修复。',
      '错误代码：OVX-RUNTIME-3001',
      '参考号：0B6F3C2E7D1A',
    ]);
  });

  it('has two lines for a code without reference, with ": " in English', async () => {
    await i18n.changeLanguage('en-US');
    const lines = formatFaultText(createClientFault('OVX-NET-2001', { incidentId: ID })).split('\n');
    expect(lines).toHaveLength(2);
    expect(lines[1]).toBe('Error code: OVX-NET-2001');
  });

  it('never carries the rejected text', () => {
    expect(formatFaultText('ENOENT: /home/secret/file')).not.toMatch(/ENOENT|secret/);
  });
});

it('formats the support reference in English whatever the language', () => {
  expect(formatSupportReference(createClientFault('OVX-CORE-9001', { incidentId: ID }), { appVersion: '1.2', platform: 'Linux x86_64' })).toBe(
    `Error code: OVX-CORE-9001\nIncident ID: ${ID}\nApp version: 1.2\nPlatform: Linux x86_64`,
  );
});
