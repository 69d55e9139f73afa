// The prompt shortcuts of the start screen: one row of cards at a time,
// modes, then the chosen mode's task categories, then the chosen category's
// templates. Choosing a template writes its composed prompt into the
// composer; choosing a mode or a new category empties the composer.

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  categoryCardImage,
  findPromptCategory,
  findPromptMode,
  formatPromptTemplate,
  localizedPromptText,
  MODE_CARD_TITLES,
  modeCardImage,
  PROMPT_MODES,
  templateCardImage,
  type PromptTemplate,
} from '../../data/promptTemplates';
import { cn } from '../../lib/cn';
import { usePromptPickerStore } from '../../stores/promptPickerStore';

export interface PromptTemplatePickerProps {
  onDraftChange(text: string): void;
  onTemplateSelected?(): void;
}

export function chooseMode(modeId: string, onDraftChange: (text: string) => void): void {
  usePromptPickerStore.getState().selectMode(modeId);
  onDraftChange('');
}

// The category already chosen keeps the composer as it is.
export function chooseCategory(categoryId: string, onDraftChange: (text: string) => void): void {
  const store = usePromptPickerStore.getState();
  if (store.categoryId === categoryId) return;
  store.selectCategory(categoryId);
  onDraftChange('');
}

export function chooseTemplate(template: PromptTemplate, language: string, props: PromptTemplatePickerProps): void {
  const prompt = formatPromptTemplate(template, language);
  usePromptPickerStore.getState().selectTemplate(template.id, prompt);
  props.onDraftChange(prompt);
  props.onTemplateSelected?.();
}

// The card's artwork, falling back along `sources` when one fails to load;
// with none left the card shows no image.
function CardImage({ sources }: { sources: string[] }) {
  const [failed, setFailed] = useState(0);
  const src = sources[failed];
  if (!src) return null;
  return <img key={src} className="prompt-card__image" src={src} alt="" draggable={false} onError={() => setFailed((n) => n + 1)} />;
}

interface Card {
  id: string;
  label: string;
  images: string[];
  choose(): void;
}

export function PromptTemplatePicker(props: PromptTemplatePickerProps) {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const modeId = usePromptPickerStore((s) => s.modeId);
  const categoryId = usePromptPickerStore((s) => s.categoryId);
  const templateId = usePromptPickerStore((s) => s.templateId);
  const mode = findPromptMode(modeId);
  const category = findPromptCategory(modeId, categoryId);

  let labelKey: string;
  let cards: Card[];
  if (!mode) {
    labelKey = 'chat.promptPicker.modeLabel';
    cards = PROMPT_MODES.map((m) => ({
      id: m.id,
      label: MODE_CARD_TITLES[m.id],
      images: [modeCardImage(m.id)],
      choose: () => chooseMode(m.id, props.onDraftChange),
    }));
  } else if (!category) {
    labelKey = 'chat.promptPicker.categoryLabel';
    cards = mode.categories.map((c) => ({
      id: c.id,
      label: localizedPromptText(c.label, language),
      images: [categoryCardImage(c.id), modeCardImage(mode.id)],
      choose: () => chooseCategory(c.id, props.onDraftChange),
    }));
  } else {
    labelKey = 'chat.promptPicker.templateLabel';
    cards = category.templates.map((tpl) => ({
      id: tpl.id,
      label: localizedPromptText(tpl.title, language),
      images: [templateCardImage(tpl.id), categoryCardImage(category.id), modeCardImage(mode.id)],
      choose: () => chooseTemplate(tpl, language, props),
    }));
  }
  const selected = templateId ?? categoryId ?? modeId;

  return (
    <section className="prompt-picker" aria-label={t('chat.promptPicker.label')} data-testid="prompt-picker">
      <div className="prompt-picker__row" role="group" aria-label={t(labelKey)} data-testid="prompt-picker-row">
        {cards.map((card) => (
          <button
            key={card.id}
            type="button"
            className={cn('prompt-card', card.id === selected && 'prompt-card--selected')}
            aria-pressed={card.id === selected}
            data-card-id={card.id}
            onClick={card.choose}
          >
            <CardImage sources={card.images} />
            <span className="prompt-card__label">{card.label}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
