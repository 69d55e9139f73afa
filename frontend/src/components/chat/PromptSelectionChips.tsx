// The prompt-template selection as chips inside the composer: mode, category
// and template, each with a clear button that drops that level and the ones
// below it and empties the composer.

import { useTranslation } from 'react-i18next';
import { findPromptCategory, findPromptMode, findPromptTemplate, localizedPromptText } from '../../data/promptTemplates';
import { usePromptPickerStore } from '../../stores/promptPickerStore';
import { Icon } from '../Icon';

export function PromptSelectionChips({ onDraftChange }: { onDraftChange(text: string): void }) {
  const { t, i18n } = useTranslation();
  const modeId = usePromptPickerStore((s) => s.modeId);
  const categoryId = usePromptPickerStore((s) => s.categoryId);
  const templateId = usePromptPickerStore((s) => s.templateId);
  const store = usePromptPickerStore.getState();
  const mode = findPromptMode(modeId);
  const category = findPromptCategory(modeId, categoryId);
  const template = findPromptTemplate(modeId, categoryId, templateId);

  const chips: Array<{ level: string; text: string; clear(): void }> = [];
  if (mode) chips.push({ level: 'mode', text: localizedPromptText(mode.label, i18n.language), clear: store.clearMode });
  if (category) chips.push({ level: 'category', text: localizedPromptText(category.label, i18n.language), clear: store.clearCategory });
  if (template) chips.push({ level: 'template', text: localizedPromptText(template.title, i18n.language), clear: store.clearTemplate });
  if (chips.length === 0) return null;

  return (
    <div className="composer__chips prompt-chips" role="group" aria-label={t('chat.promptPicker.selectionLabel')} data-testid="prompt-chips">
      {chips.map((chip) => (
        <span key={chip.level} className="composer-chip prompt-chip" data-level={chip.level}>
          <span className="composer-chip__name">{chip.text}</span>
          <button
            type="button"
            aria-label={t('chat.promptPicker.clearSelection', { name: chip.text })}
            onClick={() => {
              chip.clear();
              onDraftChange('');
            }}
          >
            <Icon name="x" size={12} />
          </button>
        </span>
      ))}
    </div>
  );
}
