import { describe, expect, it } from 'vitest';
import {
  findPromptCategory,
  findPromptMode,
  findPromptTemplate,
  formatPromptTemplate,
  localizedPromptText,
  PROMPT_MODES,
  type PromptSections,
} from './promptTemplates';

const template = (modeId: string, categoryNumber: number, position: number) => {
  const mode = findPromptMode(modeId)!;
  const category = mode.categories.find((c) => c.unifiedId === categoryNumber)!;
  return findPromptTemplate(modeId, category.id, `scene-${categoryNumber}-prompt-${position}`)!;
};
const guidance = ({ goal: _goal, ...rest }: PromptSections) => rest;
const allTemplates = PROMPT_MODES.flatMap((m) => m.categories.flatMap((c) => c.templates));
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff00-\uffef]/;

describe('the prompt catalogue', () => {
  it('holds the modes and categories with their template counts, numbered 100 to 121 in order', () => {
    const shape = PROMPT_MODES.map((m) => [m.id, m.categories.map((c) => [c.unifiedId, c.templates.length])]);
    expect(shape).toEqual([
      ['office', [[100, 4], [101, 5], [102, 5], [103, 4], [104, 4], [105, 5], [106, 4]]],
      ['code', [[107, 6], [108, 4], [109, 4], [110, 4], [111, 3], [112, 3]]],
      ['design', [[113, 3], [114, 3], [115, 3], [116, 3], [117, 6], [118, 3], [119, 3], [120, 3], [121, 3]]],
    ]);
    expect(allTemplates).toHaveLength(85);
    for (const category of PROMPT_MODES.flatMap((m) => m.categories)) {
      expect(category.id).toMatch(new RegExp(`^scene-${category.unifiedId}-[a-z-]+$`));
      category.templates.forEach((t, i) => expect(t.id).toBe(`scene-${category.unifiedId}-prompt-${i + 1}`));
    }
  });

  it('gives the two quoted requests word for word', () => {
    expect(template('code', 107, 3).request).toEqual({ zh: '帮我修复这个 Bug：【Bug 描述】。', en: 'Help me fix this bug: [Bug description].' });
    expect(template('office', 105, 1).request).toEqual({
      zh: '请生成一个AI人工智能发展历程的ppt',
      en: 'Create a PowerPoint presentation on the development history of artificial intelligence (AI).',
    });
  });

  it('marks what the user fills in with 【】 in Chinese and [] in English, within the length ranges', () => {
    for (const t of allTemplates) {
      const { zh, en } = t.request;
      expect(zh, t.id).not.toMatch(/[[\]]/);
      expect(en, t.id).not.toMatch(/[【】]/);
      expect(en, t.id).not.toMatch(CJK);
      expect(t.title.en, t.id).not.toMatch(CJK);
      // Both languages ask for the same blanks.
      expect((zh.match(/【/g) ?? []).length, t.id).toBe((en.match(/\[/g) ?? []).length);
      expect(zh.length, t.id).toBeGreaterThanOrEqual(16);
      expect(zh.length, t.id).toBeLessThanOrEqual(850);
      expect(en.length, t.id).toBeGreaterThanOrEqual(39);
      expect(en.length, t.id).toBeLessThanOrEqual(2117);
    }
  });
});

describe('composing a prompt', () => {
  const finance = guidance(template('office', 101, 2).sections['en-US']);
  const design = guidance(template('design', 113, 1).sections['en-US']);
  const code = guidance(template('code', 111, 1).sections['en-US']);
  const documentProfile = guidance(template('office', 100, 1).sections['en-US']);

  it('writes office / 101 / 1 in English as the goal with its request, then the finance profile', () => {
    const office = template('office', 101, 1);
    const text = formatPromptTemplate(office, 'en-US');
    expect(text.startsWith(`1. Goal\nComplete the following task:\n\n${office.request.en}\n\n2. Inputs and Context\n`)).toBe(true);
    expect(text).toBe(
      [
        `1. Goal\nComplete the following task:\n\n${office.request.en}`,
        `2. Inputs and Context\n${finance.input}`,
        `3. Execution Steps\n${finance.steps}`,
        `4. Constraints\n${finance.constraints}`,
        `5. Deliverables\n${finance.deliverables}`,
        `6. Acceptance Criteria\n${finance.acceptance}`,
      ].join('\n\n'),
    );
    expect(finance.input).toMatch(/^Confirm the company, currency, reporting period/);
  });

  it('writes the Chinese scaffold with its headings', () => {
    const office = template('office', 101, 1);
    const sections = office.sections['zh-CN'];
    expect(formatPromptTemplate(office, 'zh-CN')).toBe(
      [
        `一、目标\n完成以下任务：\n\n${office.request.zh}`,
        `二、输入与背景\n${sections.input}`,
        `三、执行步骤\n${sections.steps}`,
        `四、约束条件\n${sections.constraints}`,
        `五、交付物\n${sections.deliverables}`,
        `六、验收标准\n${sections.acceptance}`,
      ].join('\n\n'),
    );
    expect(sections.input).toMatch(/^确认公司、币种、报告期/);
  });

  it.each([
    ['en-US', '1. Goal'],
    ['en-GB', '1. Goal'],
    ['EN', '1. Goal'],
    ['zh-CN', '一、目标'],
    ['fr-FR', '一、目标'],
    ['', '一、目标'],
  ])('in the language %j begins with %j', (language, heading) => {
    expect(formatPromptTemplate(template('code', 107, 3), language).split('\n')[0]).toBe(heading);
    expect(localizedPromptText({ zh: '中', en: 'en' }, language)).toBe(heading === '1. Goal' ? 'en' : '中');
  });

  it.each([
    ['office', 100, documentProfile],
    ['office', 101, finance],
    ['office', 102, guidance(template('office', 103, 1).sections['en-US'])],
    ['office', 104, design],
    ['office', 105, design],
    ['office', 106, documentProfile],
    ['code', 112, code],
    ['design', 121, design],
  ])('takes the guidance of %s / %i from its profile', (modeId, number, profile) => {
    for (const t of findPromptMode(modeId)!.categories.find((c) => c.unifiedId === number)!.templates) {
      expect(guidance(t.sections['en-US'])).toEqual(profile);
    }
  });

  it('keeps the profiles apart', () => {
    const profiles = [documentProfile, finance, guidance(template('office', 102, 1).sections['en-US']), code, design];
    expect(new Set(profiles.map((p) => p.input)).size).toBe(5);
    expect(guidance(template('office', 102, 1).sections['en-US']).input).toMatch(/^Confirm the research scope/);
    expect(design.input).toMatch(/^Confirm the audience/);
    expect(code.input).toMatch(/^Inspect the existing repository/);
    expect(documentProfile.input).toMatch(/^Use the files, templates/);
  });
});

describe('finding entries', () => {
  it.each([
    [null, null, null],
    ['office', null, null],
    ['office', 'scene-107-daily-development', 'scene-107-prompt-1'],
    ['nope', 'scene-100-documentation', 'scene-100-prompt-1'],
    ['office', 'scene-100-documentation', 'scene-100-prompt-9'],
    ['office', 'scene-100-documentation', undefined],
  ])('finds no template for %j / %j / %j', (modeId, categoryId, templateId) => {
    expect(findPromptTemplate(modeId, categoryId, templateId)).toBeUndefined();
  });

  it('finds each level by its ids', () => {
    expect(findPromptMode('design')?.label.en).toBe('Design & Creative');
    expect(findPromptCategory('code', 'scene-111-ci-cd')?.label.zh).toBe('CI/CD');
    expect(findPromptCategory('design', 'scene-111-ci-cd')).toBeUndefined();
    expect(findPromptTemplate('design', 'scene-117-ppt-design', 'scene-117-prompt-6')?.title.en).toBe('AI Hardware Launch PPT');
  });
});
