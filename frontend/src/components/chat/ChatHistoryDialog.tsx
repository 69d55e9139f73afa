// A searchable dialog over all conversations and the recently archived ones,
// to open one or restore it. It calls no command itself.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { formatTime } from '../../lib/formatTime';
import { historyLabel, historyMatches } from '../../lib/historyMinimap';
import type { SessionSummary } from '../../stores/chatStore';
import { Icon } from '../Icon';

export interface ChatHistoryDialogProps {
  open: boolean;
  setOpen(open: boolean): void;
  sessions: SessionSummary[];
  archived: SessionSummary[];
  onOpen(sessionId: string): void;
  onRestore(sessionId: string): void;
}

function when(updatedAt: string): string {
  return Number.isFinite(Date.parse(updatedAt)) ? formatTime(updatedAt) : '';
}

export function ChatHistoryDialog({ open, setOpen, sessions, archived, onOpen, onRestore }: ChatHistoryDialogProps) {
  const { t } = useTranslation();
  const [query, setQuery] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    field.current?.focus();
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, [open, setOpen]);
  const found = useMemo(() => sessions.filter((s) => historyMatches(s, query)), [sessions, query]);
  const gone = useMemo(() => archived.filter((s) => historyMatches(s, query)), [archived, query]);
  if (!open) return null;
  const label = (s: SessionSummary) => historyLabel(s, (id) => `${t('chat.historyEmptyLabel', { id })}`);
  const searching = query.trim() !== '';

  const row = (s: SessionSummary, action: string, run: () => void) => (
    <li key={s.id} className="history-dialog__row" data-testid="history-row">
      <div className="history-dialog__entry">
        <span className="history-dialog__label">{label(s)}</span>
        <span className="history-dialog__time" data-mask="clock">
          {when(s.updatedAt)}
        </span>
      </div>
      <button type="button" className="btn btn--secondary btn--sm" onClick={run}>
        {action}
      </button>
    </li>
  );

  return (
    <div className="history-dialog__backdrop" onMouseDown={(e) => e.target === e.currentTarget && setOpen(false)}>
      <section className="history-dialog" role="dialog" aria-modal="true" aria-labelledby="history-dialog-title" data-testid="history-dialog">
        <div className="history-dialog__head">
          <h2 id="history-dialog-title" className="history-dialog__title">
            {t('chat.history')}
          </h2>
          <button type="button" className="btn btn--ghost btn--icon btn--sm" aria-label={t('selectionExplain.close')} onClick={() => setOpen(false)}>
            <Icon name="x" size={15} />
          </button>
        </div>
        <p className="history-dialog__note">{t('chat.historyLimitNote')}</p>
        <input
          ref={field}
          className="history-dialog__search"
          value={query}
          aria-label={t('chat.historySearch')}
          placeholder={t('chat.historySearchPlaceholder')}
          data-testid="history-search"
          onChange={(e) => setQuery(e.target.value)}
        />
        <div className="history-dialog__scroll">
          {searching && found.length === 0 && gone.length === 0 ? (
            <p className="history-dialog__empty">{t('chat.historyNoResults')}</p>
          ) : (
            <>
              <h3 className="history-dialog__section">{t('chat.historyActive')}</h3>
              {found.length === 0 ? (
                <p className="history-dialog__empty">{t('chat.historyEmpty')}</p>
              ) : (
                <ul className="history-dialog__list">
                  {found.map((s) =>
                    row(s, t('chat.viewConversation'), () => {
                      setOpen(false);
                      onOpen(s.id);
                    }),
                  )}
                </ul>
              )}
              <h3 className="history-dialog__section">{t('chat.archivedTitle')}</h3>
              {gone.length === 0 ? (
                <p className="history-dialog__empty">{t('chat.archivedEmpty')}</p>
              ) : (
                <ul className="history-dialog__list">{gone.map((s) => row(s, t('chat.restoreConversation'), () => onRestore(s.id)))}</ul>
              )}
            </>
          )}
        </div>
      </section>
    </div>
  );
}
