// The modal question dialog of an inquiry: a list of the questions on the
// left (with more than one), the current question with its options and a
// free answer on the right, and the buttons to move, cancel and submit.
// Every change of the answers or position is reported, and once on opening.

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../../lib/cn';
import {
  displayOptions,
  fieldTitle,
  fieldType,
  initialAnswers as buildAnswers,
  isEmptyAnswer,
  OPTION_LETTERS,
  optionText,
  type InquiryAnswers,
  type InquiryAnswerValue,
  type InquiryDialogState,
  type InquiryField,
  type InquiryRequest,
} from '../../lib/inquiry';
import { Icon } from '../Icon';

export interface InquiryDialogProps {
  request: InquiryRequest;
  initialAnswers?: InquiryAnswers;
  initialIndex?: number;
  onCancel(state: InquiryDialogState): void;
  onStateChange?(state: InquiryDialogState): void;
  onSubmit(answers: InquiryAnswers): Promise<void> | void;
}

const clamp = (i: number, n: number) => Math.min(Math.max(0, Math.floor(i) || 0), Math.max(0, n - 1));

function FreeAnswer({
  field,
  letter,
  value,
  onChange,
}: {
  field: InquiryField;
  letter: string | null;
  value: string;
  onChange(text: string): void;
}) {
  const { t } = useTranslation();
  const type = fieldType(field);
  const placeholder = field.placeholder || t('inquiry.customPlaceholder');
  const common = {
    className: 'inquiry-dialog__free-input',
    value,
    placeholder,
    'data-testid': 'inquiry-free-answer',
  };
  return (
    <div className="inquiry-dialog__free">
      {letter && <span className="inquiry-dialog__letter">{letter}</span>}
      {type === 'textarea' ? (
        <textarea {...common} rows={4} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input {...common} type={type === 'number' ? 'number' : 'text'} onChange={(e) => onChange(e.target.value)} />
      )}
    </div>
  );
}

