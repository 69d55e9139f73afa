// The bug report page, a recovery route that works while the runtime is not
// ready: a bug report (optionally with the diagnostics log bundle) or a
// message to support, the fault a "Report issue" action handed over (taken
// once, and only from the hand-off slot), what the report will carry, told
// before it is sent, and the reports this installation sent earlier.

import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { pageBeforeReport } from '../../components/BugReportLifecycle';
import { FaultCodeLine, FaultNotice } from '../../components/FaultNotice';
import { Icon } from '../../components/Icon';
import { PageHeader } from '../../components/PageHeader';
import { WindowShell } from '../../components/WindowShell';
import { useConfig } from '../../hooks/useConfig';
import { cn } from '../../lib/cn';
import { presentFault } from '../../lib/faultPresentation';
import { formatTime } from '../../lib/formatTime';
import { shippedText } from '../../lib/shippedTexts';
import { consumeFaultReportHandoff, type FaultReportHandoff } from '../../lib/faultReport';
import { invokeCommand } from '../../lib/invokeCommand';
import { useAuthStore } from '../../stores/authStore';
import {
  EMPTY_FORM,
  canSend,
  describedWithContact,
  manualReportRequest,
  readHistory,
  readReceipt,
  reportContents,
  supportMessageRequest,
  triggerLabelKey,
  type HistoryItem,
  type ReportForm,
  type ReportKind,
} from './reportBugRules';

// A title the back end gave reads in the page's language; one the user wrote as it came.
function ReportTitle({ title }: { title: string }) {
  const { t } = useTranslation();
  const own = shippedText(title);
  if (own || !title) return <span className="report-history__title">{own ?? t('settings.bugReport.history.untitled')}</span>;
  return (
    <span className="report-history__title" data-outside-text>
      {title}
    </span>
  );
}

const KNOWN_STATUSES = new Set(['received', 'open', 'triaged', 'in_progress', 'resolved', 'closed']);

type History = { state: 'loading' } | { state: 'failed'; fault: unknown } | { state: 'ready'; items: HistoryItem[] };
type Outcome = { sent: string } | { fault: unknown } | null;

function StagedFault({ handoff, onRemove }: { handoff: FaultReportHandoff; onRemove: () => void }) {
  const { t } = useTranslation();
  const p = presentFault(handoff.fault);
  return (
    <div className="report-fault" data-testid="report-staged-fault" data-code={p.code}>
      <Icon name="flag" size={16} className="report-fault__glyph" />
      <div className="report-fault__text">
        <span className="report-fault__label">{t('settings.bugReport.fault.title')}</span>
        <strong>{p.title}</strong>
        <span className="report-fault__code">
          <FaultCodeLine presentation={p} reference />
        </span>
      </div>
      <button type="button" className="btn btn--ghost btn--sm" onClick={onRemove} data-testid="report-fault-remove">
        {t('settings.bugReport.fault.remove')}
      </button>
    </div>
  );
}

