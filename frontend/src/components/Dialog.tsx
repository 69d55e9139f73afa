// A modal dialog with a title: a press on the backdrop or Escape closes it.
import { useEffect, type ReactNode } from 'react';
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
