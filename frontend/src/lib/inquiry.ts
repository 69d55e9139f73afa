// Inquiries: the agent's questions to the user. This module holds their
// records, the options a question shows, its short title, the answers'
// defaults and emptiness, the answer message, and the draft commands. The
// draft commands go to the shell directly: their failures reach the caller
// unchanged.

import { invoke } from '../shell';

export type InquiryFieldType = 'text' | 'textarea' | 'single_choice' | 'multi_choice' | 'boolean' | 'number';

export interface InquiryOption {
  label: string;
  value: string;
}

export interface InquiryField {
  id: string;
  label: string;
  title?: string;
  type?: InquiryFieldType | string;
  required?: boolean;
  options?: InquiryOption[];
  placeholder?: string;
  defaultValue?: unknown;
  allowCustom?: boolean;
}

export interface InquiryRequest {
  id: string;
  sessionId: string;
  title: string;
  description?: string;
  fields: InquiryField[];
  submitLabel?: string;
  cancelLabel?: string;
  payload?: Record<string, unknown>;
}

export type InquiryAnswerValue = string | string[] | number | boolean | null;
export type InquiryAnswers = Record<string, InquiryAnswerValue>;

export interface InquiryDialogState {
  answers: InquiryAnswers;
  currentIndex: number;
}

// What the page stores of a draft; the back end adds the time it was stored.
export interface SaveDraftInput {
  sessionId: string;
  executionId?: string | null;
  request: InquiryRequest;
  answers: InquiryAnswers;
  currentIndex: number;
  collapsed: boolean;
}

export interface InquiryDraft extends SaveDraftInput {
  updatedAt: string;
}

export type Translate = (key: string, options?: Record<string, unknown>) => string;

export const OPTION_LETTERS = 'ABCDEFGH';
export const RECOMMENDED_VALUE = '__recommended__';
const FALLBACK_VALUES = new Set(['recommended', 'unsure', 'no_special_requirement', 'custom', 'true', 'false']);
const CATEGORIES = new Set(['goal', 'scenario', 'inputs', 'outputs', 'successCriteria', 'steps', 'rules', 'constraints', 'exceptions', 'reuse']);
const TITLE_MAX = 16;

const KNOWN_TYPES = new Set(['text', 'textarea', 'single_choice', 'multi_choice', 'boolean', 'number']);
export const fieldType = (f: InquiryField): InquiryFieldType => (KNOWN_TYPES.has(f.type ?? '') ? (f.type as InquiryFieldType) : 'text');

const BOOLEAN_FALLBACKS = [
  { value: 'true', key: 'inquiry.fallbackOptions.yes' },
  { value: 'false', key: 'inquiry.fallbackOptions.no' },
  { value: 'unsure', key: 'inquiry.fallbackOptions.unsure' },
];

export function displayOptions(field: InquiryField, t: Translate): InquiryOption[] {
  const isBoolean = fieldType(field) === 'boolean';
  const fallbacks = isBoolean ? BOOLEAN_FALLBACKS.map((f) => ({ value: f.value, label: t(f.key) })) : [];
  const out: InquiryOption[] = [];
  const add = (o: InquiryOption) => {
    if (!o.label || !o.value || out.some((x) => x.value === o.value || x.label === o.label)) return;
    out.push(o);
  };
  for (const option of field.options ?? []) {
    if (isBoolean && out.length >= 3) break;
    const rawLabel = typeof option?.label === 'string' ? option.label.trim() : '';
    const rawValue = typeof option?.value === 'string' ? option.value.trim() : '';
    const value = rawValue || rawLabel;
    let label = value === RECOMMENDED_VALUE ? t('inquiry.recommendedDecision') : rawLabel;
    if (!isBoolean && FALLBACK_VALUES.has(value)) continue;
    if (isBoolean) label = fallbacks.find((f) => f.value === value)?.label ?? label;
    add({ label, value });
  }
  if (isBoolean) for (const f of fallbacks) if (out.length < 3) add(f);
  return out;
}

// The short title in the question list.
export function fieldTitle(field: InquiryField, t: Translate): string {
  if (field.title?.trim()) return field.title.trim();
  const label = field.label ?? '';
  const category = CATEGORIES.has(field.id) ? t(`inquiry.fieldCategories.${field.id}`) : label;
  const source = category !== label ? category : label.trim();
  const clause = source.split(/[，,：:？?。.\n]/)[0].trim();
  const clauseLength = [...clause].length;
  const base = clauseLength >= 3 && clauseLength <= TITLE_MAX ? clause : source;
  const chars = [...base];
  return chars.length > TITLE_MAX ? `${chars.slice(0, TITLE_MAX - 1).join('')}…` : base;
}

