// Pure helpers of the selection menu: where a selection counts, its text,
// where the card goes, and how the assistant's answer is read.

export const MAX_SELECTION_CHARS = 500;
const EDGE_PX = 16;
const GAP_PX = 10;

export const INTERACTIVE_SELECTOR = [
  'button', 'input', 'textarea', 'select', 'option', 'label', 'summary', 'a[target]',
  '[role="button"]', '[role="menuitem"]', '[contenteditable]:not([contenteditable="false"])',
  '[data-selection-menu-ignore="true"]',
].join(', ');

export const SELECTABLE_SELECTOR = '[data-selectable-content="true"], .selectable-content';

export function normalizeSelectionText(text: string): string {
  return text.replace(/\s+/g, ' ').trim().slice(0, MAX_SELECTION_CHARS);
}

export function menuAnchor(box: { left: number; top: number; width: number }, windowWidth: number) {
  const centre = box.left + box.width / 2;
  return {
    left: Math.min(Math.max(centre, EDGE_PX), Math.max(EDGE_PX, windowWidth - EDGE_PX)),
    top: Math.max(box.top - GAP_PX, EDGE_PX),
  };
}

export interface Explanation {
  origin: string;
  principle: string;
  example: string;
}

function field(value: unknown): string {
  if (typeof value === 'string') return value.trim();
  if (Array.isArray(value)) {
    return value
      .filter((v): v is string => typeof v === 'string')
      .map((v) => v.trim())
      .filter(Boolean)
      .join(' ');
  }
  return '';
}

export function readExplanation(answer: unknown): Explanation {
  const payload =
    typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>).payload : undefined;
  const p = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
  return { origin: field(p.origin), principle: field(p.principle), example: field(p.example) };
}

export function explainRequest(term: string) {
  return {
    node_id: 'selection-explain',
    input: { term },
    prompt_template: [
      '请解释用户划选的这个词或短语。',
      '',
      `划选内容：${term}`,
      '',
      '必须遵守：',
      '1. 用费曼学习法解释：像给非专业人士讲清楚，少用术语，必须用大白话。',
      '2. 只输出三个内容：出处、原理、例子。',
      '3. 三分钟内能看完：每个内容不超过 80 个中文字符。',
      '4. 不要输出 Markdown，不要加额外寒暄。',
      '',
      'JSON 字段要求：',
      '- origin：说明这个词通常从哪里来、在哪类场景使用。',
      '- principle：说明它背后的核心意思或工作方式。',
      '- example：给一个贴近日常办公或文档工作流的例子。',
    ].join('\n'),
    output_schema: {
      type: 'object',
      additionalProperties: false,
      required: ['origin', 'principle', 'example'],
      properties: { origin: { type: 'string' }, principle: { type: 'string' }, example: { type: 'string' } },
    },
    context: { rule: '三个 3：三点内容、三分钟内看完、费曼学习法里的出处/原理/例子。' },
  };
}
