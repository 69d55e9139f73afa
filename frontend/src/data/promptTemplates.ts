// The built-in prompt catalogue: 3 modes, 22 task categories and 85
// templates. promptCatalog.json holds only ids, labels, titles and the
// user's request texts (the card-image build script reads it too); every
// template gets the same six-section scaffold here, its goal from the
// request and the other five sections from the guidance profile its mode
// and category choose.

import catalog from './promptCatalog.json';

export type PromptModeId = 'office' | 'code' | 'design';
export type PromptLocale = 'zh-CN' | 'en-US';

export interface LocalizedPromptText {
  zh: string;
  en: string;
}

export interface PromptSections {
  goal: string;
  input: string;
  steps: string;
  constraints: string;
  deliverables: string;
  acceptance: string;
}

export interface PromptTemplate {
  id: string;
  title: LocalizedPromptText;
  request: LocalizedPromptText;
  sections: Record<PromptLocale, PromptSections>;
}

export interface PromptCategory {
  id: string;
  unifiedId: number;
  label: LocalizedPromptText;
  templates: PromptTemplate[];
}

export interface PromptMode {
  id: PromptModeId;
  label: LocalizedPromptText;
  categories: PromptCategory[];
}

type Guidance = Omit<PromptSections, 'goal'>;
type ProfileId = 'document' | 'finance' | 'research' | 'code' | 'design';

