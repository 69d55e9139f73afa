// The prompt-template selection of the start screen: mode, category and
// template, and the last prompt text put into the composer. It lives for the
// page's lifetime, so a selection survives moving between empty
// conversations until a message is sent or the selection is cleared.

import { create } from 'zustand';

export interface PromptPickerSelection {
  modeId: string | null;
  categoryId: string | null;
  templateId: string | null;
  draft: string;
}

interface PromptPickerState extends PromptPickerSelection {
  selectMode(modeId: string): void;
  clearMode(): void;
  selectCategory(categoryId: string): void;
  clearCategory(): void;
  selectTemplate(templateId: string, prompt: string): void;
  clearTemplate(): void;
  setDraft(draft: string): void;
  reset(): void;
}

export const INITIAL_PROMPT_PICKER: PromptPickerSelection = { modeId: null, categoryId: null, templateId: null, draft: '' };

export const usePromptPickerStore = create<PromptPickerState>((set) => ({
  ...INITIAL_PROMPT_PICKER,
  // Choosing the current mode or category again changes nothing.
  selectMode: (modeId) => set((s) => (s.modeId === modeId ? s : { ...INITIAL_PROMPT_PICKER, modeId })),
  clearMode: () => set(INITIAL_PROMPT_PICKER),
  selectCategory: (categoryId) => set((s) => (s.categoryId === categoryId ? s : { categoryId, templateId: null, draft: '' })),
  clearCategory: () => set({ categoryId: null, templateId: null, draft: '' }),
  selectTemplate: (templateId, prompt) => set({ templateId, draft: prompt }),
  clearTemplate: () => set({ templateId: null, draft: '' }),
  setDraft: (draft) => set({ draft }),
  reset: () => set(INITIAL_PROMPT_PICKER),
}));
