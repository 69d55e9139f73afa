// Small pieces the plugin pages repeat: a fact line of a definition list, a
// card section with its head, a removal's button that asks first, and the
// managed browser's state chip tone (the header and its card show one state).

import { useState, type ReactNode } from 'react';
import { Dialog, DialogActions } from '../../components/Dialog';

export const browserStateTone = (state: string) =>
  state === 'connected' ? 'chip--success' : state === 'connection_failed' ? 'chip--danger' : '';

export function Fact({ label, code, children }: { label: string; code?: string | null; children?: ReactNode }) {
  if (code === null || (code === undefined && children === undefined)) return null;
  return (
    <>
      <dt>{label}</dt>
      <dd>{code !== undefined ? <code>{code}</code> : children}</dd>
    </>
  );
}

export function Section({
  title,
  extra,
  testId,
  children,
}: {
  title?: string;
  extra?: ReactNode;
  testId?: string;
  children: ReactNode;
}) {
  return (
    <section className="settings-card plugins-section" data-testid={testId}>
      {title && (
        <header className="settings-card__head">
          <h2 className="settings-card__title">{title}</h2>
          {extra}
        </header>
      )}
      {children}
    </section>
  );
}

interface Question {
  title: string;
  body: string;
  confirm: string;
  onConfirm(): void;
}

// `ask` opens the confirmation; `dialog` is to be rendered by the caller.
function useConfirm(): { ask(question: Question): void; dialog: ReactNode } {
  const [question, setQuestion] = useState<Question | null>(null);
  const close = () => setQuestion(null);
  const dialog = question && (
    <Dialog title={question.title} onClose={close} testId="plugins-confirm">
      <p className="chat-dialog__text">{question.body}</p>
      <DialogActions
        onCancel={close}
        label={question.confirm}
        danger
        testId="plugins-confirm-ok"
        onConfirm={() => {
          close();
          question.onConfirm();
        }}
      />
    </Dialog>
  );
  return { ask: setQuestion, dialog };
}

// A removal's button: it asks first, and acts only on "confirm".
export function ConfirmButton({
  label,
  title,
  body,
  onConfirm,
  disabled = false,
  testId,
}: {
  label: string;
  title: string;
  body: string;
  onConfirm(): void;
  disabled?: boolean;
  testId?: string;
}) {
  const confirm = useConfirm();
  return (
    <>
      <button
        type="button"
        className="btn btn--danger btn--sm"
        disabled={disabled}
        data-testid={testId}
        onClick={() => confirm.ask({ title, body, confirm: label, onConfirm })}
      >
        {label}
      </button>
      {confirm.dialog}
    </>
  );
}