const PROFILES: Record<ProfileId, Record<PromptLocale, Guidance>> = {
  document: {
    'zh-CN': {
      input: '优先使用用户提供的文件、模板和品牌要求。开始前确认文件是否可读，并列出缺失的必要材料；不要猜测缺失内容。',
      steps: '先确认范围与输出格式，再提取和核对内容，随后组织结构、完成排版，并在交付前检查目录、引用、分页、公式和格式一致性。',
      constraints: '忠实保留原始事实与数字；无法验证的内容必须明确标注。不得编造来源、数据、文件内容或完成状态。',
      deliverables: '交付可直接使用的最终文件或完整内容，并附一份简短说明，列出输入来源、关键处理步骤、假设和未解决事项。',
      acceptance: '结果内容完整、结构清楚、格式一致且可打开；关键数字可追溯，目录与页码正确，用户要求的文件格式和版式全部满足。',
    },
    'en-US': {
      input:
        'Use the files, templates, and brand requirements supplied by the user first. Verify that every file is readable and list any essential missing inputs before starting; do not guess missing content.',
      steps:
        'Confirm scope and output format, extract and verify the content, organize the structure, complete the layout, and then check the table of contents, citations, pagination, formulas, and formatting consistency.',
      constraints:
        'Preserve source facts and figures exactly. Clearly label anything that cannot be verified. Never invent sources, data, file contents, or completion status.',
      deliverables:
        'Provide the ready-to-use final file or complete content plus a short delivery note covering sources, key processing steps, assumptions, and unresolved items.',
      acceptance:
        'The result is complete, clearly structured, consistently formatted, and opens correctly. Key figures are traceable, navigation and page numbering work, and every requested format and layout requirement is satisfied.',
    },
  },
  finance: {
    'zh-CN': {
      input: '确认公司、币种、报告期、估值日期、数据来源和计算口径。优先采用正式财报、监管披露和用户提供的数据，并列出缺失输入。',
      steps: '先建立数据来源与口径表，再完成计算和情景假设，交叉核对关键指标，执行敏感性或异常检查，最后形成结论与风险说明。',
      constraints: '所有公式、假设和单位必须可复核；事实、估计与观点分开表达。不得编造市场数据或公司披露，结果不构成投资、税务或法律建议。',
      deliverables: '交付结构化分析、可复核计算表及必要图表，明确数据期间、公式、情景、关键发现、风险和待确认事项。',
      acceptance: '数字勾稽一致、单位与期间统一、公式可追溯、情景假设清楚；结论均有数据支撑，重要局限和风险已显著披露。',
    },
    'en-US': {
      input:
        'Confirm the company, currency, reporting period, valuation date, data sources, and calculation conventions. Prioritize official filings, regulatory disclosures, and user-provided data, and list missing inputs.',
      steps:
        'Build a source and methodology table, complete calculations and scenario assumptions, cross-check key metrics, run sensitivity or anomaly checks, and finish with conclusions and risk notes.',
      constraints:
        'Every formula, assumption, and unit must be auditable. Separate facts, estimates, and opinions. Never fabricate market data or company disclosures; the result is not investment, tax, or legal advice.',
      deliverables:
        'Provide a structured analysis, auditable calculation model, and necessary charts with explicit periods, formulas, scenarios, findings, risks, and open questions.',
      acceptance:
        'Figures reconcile, units and periods are consistent, formulas are traceable, scenarios are explicit, conclusions are evidence-based, and material limitations and risks are prominently disclosed.',
    },
  },
  research: {
    'zh-CN': {
      input: '确认研究范围、时间区间、地区或对象、评价指标和允许使用的数据源。优先使用一手或权威来源，并记录访问日期。',
      steps: '先定义问题与方法，再收集并交叉验证资料，执行分析或计算，区分事实与推断，最后形成结论、证据链和后续验证建议。',
      constraints: '关键结论至少由可靠来源支持并附引用；不得虚构事实、引文或统计数据。对于最新信息必须核对发布日期与事件发生日期。',
      deliverables: '交付包含执行摘要、方法、证据、分析、图表或表格、结论、引用和局限的结构化报告。',
      acceptance: '范围与口径明确，来源可访问且引用对应具体结论，计算可复现，事实与推断已区分，局限和数据缺口已完整说明。',
    },
    'en-US': {
      input:
        'Confirm the research scope, time range, geography or subjects, evaluation criteria, and permitted sources. Prefer primary or authoritative sources and record access dates.',
      steps:
        'Define the question and method, collect and cross-check evidence, perform the analysis or calculations, separate facts from inference, and finish with conclusions, an evidence trail, and recommended follow-up validation.',
      constraints:
        'Support material claims with reliable, linked sources. Never fabricate facts, quotations, or statistics. For current information, verify both publication dates and the dates events occurred.',
      deliverables:
        'Provide a structured report with an executive summary, methodology, evidence, analysis, charts or tables, conclusions, citations, and limitations.',
      acceptance:
        'Scope and methodology are explicit, sources are accessible and tied to specific claims, calculations are reproducible, facts and inference are distinguished, and limitations and data gaps are fully documented.',
    },
  },
  code: {
    'zh-CN': {
      input: '先读取现有仓库、技术栈、版本、约束和相关测试，确认目标入口与影响范围；缺少环境信息时明确列出假设。',
      steps: '定位现状与调用链，提出最小安全方案，实施可维护的改动，补充错误处理与必要测试，再运行相关测试、类型检查和构建验证。',
      constraints: '遵循项目既有架构和编码规范，保持向后兼容，保留无关改动；不得伪造测试结果、接口行为或部署状态。',
      deliverables: '交付可运行的代码改动、必要测试和简短变更说明，注明修改范围、验证命令、结果以及仍存在的风险。',
      acceptance: '需求路径可用，类型检查和相关测试通过，无明显回归、敏感信息泄露或未处理错误；实现足够小且易于维护。',
    },
    'en-US': {
      input:
        'Inspect the existing repository, stack, versions, constraints, and relevant tests first. Confirm the target entry points and impact radius, and state assumptions when environment details are missing.',
      steps:
        'Trace the current behavior and call path, choose the smallest safe design, implement maintainable changes, add error handling and focused tests, then run the relevant tests, type checks, and build.',
      constraints:
        'Follow the existing architecture and conventions, preserve backward compatibility and unrelated changes, and never fabricate test results, API behavior, or deployment status.',
      deliverables:
        'Provide runnable code changes, focused tests, and a concise handoff covering modified behavior, validation commands and results, and remaining risks.',
      acceptance:
        'The requested workflow works, relevant tests and type checks pass, no obvious regression or secret exposure remains, errors are handled, and the implementation is small and maintainable.',
    },
  },
  design: {
    'zh-CN': {
      input: '确认目标受众、使用场景、品牌资产、必需文案、画布或设备尺寸、交付格式和可访问性要求；缺失素材使用明确占位而非虚构。',
      steps: '先梳理信息层级与视觉方向，再设计关键页面或镜头，建立一致的色彩、字体、间距和组件规则，最后检查响应式、可读性与导出效果。',
      constraints: '保持品牌和内容准确，不添加未经要求的产品承诺。界面文字必须清晰可读，颜色对比和交互状态满足基本可访问性要求。',
      deliverables: '交付完整设计稿或可执行制作说明，包含页面结构、视觉规范、关键状态、响应式规则、素材清单和导出规格。',
      acceptance: '信息层级清楚、风格一致、关键内容无截断，桌面与窄屏均可用；尺寸、颜色、字体、状态和交付格式符合要求。',
    },
    'en-US': {
      input:
        'Confirm the audience, usage context, brand assets, required copy, canvas or device sizes, delivery format, and accessibility needs. Use explicit placeholders for missing assets instead of inventing them.',
      steps:
        'Establish the information hierarchy and visual direction, design the key screens or scenes, define consistent color, typography, spacing, and component rules, and then verify responsiveness, readability, and export quality.',
      constraints:
        'Keep brand and content accurate and do not add unrequested product claims. UI text must remain legible, with adequate contrast and clear interaction states.',
      deliverables:
        'Provide the complete design or executable production brief, including structure, visual rules, key states, responsive behavior, asset inventory, and export specifications.',
      acceptance:
        'The hierarchy is clear, the visual system is consistent, key content is not clipped, desktop and narrow layouts remain usable, and sizes, colors, type, states, and deliverable formats match the brief.',
    },
  },
};