const TRUE_WORDS = new Set(['true', '1', 'yes', '是']);
const FALSE_WORDS = new Set(['false', '0', 'no', '否']);

export function defaultAnswer(field: InquiryField): InquiryAnswerValue {
  const type = fieldType(field);
  const d = field.defaultValue;
  if (d === undefined || d === null) return type === 'multi_choice' ? [] : type === 'number' ? null : '';
  if (type === 'multi_choice' && Array.isArray(d)) return d.map(String);
  if (type === 'boolean') {
    const word = typeof d === 'string' ? d.trim().toLowerCase() : '';
    if (d === true || TRUE_WORDS.has(word)) return 'true';
    if (d === false || FALSE_WORDS.has(word)) return 'false';
    return '';
  }
  if (type === 'number') {
    const n = typeof d === 'number' ? d : Number(d);
    return Number.isFinite(n) ? n : null;
  }
  return typeof d === 'string' ? d : JSON.stringify(d);
}

export function initialAnswers(request: InquiryRequest, given?: InquiryAnswers): InquiryAnswers {
  const answers: InquiryAnswers = {};
  for (const f of request.fields) answers[f.id] = defaultAnswer(f);
  return { ...answers, ...(given ?? {}) };
}

export const isEmptyAnswer = (v: InquiryAnswerValue | undefined): boolean =>
  v === null || v === undefined || (Array.isArray(v) && v.length === 0) || (typeof v === 'string' && v.trim() === '');

// An option label without a leading letter of its own position ("A.", "b、").
export function optionText(label: string, index: number): string {
  const letter = OPTION_LETTERS[index];
  if (!letter) return label;
  const match = new RegExp(`^${letter}\\s*[.．、]\\s*`, 'i').exec(label);
  return match ? label.slice(match[0].length) : label;
}

function answerText(field: InquiryField, value: InquiryAnswerValue | undefined, t: Translate): string {
  if (value === null || value === undefined) return '';
  if (Array.isArray(value)) return value.map((v) => answerText(field, v, t)).join(', ');
  if (typeof value === 'boolean') return t(value ? 'inquiry.booleanYes' : 'inquiry.booleanNo');
  if (typeof value === 'number') return String(value);
  if (value === RECOMMENDED_VALUE) return t('inquiry.recommendedDecision');
  return displayOptions(field, t).find((o) => o.value === value)?.label ?? value;
}

export function formatInquiryAnswer(request: InquiryRequest, answers: InquiryAnswers, t: Translate): string {
  const lines = request.fields
    .map((f) => [f, answerText(f, answers[f.id], t)] as const)
    .filter(([, text]) => text.trim() !== '')
    .map(([f, text]) => `- ${f.label}: ${text}`);
  return [t('inquiry.answerPrefix'), ...lines].join('\n');
}

export function inquiryExecutionId(request: InquiryRequest): string | null {
  const payload = request.payload ?? {};
  for (const v of [payload.executionId, payload.execution_id]) if (typeof v === 'string' && v.trim()) return v.trim();
  return null;
}

export function saveInquiryDraft(input: SaveDraftInput): Promise<InquiryDraft> {
  const executionId = input.executionId?.trim() || inquiryExecutionId(input.request);
  const body: Record<string, unknown> = { ...input };
  if (executionId) body.executionId = executionId;
  else delete body.executionId;
  return invoke<InquiryDraft>('inquiry_draft_save', { input: body });
}

const draftKey = (sessionId: string, executionId: string | null | undefined) => {
  const id = executionId?.trim();
  return id ? { sessionId, executionId: id } : { sessionId };
};

export function getInquiryDraft(sessionId: string, executionId: string | null | undefined): Promise<InquiryDraft | null> {
  return invoke<InquiryDraft | null>('inquiry_draft_get', draftKey(sessionId, executionId));
}

export function deleteInquiryDraft(sessionId: string, executionId: string | null | undefined): Promise<void> {
  return invoke<void>('inquiry_draft_delete', draftKey(sessionId, executionId));
}
