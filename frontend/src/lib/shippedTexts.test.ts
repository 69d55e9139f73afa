import { afterEach, describe, expect, it } from 'vitest';
import { i18n } from '../i18n';
import { shippedText } from './shippedTexts';

afterEach(() => void i18n.changeLanguage('zh-CN'));

describe('shipped texts', () => {
  const cases = [
    { stored: 'Codex manifest 已验证，可安装固定 Git commit。', zh: 'Codex manifest 已验证，可安装固定 Git commit。', en: 'The Codex manifest is verified; the pinned Git commit can be installed.' },
    { stored: 'Read, create and edit Word documents (.docx) with OfficeCLI.', zh: '用 OfficeCLI 读取、创建和编辑 Word 文档（.docx）。', en: 'Read, create and edit Word documents (.docx) with OfficeCLI.' },
    { stored: '桌面结构化故障', zh: '桌面结构化故障', en: 'Structured desktop fault' },
    { stored: 'OpenAI Compatible', zh: 'OpenAI 兼容接口', en: 'OpenAI Compatible' },
    { stored: '整理会议纪要、行动项和后续跟进。', zh: '整理会议纪要、行动项和后续跟进。', en: 'Turns a meeting into minutes, action items and follow-ups.' },
  ];

  it('reads what the app ships in the page\'s language', async () => {
    for (const c of cases) expect(shippedText(c.stored), c.stored).toBe(c.zh);
    await i18n.changeLanguage('en-US');
    for (const c of cases) expect(shippedText(c.stored), c.stored).toBe(c.en);
  });

  it('knows nothing of a text from outside, however close', () => {
    for (const text of ['我的周报技能', '桌面结构化故障 ', 'openai compatible', '', null, undefined, 'toString', '__proto__'])
      expect(shippedText(text)).toBeNull();
  });
});