// Office categories by number; one without an entry takes the document profile.
const OFFICE_PROFILES: Record<number, ProfileId> = {
  100: 'document',
  101: 'finance',
  102: 'research',
  103: 'research',
  104: 'design',
  105: 'design',
  106: 'document',
};

function guidanceProfile(modeId: PromptModeId, unifiedId: number): ProfileId {
  if (modeId === 'code') return 'code';
  if (modeId === 'design') return 'design';
  return OFFICE_PROFILES[unifiedId] ?? 'document';
}

const SECTION_ORDER = ['goal', 'input', 'steps', 'constraints', 'deliverables', 'acceptance'] as const;
const HEADINGS: Record<PromptLocale, Record<keyof PromptSections, string>> = {
  'zh-CN': {
    goal: '一、目标',
    input: '二、输入与背景',
    steps: '三、执行步骤',
    constraints: '四、约束条件',
    deliverables: '五、交付物',
    acceptance: '六、验收标准',
  },
  'en-US': {
    goal: '1. Goal',
    input: '2. Inputs and Context',
    steps: '3. Execution Steps',
    constraints: '4. Constraints',
    deliverables: '5. Deliverables',
    acceptance: '6. Acceptance Criteria',
  },
};

function deriveSections(request: LocalizedPromptText, profile: ProfileId): Record<PromptLocale, PromptSections> {
  return {
    'zh-CN': { goal: `完成以下任务：\n\n${request.zh}`, ...PROFILES[profile]['zh-CN'] },
    'en-US': { goal: `Complete the following task:\n\n${request.en}`, ...PROFILES[profile]['en-US'] },
  };
}

export const PROMPT_MODES: PromptMode[] = catalog.modes.map((mode) => ({
  id: mode.id as PromptModeId,
  label: mode.label,
  categories: mode.categories.map((category) => ({
    id: category.id,
    unifiedId: category.unifiedId,
    label: category.label,
    templates: category.templates.map((template) => ({
      ...template,
      sections: deriveSections(template.request, guidanceProfile(mode.id as PromptModeId, category.unifiedId)),
    })),
  })),
}));

// "en", "en-GB", "EN-us" … compose in English; every other language in Chinese.
export function promptLocale(language: string): PromptLocale {
  return language.toLowerCase().startsWith('en') ? 'en-US' : 'zh-CN';
}

export function localizedPromptText(text: LocalizedPromptText, locale: string): string {
  return promptLocale(locale) === 'en-US' ? text.en : text.zh;
}

export function formatPromptTemplate(template: PromptTemplate, language: string): string {
  const locale = promptLocale(language);
  const sections = template.sections[locale];
  return SECTION_ORDER.map((key) => `${HEADINGS[locale][key]}\n${sections[key]}`).join('\n\n');
}

export function findPromptMode(modeId: string | null | undefined): PromptMode | undefined {
  return modeId ? PROMPT_MODES.find((m) => m.id === modeId) : undefined;
}

export function findPromptCategory(modeId: string | null | undefined, categoryId: string | null | undefined): PromptCategory | undefined {
  return categoryId ? findPromptMode(modeId)?.categories.find((c) => c.id === categoryId) : undefined;
}

export function findPromptTemplate(
  modeId: string | null | undefined,
  categoryId: string | null | undefined,
  templateId: string | null | undefined,
): PromptTemplate | undefined {
  return templateId ? findPromptCategory(modeId, categoryId)?.templates.find((t) => t.id === templateId) : undefined;
}

// Card images under the page's assets; the build draws one per card.
const CARD_DIR = '/assets/prompt-cards';
export const modeCardImage = (modeId: string) => `${CARD_DIR}/prompt-card-l1-${modeId}.png`;
export const categoryCardImage = (categoryId: string) => `${CARD_DIR}/prompt-card-l2-${categoryId}.png`;
export const templateCardImage = (templateId: string) => `${CARD_DIR}/prompt-card-l3-${templateId}.png`;

// The mode cards carry these English titles in both languages.
export const MODE_CARD_TITLES: Record<PromptModeId, string> = { office: 'Office', code: 'Coding', design: 'Design' };
