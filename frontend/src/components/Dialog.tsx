// A modal dialog with a title (a press on the backdrop or Escape closes it),
// and the buttons at its foot.
import { useEffect, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../lib/cn';

export function Dialog({
  title,
  children,
  onClose,
  wide = false,
  testId,
}: {
  title: string;
  children: ReactNode;
  onClose(): void;
  wide?: boolean;
  testId?: string;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="chat-dialog__backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={cn('chat-dialog', wide && 'chat-dialog--wide')} role="dialog" aria-modal="true" aria-label={title} data-testid={testId}>
        <h2 className="chat-dialog__title">{title}</h2>
        {children}
      </div>
    </div>
  );
}

export function DialogActions({
  onCancel,
  label,
  onConfirm,
  disabled = false,
  danger = false,
  testId,
}: {
  onCancel(): void;
  label: string;
  onConfirm(): void;
  disabled?: boolean;
  danger?: boolean;
  testId?: string;
}) {
  const { t } = useTranslation();
  return (
    <div className="chat-dialog__actions">
      <button type="button" className="btn btn--secondary btn--sm" onClick={onCancel}>
        {t('common.cancel')}
      </button>
      <button
        type="button"
        className={cn('btn btn--sm', danger ? 'btn--danger' : 'btn--primary')}
        disabled={disabled}
        onClick={onConfirm}
        data-testid={testId}
      >
        {label}
      </button>
    </div>
  );
}
