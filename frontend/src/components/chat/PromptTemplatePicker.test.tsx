// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell, scriptEmptyChatPage } from '../../test/fakeShell';
import { click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
  listenFileDrop: async () => () => {},
}));

const { INITIAL_CHAT_STATE, useChatStore } = await import('../../stores/chatStore');
const { INITIAL_PROMPT_PICKER, usePromptPickerStore } = await import('../../stores/promptPickerStore');
const { findPromptTemplate, formatPromptTemplate } = await import('../../data/promptTemplates');
const { chooseCategory } = await import('./PromptTemplatePicker');
const { default: ChatPage } = await import('../../pages/Chat');
const { i18n } = await import('../../i18n');

type Selection = import('../../stores/promptPickerStore').PromptPickerSelection;
const SELECTED: Selection = { modeId: 'office', categoryId: 'scene-101-financial-services', templateId: 'scene-101-prompt-1', draft: 'prompt' };

describe('prompt picker store', () => {
  const selection = () => {
    const { modeId, categoryId, templateId, draft } = usePromptPickerStore.getState();
    return { modeId, categoryId, templateId, draft };
  };
  it.each<[string, (s: ReturnType<typeof usePromptPickerStore.getState>) => void, Selection]>([
    ['the same mode again', (s) => s.selectMode('office'), SELECTED],
    ['another mode', (s) => s.selectMode('code'), { ...INITIAL_PROMPT_PICKER, modeId: 'code' }],
    ['the same category again', (s) => s.selectCategory('scene-101-financial-services'), SELECTED],
    ['another category', (s) => s.selectCategory('scene-102-visualization'), { ...SELECTED, categoryId: 'scene-102-visualization', templateId: null, draft: '' }],
    ['a template', (s) => s.selectTemplate('scene-101-prompt-2', 'other'), { ...SELECTED, templateId: 'scene-101-prompt-2', draft: 'other' }],
    ['clearing the mode', (s) => s.clearMode(), INITIAL_PROMPT_PICKER],
    ['clearing the category', (s) => s.clearCategory(), { ...SELECTED, categoryId: null, templateId: null, draft: '' }],
    ['clearing the template', (s) => s.clearTemplate(), { ...SELECTED, templateId: null, draft: '' }],
    ['a typed draft', (s) => s.setDraft('typed'), { ...SELECTED, draft: 'typed' }],
    ['a reset', (s) => s.reset(), INITIAL_PROMPT_PICKER],
  ])('after %s', (_name, act, after) => {
    usePromptPickerStore.setState(SELECTED);
    act(usePromptPickerStore.getState());
    expect(selection()).toEqual(after);
  });
});