function HistoryList({ history, onReload }: { history: History; onReload: () => void }) {
  const { t } = useTranslation();
  return (
    <section className="settings-card report-card" data-testid="report-history">
      <header className="settings-card__head">
        <h2 className="settings-card__title">{t('settings.bugReport.history.title')}</h2>
        <button type="button" className="btn btn--ghost btn--sm" onClick={onReload} disabled={history.state === 'loading'} data-testid="report-history-reload">
          <Icon name="refresh" size={14} />
          {t('common.refresh')}
        </button>
      </header>
      <div className="report-card__body">
        {history.state === 'loading' && <p className="report-muted">{t('common.loading')}</p>}
        {history.state === 'failed' && <FaultNotice fault={history.fault} report="none" testId="report-history-fault" />}
        {history.state === 'ready' && history.items.length === 0 && <p className="report-muted">{t('settings.bugReport.history.empty')}</p>}
        {history.state === 'ready' && history.items.length > 0 && (
          <ul className="report-history">
            {history.items.map((item) => (
              <li key={item.id} className="report-history__item" data-testid="report-history-item">
                <div className="report-history__main">
                  <ReportTitle title={item.title?.trim() ?? ''} />
                  <span className="chip">
                    {KNOWN_STATUSES.has(item.status) ? t(`settings.bugReport.status.${item.status}`) : item.status}
                  </span>
                </div>
                <div className="report-history__meta">
                  <span>{t(triggerLabelKey(item.triggerKind))}</span>
                  <span data-mask="time">{formatTime(item.createdAt)}</span>
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

export default function ReportBugPage() {
  const { t, i18n } = useTranslation();
  useConfig();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const [handoff, setHandoff] = useState<FaultReportHandoff | null>(() => consumeFaultReportHandoff());
  const [form, setForm] = useState<ReportForm>(EMPTY_FORM);
  const [sending, setSending] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [history, setHistory] = useState<History>({ state: 'loading' });

  const loadHistory = useCallback(async () => {
    setHistory({ state: 'loading' });
    try {
      setHistory({ state: 'ready', items: readHistory(await invokeCommand('bug_report_list_history')) });
    } catch (fault) {
      setHistory({ state: 'failed', fault });
    }
  }, []);

  useEffect(() => {
    void loadHistory();
  }, [loadHistory]);

  const change = (patch: Partial<ReportForm>) => {
    setForm((previous) => ({ ...previous, ...patch }));
    setOutcome(null);
  };

  const send = async () => {
    if (!canSend(form) || sending) return;
    setSending(true);
    setOutcome(null);
    const description = describedWithContact(form, (contact) => t('settings.bugReport.contactLine', { contact }));
    const page = pageBeforeReport();
    try {
      const answer =
        form.kind === 'bug'
          ? await invokeCommand('bug_report_submit_manual', { req: manualReportRequest(form, description, page, i18n.language, handoff) })
          : await invokeCommand('support_message_submit', { req: supportMessageRequest(form, description, page, i18n.language) });
      const receipt = readReceipt(answer);
      setOutcome({ sent: receipt?.id ?? '' });
      setForm({ ...EMPTY_FORM, kind: form.kind });
      setHandoff(null);
      if (form.kind === 'bug') void loadHistory();
    } catch (fault) {
      setOutcome({ fault });
    } finally {
      setSending(false);
    }
  };

  const kinds: ReportKind[] = ['bug', 'support'];
  const contents = reportContents(form, signedIn, handoff !== null);

  return (
    <WindowShell active="settings">
      <PageHeader title={t('settings.bugReport.title')} subtitle={t('settings.bugReport.subtitle')} />
      <div className="page-body report-body">
        <form
          className="settings-card report-card report-form"
          data-testid="report-form"
          onSubmit={(event) => {
            event.preventDefault();
            void send();
          }}
        >
          <div className="report-kinds" role="group" aria-label={t('settings.bugReport.kindLabel')}>
            {kinds.map((kind) => (
              <button
                key={kind}
                type="button"
                className={cn('report-kinds__item', form.kind === kind && 'report-kinds__item--active')}
                aria-pressed={form.kind === kind}
                onClick={() => change({ kind })}
                data-testid={`report-kind-${kind}`}
              >
                <Icon name={kind === 'bug' ? 'bug' : 'chat'} size={16} />
                <span>{t(`settings.bugReport.kind.${kind}`)}</span>
              </button>
            ))}
          </div>
          <p className="report-muted">{t(`settings.bugReport.kind.${form.kind}Hint`)}</p>

          {form.kind === 'bug' && handoff && <StagedFault handoff={handoff} onRemove={() => setHandoff(null)} />}

          <label className="report-field">
            <span className="label">{t('settings.bugReport.form.title')}</span>
            <input
              className="input"
              value={form.title}
              maxLength={200}
              placeholder={t('settings.bugReport.form.titlePlaceholder')}
              onChange={(e) => change({ title: e.target.value })}
              data-testid="report-title"
            />
          </label>
          <label className="report-field">
            <span className="label">{t('settings.bugReport.form.description')}</span>
            <textarea
              className="input report-field__area"
              value={form.description}
              rows={6}
              placeholder={t('settings.bugReport.form.descriptionPlaceholder')}
              onChange={(e) => change({ description: e.target.value })}
              data-testid="report-description"
            />
          </label>
          <label className="report-field">
            <span className="label">
              {t('settings.bugReport.form.contact')} <span className="report-muted">{t('settings.bugReport.form.optional')}</span>
            </span>
            <input
              className="input"
              value={form.contact}
              maxLength={200}
              placeholder={t('settings.bugReport.form.contactPlaceholder')}
              onChange={(e) => change({ contact: e.target.value })}
              data-testid="report-contact"
            />
          </label>
          {form.kind === 'bug' && (
            <label className="report-check">
              <input type="checkbox" checked={form.systemLogs} onChange={(e) => change({ systemLogs: e.target.checked })} data-testid="report-system-logs" />
              <span>
                {t('settings.bugReport.systemLogs.label')}
                <span className="report-muted report-check__hint">{t('settings.bugReport.systemLogs.hint')}</span>
              </span>
            </label>
          )}

          {outcome && 'fault' in outcome && <FaultNotice fault={outcome.fault} report="none" testId="report-send-fault" />}
          {outcome && 'sent' in outcome && (
            <p className="report-sent" role="status" data-testid="report-sent">
              <Icon name="check" size={16} />
              {t(form.kind === 'bug' ? 'settings.bugReport.sentBug' : 'settings.bugReport.sentSupport')}
              {outcome.sent && (
                <span className="report-sent__id" data-mask="receipt">
                  {t('settings.bugReport.receipt', { id: outcome.sent })}
                </span>
              )}
            </p>
          )}
          <div className="report-form__actions">
            <button type="submit" className="btn btn--primary" disabled={!canSend(form) || sending} data-testid="report-send">
              {sending ? t('settings.bugReport.sending') : t(form.kind === 'bug' ? 'settings.bugReport.sendBug' : 'settings.bugReport.sendSupport')}
            </button>
          </div>
        </form>

        <div className="report-side">
          <section className="settings-card report-card" data-testid="report-contents">
            <header className="settings-card__head">
              <h2 className="settings-card__title">{t('settings.bugReport.carries.title')}</h2>
            </header>
            <div className="report-card__body">
              <p className="report-muted">{t('settings.bugReport.carries.hint')}</p>
              <ul className="report-contents">
                {contents.map((key) => (
                  <li key={key} data-item={key}>
                    <Icon name="check" size={14} />
                    {t(`settings.bugReport.carries.${key}`)}
                  </li>
                ))}
              </ul>
            </div>
          </section>
          {form.kind === 'bug' && <HistoryList history={history} onReload={() => void loadHistory()} />}
        </div>
      </div>
    </WindowShell>
  );
}