export function InquiryDialog({ request, initialAnswers, initialIndex = 0, onCancel, onStateChange, onSubmit }: InquiryDialogProps) {
  const { t } = useTranslation();
  const fields = request.fields;
  const [answers, setAnswers] = useState<InquiryAnswers>(() => buildAnswers(request, initialAnswers));
  const [index, setIndex] = useState(() => clamp(initialIndex, fields.length));
  const [custom, setCustom] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const report = useRef(onStateChange);
  report.current = onStateChange;

  useEffect(() => {
    report.current?.({ answers, currentIndex: index });
  }, [answers, index]);

  const field = fields[index];
  const many = fields.length > 1;
  const state = (): InquiryDialogState => ({ answers, currentIndex: index });
  const set = (id: string, value: InquiryAnswerValue) => setAnswers((a) => ({ ...a, [id]: value }));
  const blocked = busy || fields.some((f) => f.required && isEmptyAnswer(answers[f.id]));

  const submit = async () => {
    if (blocked) return;
    setBusy(true);
    try {
      await onSubmit(answers);
    } finally {
      setBusy(false);
    }
  };

  const renderField = (f: InquiryField) => {
    const type = fieldType(f);
    const options = displayOptions(f, t);
    const answer = answers[f.id];
    const freeAllowed = f.allowCustom !== false && type !== 'boolean' && type !== 'multi_choice';
    const matchesOption = typeof answer === 'string' && options.some((o) => o.value === answer);
    const freeText =
      custom[f.id] ?? (typeof answer === 'string' && !matchesOption ? answer : typeof answer === 'number' && type === 'number' ? String(answer) : '');
    const showButtons = type !== 'multi_choice' && options.length > 0;
    return (
      <>
        {type === 'multi_choice' ? (
          <div className="inquiry-dialog__checks">
            {options.map((o) => {
              const list = Array.isArray(answer) ? answer : [];
              const on = list.includes(o.value);
              return (
                <label key={o.value} className="inquiry-dialog__check">
                  <input type="checkbox" checked={on} onChange={() => set(f.id, on ? list.filter((v) => v !== o.value) : [...list, o.value])} />
                  <span>{o.label}</span>
                </label>
              );
            })}
          </div>
        ) : (
          showButtons && (
            <div className="inquiry-dialog__options">
              {options.map((o, i) => (
                <button
                  key={o.value}
                  type="button"
                  className={cn('inquiry-option', answer === o.value && 'inquiry-option--selected')}
                  aria-pressed={answer === o.value}
                  data-testid="inquiry-option"
                  onClick={() => {
                    setCustom((c) => {
                      const next = { ...c };
                      delete next[f.id];
                      return next;
                    });
                    set(f.id, o.value);
                    if (index < fields.length - 1) setIndex(index + 1);
                  }}
                >
                  {OPTION_LETTERS[i] && <span className="inquiry-dialog__letter">{OPTION_LETTERS[i]}</span>}
                  <span className="inquiry-option__text">{optionText(o.label, i)}</span>
                  <span className="inquiry-option__tip" role="tooltip">
                    {o.label}
                  </span>
                </button>
              ))}
            </div>
          )
        )}
        {freeAllowed && (
          <FreeAnswer
            field={f}
            letter={showButtons ? (OPTION_LETTERS[options.length] ?? null) : null}
            value={freeText}
            onChange={(text) => {
              setCustom((c) => ({ ...c, [f.id]: text }));
              set(f.id, type === 'number' ? (text.trim() === '' || !Number.isFinite(Number(text)) ? null : Number(text)) : text);
            }}
          />
        )}
      </>
    );
  };

  return (
    <div className="inquiry-dialog__backdrop">
      <section
        className={cn('inquiry-dialog', many && 'inquiry-dialog--many')}
        role="dialog"
        aria-modal="true"
        aria-labelledby="inquiry-dialog-title"
        data-testid="inquiry-dialog"
      >
        <header className="inquiry-dialog__head">
          <div>
            <h2 id="inquiry-dialog-title" className="inquiry-dialog__title">
              {request.title}
            </h2>
            {many && <div className="inquiry-dialog__progress">{t('inquiry.progress', { current: index + 1, total: fields.length })}</div>}
          </div>
          <button type="button" className="btn btn--ghost btn--icon btn--sm" aria-label={t('common.close')} onClick={() => onCancel(state())}>
            <Icon name="x" size={15} />
          </button>
        </header>
        <div className="inquiry-dialog__main">
          {many && (
            <nav className="inquiry-dialog__list" aria-label={t('inquiry.questionOverview')}>
              <div className="inquiry-dialog__list-title">{t('inquiry.questionOverview')}</div>
              {fields.map((f, i) => {
                const status = i === index ? 'current' : isEmptyAnswer(answers[f.id]) ? 'incomplete' : 'completed';
                return (
                  <button
                    key={f.id}
                    type="button"
                    className={cn('inquiry-dialog__item', i === index && 'inquiry-dialog__item--current')}
                    title={f.label}
                    data-status={status}
                    data-done={isEmptyAnswer(answers[f.id]) ? 'false' : 'true'}
                    data-testid="inquiry-question"
                    onClick={() => setIndex(i)}
                  >
                    <span className="inquiry-dialog__dot" />
                    <span className="inquiry-dialog__item-title">{fieldTitle(f, t)}</span>
                    <span className="inquiry-dialog__item-status">{t(`inquiry.status.${status}`)}</span>
                  </button>
                );
              })}
            </nav>
          )}
          {field && (
            <div className="inquiry-dialog__body">
              {request.description && <p className="inquiry-dialog__description">{request.description}</p>}
              <div className="inquiry-dialog__label">
                {field.label}
                {field.required && <span className="inquiry-dialog__required"> *</span>}
              </div>
              {renderField(field)}
            </div>
          )}
        </div>
        <footer className="inquiry-dialog__foot">
          {many && (
            <>
              <button type="button" className="btn btn--ghost btn--sm" disabled={index === 0} onClick={() => setIndex(index - 1)}>
                {t('inquiry.previous')}
              </button>
              <button type="button" className="btn btn--ghost btn--sm" disabled={index >= fields.length - 1} onClick={() => setIndex(index + 1)}>
                {t('inquiry.next')}
              </button>
            </>
          )}
          <span className="inquiry-dialog__gap" />
          <button type="button" className="btn btn--secondary btn--sm" onClick={() => onCancel(state())}>
            {request.cancelLabel || t('inquiry.cancel')}
          </button>
          <button type="button" className="btn btn--primary btn--sm" disabled={blocked} data-testid="inquiry-submit" onClick={() => void submit()}>
            {busy ? t('inquiry.submitting') : request.submitLabel || t('inquiry.submit')}
          </button>
        </footer>
      </section>
    </div>
  );
}