let mounted: Mounted | null = null;
beforeEach(() => {
  fake.reset();
  scriptEmptyChatPage(fake);
  useChatStore.setState(INITIAL_CHAT_STATE);
  usePromptPickerStore.setState(INITIAL_PROMPT_PICKER);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(async () => {
  mounted?.unmount();
  mounted = null;
  await i18n.changeLanguage('zh-CN');
});

const $ = (selector: string) => mounted!.container.querySelector(selector) as HTMLElement | null;
const input = () => $('[data-testid="composer-input"]') as HTMLTextAreaElement;
const row = () => $('[data-testid="prompt-picker-row"]');
const cards = () => [...mounted!.container.querySelectorAll('.prompt-card')].map((c) => c.textContent);
const card = (id: string) => $(`.prompt-card[data-card-id="${id}"]`);
const chips = () => [...mounted!.container.querySelectorAll('.prompt-chip')].map((c) => c.textContent);

async function openPicker(language: string) {
  await i18n.changeLanguage(language);
  mounted = await mount(<ChatPage />);
  await settle();
  expect($('[data-testid="prompt-picker"]')).toBeNull();
  await act(async () => input().focus());
}

describe('the picker on the start screen', () => {
  it('walks mode, category and template and writes the English prompt into a taller composer', async () => {
    await openPicker('en-US');
    expect(row()?.getAttribute('aria-label')).toBe('Choose a workspace');
    expect(cards()).toEqual(['Office', 'Coding', 'Design']);
    expect(chips()).toEqual([]);

    await act(async () => usePromptPickerStore.getState().setDraft('x'));
    await click(card('office'));
    expect(row()?.getAttribute('aria-label')).toBe('Choose a task category');
    expect(cards()).toHaveLength(7);
    expect(cards()[1]).toBe('Financial Services');
    expect(input().value).toBe('');
    expect(chips()).toEqual(['Daily Work']);

    await click(card('scene-101-financial-services'));
    expect(row()?.getAttribute('aria-label')).toBe('Choose a prompt template');
    expect(cards()[0]).toBe('Comparable Company Analysis');
    await click(card('scene-101-prompt-1'));
    const prompt = formatPromptTemplate(findPromptTemplate('office', 'scene-101-financial-services', 'scene-101-prompt-1')!, 'en-US');
    expect(input().value).toBe(prompt);
    expect(input().value.startsWith('1. Goal\nComplete the following task:\n\n')).toBe(true);
    expect(input().style.height).toBe('96px');
    expect(usePromptPickerStore.getState().draft).toBe(prompt);
    expect(card('scene-101-prompt-1')?.getAttribute('aria-pressed')).toBe('true');
    expect(chips()).toEqual(['Daily Work', 'Financial Services', 'Comparable Company Analysis']);
    expect($('[data-testid="prompt-chips"]')?.getAttribute('aria-label')).toBe('Current prompt selection');
  });

  it('clears the category chip: the mode chip stays and the composer empties', async () => {
    usePromptPickerStore.setState({ ...SELECTED, draft: '' });
    await openPicker('zh-CN');
    await click(card('scene-101-prompt-2'));
    expect(input().value.startsWith('一、目标\n完成以下任务：\n\n')).toBe(true);
    const clear = $('button[aria-label="清除「金融服务」及后续选择"]');
    await click(clear);
    expect(chips()).toEqual(['日常办公']);
    expect(input().value).toBe('');
    expect(cards()[0]).toBe('文档处理');
    await click($('button[aria-label="清除「日常办公」及后续选择"]'));
    expect(chips()).toEqual([]);
    expect(cards()).toEqual(['Office', 'Coding', 'Design']);
  });

  it('keeps the composer when the chosen category is chosen again', async () => {
    usePromptPickerStore.setState(SELECTED);
    const onDraftChange = vi.fn();
    chooseCategory('scene-101-financial-services', onDraftChange);
    expect(onDraftChange).not.toHaveBeenCalled();
    expect(usePromptPickerStore.getState()).toMatchObject(SELECTED);
    chooseCategory('scene-102-visualization', onDraftChange);
    expect(onDraftChange).toHaveBeenCalledWith('');
  });

  it('puts the stored prompt back into the empty composer of another empty conversation, with the picker hidden', async () => {
    await openPicker('en-US');
    await click(card('code'));
    await click(card('scene-107-daily-development'));
    await click(card('scene-107-prompt-3'));
    const prompt = input().value;
    expect(prompt).toContain('Help me fix this bug: [Bug description].');
    await act(async () => useChatStore.setState({ currentSessionId: 's2' }));
    await settle();
    expect($('[data-testid="prompt-picker"]')).toBeNull();
    expect(input().value).toBe(prompt);
    expect(chips()).toEqual(['Code Development', 'Daily Development', 'Fix Bug']);
  });

  it('falls back from the template image to the category image, then the mode image, then none', async () => {
    usePromptPickerStore.setState({ ...SELECTED, templateId: null });
    await openPicker('zh-CN');
    const image = () => card('scene-101-prompt-1')!.querySelector('img');
    expect(image()?.getAttribute('src')).toBe('/assets/prompt-cards/prompt-card-l3-scene-101-prompt-1.png');
    for (const next of ['prompt-card-l2-scene-101-financial-services.png', 'prompt-card-l1-office.png']) {
      await act(async () => image()!.dispatchEvent(new Event('error')));
      expect(image()?.getAttribute('src')).toBe(`/assets/prompt-cards/${next}`);
    }
    await act(async () => image()!.dispatchEvent(new Event('error')));
    expect(image()).toBeNull();
    expect(card('scene-101-prompt-1')?.textContent).toBe('可比公司分析');
  });
});
