// The toast stack in the window's lower left corner, newest on top. A fault
// toast shows only the catalogue's texts, the code and, where the code shows
// one, the short reference; never anything of the original rejection.

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { presentFault, formatSupportReference } from '../lib/faultPresentation';
import { executeFaultAction } from '../lib/faultReport';
import { appVersion } from '../shell';
import { useToastStore, type ToastItem } from '../stores/toastStore';
import { Icon } from './Icon';

export const TOAST_LIFETIME_MS = 5_000;

const KIND_GLYPH = { success: 'check', info: 'bell', error: 'x' } as const;

async function copyDetails(toast: ToastItem): Promise<boolean> {
  if (!navigator.clipboard) return false;
  const version = await appVersion().catch(() => 'unknown');
  const platform = navigator.platform || 'desktop';
  await navigator.clipboard.writeText(formatSupportReference(toast.fault, { appVersion: version, platform }));
  return true;
}

function ToastRow({ toast }: { toast: ToastItem }) {
  const { t } = useTranslation();
  const dismiss = useToastStore((s) => s.dismissToast);
  const [copied, setCopied] = useState(false);
  const presentation = toast.fault ? presentFault(toast.fault, { hasActionHandler: toast.onAction !== undefined }) : null;
  const persistent = presentation?.surface === 'persistent';

  useEffect(() => {
    if (persistent) return;
    const timer = setTimeout(() => dismiss(toast.id), TOAST_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [persistent, toast.id, dismiss]);

  return (
    <div
      className={`toast toast--${toast.kind}`}
      role={toast.kind === 'error' ? 'alert' : 'status'}
      data-kind={toast.kind}
      data-code={presentation?.code}
      data-testid="toast"
    >
      <Icon name={KIND_GLYPH[toast.kind]} size={16} className="toast__glyph" />
      <div className="toast__body">
        {presentation ? (
          <>
            <div className="toast__title">{presentation.title}</div>
            <div className="toast__text">{presentation.body}</div>
            <div className="toast__meta">
              {t('desktopFaults.labels.errorCode')}: {presentation.code}
            </div>
            {presentation.showIncident && (
              <div className="toast__meta">
                {t('desktopFaults.labels.reference')}: {presentation.shortIncidentId}
              </div>
            )}
            <div className="toast__actions">
              {presentation.showIncident && (
                <button
                  type="button"
                  className="btn btn--ghost btn--sm"
                  onClick={() => void copyDetails(toast).then((ok) => ok && setCopied(true), () => {})}
                >
                  {copied ? t('desktopFaults.labels.copied') : t('desktopFaults.labels.copyDetails')}
                </button>
              )}
              {presentation.action && (
                <button
                  type="button"
                  className="btn btn--secondary btn--sm"
                  onClick={() => {
                    const done = executeFaultAction(presentation.action!, {
                      onAction: toast.onAction,
                      fault: toast.fault,
                      context: toast.context,
                    });
                    if (done) dismiss(toast.id);
                  }}
                >
                  {presentation.actionLabel}
                </button>
              )}
            </div>
          </>
        ) : (
          <div className="toast__text">{toast.message}</div>
        )}
      </div>
      <button type="button" className="toast__close" aria-label={t('common.close')} onClick={() => dismiss(toast.id)}>
        ×
      </button>
    </div>
  );
}

export function Toaster() {
  const { t } = useTranslation();
  const toasts = useToastStore((s) => s.toasts);
  if (toasts.length === 0) return null;
  return (
    <section className="toaster" aria-label={t('toast.notifications')}>
      {toasts.map((toast) => (
        <ToastRow key={toast.id} toast={toast} />
      ))}
    </section>
  );
}
