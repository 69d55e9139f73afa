// Settings → Local memory: the memory profiles of the account (list, create,
// switch), the entries of the active profile (search, edit and delete at the
// revision shown), the candidates waiting for review, the chat history
// search, the journey, the review runs, the memory settings, and backup,
// restore and the Hermes export and import through the file choosers.

import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { FaultNotice } from '../../components/FaultNotice';
import { Icon } from '../../components/Icon';
import { Tabs } from '../../components/ui/tabs';
import { cn } from '../../lib/cn';
import { formatTime } from '../../lib/formatTime';
import { invokeCommand } from '../../lib/invokeCommand';
import {
  MEMORY_STATUSES,
  NOTIFICATION_LEVELS,
  readHits,
  readJourney,
  readReviewRuns,
  searchEntries,
  settingsProblem,
  storedTime,
  usage,
  type JourneyEvent,
  type MemoryEntry,
  type MemorySettings,
  type MemoryStatus,
  type ReviewRun,
  type SearchHit,
} from './memoryRules';
import { HERMES_FILES, useMemorySection, type EntryConflict, type MemorySection, type TransferDone } from './useMemorySection';

const TABS = ['entries', 'candidates', 'search', 'journey', 'runs', 'settings', 'transfer'] as const;
type Tab = (typeof TABS)[number];
const K = 'settings.memoryV2';

function Notice({ section, where }: { section: MemorySection; where: string }) {
  if (!section.fault || section.fault.where !== where) return null;
  return <FaultNotice fault={section.fault.fault} testId="memory-fault" />;
}

function Empty({ children }: { children: ReactNode }) {
  return <p className="memory-empty">{children}</p>;
}

function EntryRow({ entry, section }: { entry: MemoryEntry; section: MemorySection }) {
  const { t } = useTranslation();
  const [editing, setEditing] = useState(false);
  const [content, setContent] = useState(entry.content);
  const [status, setStatus] = useState<MemoryStatus>(entry.status);
  const [purging, setPurging] = useState(false);
  const busy = section.busy === `entry:${entry.id}`;

  const save = async () => {
    const change = { ...(content !== entry.content ? { content } : {}), ...(status !== entry.status ? { status } : {}) };
    if (Object.keys(change).length > 0) await section.updateEntry(entry, change);
    setEditing(false);
  };

  return (
    <li className="memory-entry" data-testid="memory-entry" data-id={entry.id} data-status={entry.status}>
      {editing ? (
        <div className="memory-entry__edit">
          <textarea className="input memory-entry__area" value={content} rows={3} onChange={(e) => setContent(e.target.value)} data-testid="memory-entry-text" />
          <div className="memory-entry__actions">
            <select className="input memory-select" value={status} onChange={(e) => setStatus(e.target.value as MemoryStatus)} data-testid="memory-entry-status">
              {MEMORY_STATUSES.map((s) => (
                <option key={s} value={s}>
                  {t(`${K}.status.${s}`)}
                </option>
              ))}
            </select>
            <span className="memory-entry__spacer" />
            <button type="button" className="btn btn--ghost btn--sm" onClick={() => setEditing(false)}>
              {t('common.cancel')}
            </button>
            <button type="button" className="btn btn--primary btn--sm" disabled={busy || !content.trim()} onClick={() => void save()} data-testid="memory-entry-save">
              {t('common.save')}
            </button>
          </div>
        </div>
      ) : (
        <>
          <p className="memory-entry__text selectable-content" data-outside-text>{entry.content}</p>
          <div className="memory-entry__meta">
            <span className="chip">{t(`${K}.kind.${entry.kind}`)}</span>
            <span className={cn('chip', entry.status === 'active' && 'chip--success', entry.status === 'pending' && 'chip--warn')}>{t(`${K}.status.${entry.status}`)}</span>
            {entry.scanStatus !== 'clean' && <span className="chip chip--info">{t(`${K}.scan.${entry.scanStatus === 'blocked' ? 'blocked' : 'redacted'}`)}</span>}
            <span className="memory-entry__detail" data-mask="time">
              {t(`${K}.entryMeta`, { revision: entry.revision, confidence: entry.confidence, updatedAt: formatTime(storedTime(entry.updatedAt)) })}
            </span>
            <span className="memory-entry__spacer" />
            {purging ? (
              <>
                <span className="memory-entry__confirm">{t(`${K}.purgeConfirm`)}</span>
                <button type="button" className="btn btn--ghost btn--sm" onClick={() => setPurging(false)}>
                  {t('common.cancel')}
                </button>
                <button type="button" className="btn btn--danger btn--sm" disabled={busy} onClick={() => void section.deleteEntry(entry, true)} data-testid="memory-entry-purge-confirm">
                  {t(`${K}.purge`)}
                </button>
              </>
            ) : (
              <>
                <button
                  type="button"
                  className="btn btn--ghost btn--sm"
                  onClick={() => {
                    setContent(entry.content);
                    setStatus(entry.status);
                    setEditing(true);
                  }}
                  data-testid="memory-entry-edit"
                >
                  {t('common.edit')}
                </button>
                {entry.status === 'deleted' ? (
                  <>
                    <button type="button" className="btn btn--ghost btn--sm" disabled={busy} onClick={() => void section.updateEntry(entry, { status: 'active' })} data-testid="memory-entry-restore">
                      {t(`${K}.restore`)}
                    </button>
                    <button type="button" className="btn btn--danger btn--sm" onClick={() => setPurging(true)} data-testid="memory-entry-purge">
                      {t(`${K}.purge`)}
                    </button>
                  </>
                ) : (
                  <button type="button" className="btn btn--danger btn--sm" disabled={busy} onClick={() => void section.deleteEntry(entry, false)} data-testid="memory-entry-delete">
                    {t('common.delete')}
                  </button>
                )}
              </>
            )}
          </div>
        </>
      )}
    </li>
  );
}

// A change refused because the entry changed meanwhile: the newer text beside
// the user's, and the change applied to the newer version or dropped.
function ConflictPanel({ conflict, section }: { conflict: EntryConflict; section: MemorySection }) {
  const { t } = useTranslation();
  const { newer, change } = conflict;
  const busy = section.busy !== null;
  const mine = change.kind === 'update' ? change.change : null;
  return (
    <div className="memory-conflict" role="alert" data-testid="memory-conflict">
      <strong className="memory-conflict__title">{t(`${K}.conflict.title`)}</strong>
      {newer ? (
        <>
          <div className="memory-conflict__version">
            <span className="memory-conflict__label">{t(`${K}.conflict.newer`, { revision: newer.revision })}</span>
            <p className="memory-entry__text selectable-content" data-outside-text data-testid="memory-conflict-newer">
              {newer.content}
            </p>
            {newer.status !== 'active' && <span className="chip">{t(`${K}.status.${newer.status}`)}</span>}
          </div>
          <div className="memory-conflict__version">
            <span className="memory-conflict__label">{t(`${K}.conflict.mine`)}</span>
            {change.kind === 'delete' ? (
              <p className="memory-conflict__what">{t(change.permanent ? `${K}.conflict.minePurge` : `${K}.conflict.mineDelete`)}</p>
            ) : (
              <>
                {mine?.content !== undefined && <p className="memory-entry__text selectable-content" data-outside-text data-testid="memory-conflict-mine">{mine.content}</p>}
                {mine?.status && <p className="memory-conflict__what">{t(`${K}.conflict.mineStatus`, { status: t(`${K}.status.${mine.status}`) })}</p>}
              </>
            )}
          </div>
          <div className="memory-entry__actions">
            <span className="memory-entry__spacer" />
            <button type="button" className="btn btn--ghost btn--sm" disabled={busy} onClick={section.dismissConflict} data-testid="memory-conflict-keep">
              {t(`${K}.conflict.keepNewer`)}
            </button>
            <button type="button" className="btn btn--primary btn--sm" disabled={busy} onClick={() => void section.applyToNewer(conflict)} data-testid="memory-conflict-apply">
              {t(change.kind === 'delete' ? `${K}.conflict.deleteNewer` : `${K}.conflict.applyToNewer`)}
            </button>
          </div>
        </>
      ) : (
        <>
          <p className="memory-conflict__what">{t(`${K}.conflict.gone`)}</p>
          <div className="memory-entry__actions">
            <span className="memory-entry__spacer" />
            <button type="button" className="btn btn--ghost btn--sm" onClick={section.dismissConflict} data-testid="memory-conflict-keep">
              {t('common.close')}
            </button>
          </div>
        </>
      )}
    </div>
  );
}

function EntriesTab({ section }: { section: MemorySection }) {
  const { t } = useTranslation();
  const [query, setQuery] = useState('');
  const [kind, setKind] = useState<'all' | 'user' | 'memory'>('all');
  const [status, setStatus] = useState<'all' | MemoryStatus>('all');
  const all = section.entries ?? [];
  const used = usage(all);
  const shown = searchEntries(all, query).filter((e) => (kind === 'all' || e.kind === kind) && (status === 'all' || e.status === status));
  return (
    <div className="memory-tab" data-testid="memory-tab-entries">
      <div className="memory-toolbar">
        <div className="memory-search">
          <Icon name="search" size={14} />
          <input className="input input--search" value={query} placeholder={t(`${K}.searchEntries`)} aria-label={t(`${K}.searchEntries`)} onChange={(e) => setQuery(e.target.value)} data-testid="memory-search" />
        </div>
        <select className="input memory-select" value={kind} aria-label={t(`${K}.kindFilter`)} onChange={(e) => setKind(e.target.value as typeof kind)} data-testid="memory-kind-filter">
          <option value="all">{t(`${K}.allKinds`)}</option>
          <option value="user">{t(`${K}.kind.user`)}</option>
          <option value="memory">{t(`${K}.kind.memory`)}</option>
        </select>
        <select className="input memory-select" value={status} aria-label={t(`${K}.statusFilter`)} onChange={(e) => setStatus(e.target.value as typeof status)} data-testid="memory-status-filter">
          <option value="all">{t(`${K}.allStatuses`)}</option>
          {MEMORY_STATUSES.map((s) => (
            <option key={s} value={s}>
              {t(`${K}.status.${s}`)}
            </option>
          ))}
        </select>
      </div>
      {section.settings && (
        <p className="memory-usage" data-testid="memory-usage">
          {t(`${K}.usage`, {
            user: used.user,
            userCapacity: section.settings.userCapacityChars,
            memory: used.memory,
            memoryCapacity: section.settings.memoryCapacityChars,
          })}
        </p>
      )}
      <Notice section={section} where={section.fault?.where.startsWith('entry:') ? section.fault.where : 'load'} />
      {section.conflict && <ConflictPanel conflict={section.conflict} section={section} />}
      {section.entries === null ? (
        <Empty>{t('common.loading')}</Empty>
      ) : shown.length === 0 ? (
        <Empty>{all.length === 0 ? t(`${K}.noEntries`) : t(`${K}.noMatches`)}</Empty>
      ) : (
        <ul className="memory-list">
          {shown.map((entry) => (
            <EntryRow key={`${entry.id}:${entry.revision}`} entry={entry} section={section} />
          ))}
        </ul>
      )}
    </div>
  );
}

const PROVENANCES = new Set(['manual', 'backup_restore', 'hermes_import']);

function CandidatesTab({ section }: { section: MemorySection }) {
  const { t } = useTranslation();
  const [reason, setReason] = useState('');
  const ids = section.candidates.slice(0, 100).map((c) => c.id);
  const busy = section.busy === 'candidates';
  return (
    <div className="memory-tab" data-testid="memory-tab-candidates">
      <p className="memory-hint">{t(`${K}.candidatesHint`)}</p>
      <Notice section={section} where="candidates" />
      {section.candidates.length === 0 ? (
        <Empty>{t(`${K}.noCandidates`)}</Empty>
      ) : (
        <>
          <div className="memory-toolbar">
            <input className="input" value={reason} placeholder={t(`${K}.rejectReason`)} aria-label={t(`${K}.rejectReason`)} onChange={(e) => setReason(e.target.value)} data-testid="memory-reject-reason" />
            <button type="button" className="btn btn--secondary btn--sm" disabled={busy} onClick={() => void section.review(ids, false, reason)} data-testid="memory-reject-all">
              {t(`${K}.rejectAll`)}
            </button>
            <button type="button" className="btn btn--primary btn--sm" disabled={busy} onClick={() => void section.review(ids, true)} data-testid="memory-approve-all">
              {t(`${K}.approveAll`, { count: ids.length })}
            </button>
          </div>
          <ul className="memory-list">
            {section.candidates.map((c) => (
              <li key={c.id} className="memory-entry" data-testid="memory-candidate">
                <p className="memory-entry__text selectable-content" data-outside-text>{c.content}</p>
                <div className="memory-entry__meta">
                  <span className="chip">{t(`${K}.kind.${c.kind}`)}</span>
                  <span className="memory-entry__detail">{t(`${K}.provenance.${PROVENANCES.has(c.provenance) ? c.provenance : 'other'}`)}</span>
                  <span className="memory-entry__spacer" />
                  <button type="button" className="btn btn--ghost btn--sm" disabled={busy} onClick={() => void section.review([c.id], false, reason)} data-testid="memory-reject">
                    {t(`${K}.reject`)}
                  </button>
                  <button type="button" className="btn btn--secondary btn--sm" disabled={busy} onClick={() => void section.review([c.id], true)} data-testid="memory-approve">
                    {t(`${K}.approve`)}
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

// A list read on demand by one command; its fault shown in place.
function useListed<T>(load: () => Promise<T[]>, deps: unknown[]) {
  const [items, setItems] = useState<T[] | null>(null);
  const [fault, setFault] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    setFault(null);
    load().then(
      (list) => live && setItems(list),
      (rejection) => {
        if (!live) return;
        setItems([]);
        setFault(rejection);
      },
    );
    return () => {
      live = false;
    };
    // The caller names what the list depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return { items, fault };
}

// A list read on demand: its fault, loading, empty or its items.
function Listed<T>({ listed, empty, children }: { listed: { items: T[] | null; fault: unknown }; empty: string; children: (items: T[]) => ReactNode }) {
  const { t } = useTranslation();
  return (
    <>
      {listed.fault ? <FaultNotice fault={listed.fault} testId="memory-fault" /> : null}
      {listed.items === null ? <Empty>{t('common.loading')}</Empty> : listed.items.length === 0 ? <Empty>{empty}</Empty> : children(listed.items)}
    </>
  );
}

function SearchTab() {
  const { t } = useTranslation();
  const [draft, setDraft] = useState('');
  const [query, setQuery] = useState('');
  const hits = useListed<SearchHit>(
    async () => readHits(await invokeCommand('memory_v2_session_search', { request: { query: query || null, limit: 20 } })),
    [query],
  );
  return (
    <div className="memory-tab" data-testid="memory-tab-search">
      <form
        className="memory-toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          setQuery(draft.trim());
        }}
      >
        <input className="input" value={draft} placeholder={t(`${K}.searchHistory`)} aria-label={t(`${K}.searchHistory`)} onChange={(e) => setDraft(e.target.value)} data-testid="memory-history-query" />
        <button type="submit" className="btn btn--secondary btn--sm" data-testid="memory-history-search">
          {t(`${K}.search`)}
        </button>
      </form>
      <p className="memory-hint">{query ? t(`${K}.searchResults`) : t(`${K}.recentConversations`)}</p>
      <Listed listed={hits} empty={t(`${K}.noHits`)}>
        {(items) => (
          <ul className="memory-list">
            {items.map((hit) => (
              <li key={hit.messageId} className="memory-entry" data-testid="memory-hit">
                <div className="memory-entry__meta">
                  <strong className="memory-hit__title">{hit.sessionTitle || t(`${K}.untitledConversation`)}</strong>
                  <span className="chip">{t(`${K}.role.${hit.role === 'user' ? 'user' : 'assistant'}`)}</span>
                  <span className="memory-entry__spacer" />
                  <span className="memory-entry__detail" data-mask="time">{formatTime(storedTime(hit.createdAt))}</span>
                </div>
                <p className="memory-entry__text memory-hit__text selectable-content" data-outside-text>{hit.content}</p>
              </li>
            ))}
          </ul>
        )}
      </Listed>
    </div>
  );
}

const JOURNEY_EVENTS = new Set(['entry_updated', 'entry_deleted', 'entry_purged', 'candidate_approved', 'candidate_rejected', 'batch_committed', 'agent_memory_batch_committed']);

function JourneyTab({ section }: { section: MemorySection }) {
  const { t } = useTranslation();
  const events = useListed<JourneyEvent>(async () => readJourney(await invokeCommand('memory_v2_list_journey')), [section.entries]);
  return (
    <div className="memory-tab" data-testid="memory-tab-journey">
      <Listed listed={events} empty={t(`${K}.noJourney`)}>
        {(items) => (
          <ul className="memory-timeline">
            {items.map((event) => (
              <li key={event.id} data-testid="memory-journey-event" data-type={event.eventType}>
                <span className="memory-timeline__what">{JOURNEY_EVENTS.has(event.eventType) ? t(`${K}.journey.${event.eventType}`) : event.eventType}</span>
                <span className="memory-entry__detail">{t(`${K}.actor.${event.actor === 'user' ? 'user' : 'agent'}`)}</span>
                {event.reason && <span className="memory-entry__detail">{event.reason}</span>}
                <span className="memory-entry__spacer" />
                <span className="memory-entry__detail" data-mask="time">{formatTime(storedTime(event.createdAt))}</span>
              </li>
            ))}
          </ul>
        )}
      </Listed>
    </div>
  );
}

function RunsTab() {
  const { t } = useTranslation();
  const runs = useListed<ReviewRun>(async () => readReviewRuns(await invokeCommand('memory_v2_list_review_runs')), []);
  return (
    <div className="memory-tab" data-testid="memory-tab-runs">
      <p className="memory-hint">{t(`${K}.runsHint`)}</p>
      <Listed listed={runs} empty={t(`${K}.noRuns`)}>
        {(items) => (
          <ul className="memory-timeline">
            {items.map((run) => (
              <li key={run.id} data-testid="memory-run">
                <span className={cn('chip', run.status === 'completed' ? 'chip--success' : 'chip--danger')}>{t(`${K}.runStatus.${run.status === 'completed' ? 'completed' : 'failed'}`)}</span>
                <span className="memory-entry__detail">
                  {t(`${K}.runCounts`, {
                    candidates: run.candidateCount,
                    approved: run.approvedCount,
                    rejected: run.rejectedCount,
                    duplicates: t(`${K}.runDuplicates`, { count: run.duplicateCount }),
                    tokens: t(`${K}.runTokens`, { count: run.totalTokens }),
                  })}
                </span>
                <span className="memory-entry__spacer" />
                <span className="memory-entry__detail" data-mask="time">{formatTime(storedTime(run.createdAt))}</span>
              </li>
            ))}
          </ul>
        )}
      </Listed>
    </div>
  );
}

const SWITCHES = ['enabled', 'reviewEnabled', 'sessionSearchEnabled', 'skillLearningEnabled'] as const;
const NUMBERS = ['reviewTurnInterval', 'userCapacityChars', 'memoryCapacityChars'] as const;

function SettingsTab({ section }: { section: MemorySection }) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<MemorySettings | null>(section.settings);
  useEffect(() => setDraft(section.settings), [section.settings]);
  if (!draft) return <Empty>{t('common.loading')}</Empty>;
  const problem = settingsProblem(draft);
  const changed = JSON.stringify(draft) !== JSON.stringify(section.settings);
  return (
    <div className="memory-tab memory-settings" data-testid="memory-tab-settings">
      {SWITCHES.map((key) => (
        <label key={key} className="memory-switch">
          <input type="checkbox" checked={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.checked })} data-testid={`memory-setting-${key}`} />
          <span>
            {t(`${K}.settings.${key}`)}
            <small>{t(`${K}.settings.${key}Hint`)}</small>
          </span>
        </label>
      ))}
      <label className="memory-number">
        <span>{t(`${K}.settings.notificationLevel`)}</span>
        <select className="input memory-select" value={draft.notificationLevel} onChange={(e) => setDraft({ ...draft, notificationLevel: e.target.value })} data-testid="memory-setting-notificationLevel">
          {NOTIFICATION_LEVELS.map((level) => (
            <option key={level} value={level}>
              {t(`${K}.settings.level.${level}`)}
            </option>
          ))}
        </select>
      </label>
      {NUMBERS.map((key) => (
        <label key={key} className="memory-number">
          <span>{t(`${K}.settings.${key}`)}</span>
          <input
            className="input"
            type="number"
            value={Number.isFinite(draft[key]) ? draft[key] : ''}
            aria-invalid={problem === key || undefined}
            onChange={(e) => setDraft({ ...draft, [key]: e.target.valueAsNumber })}
            data-testid={`memory-setting-${key}`}
          />
        </label>
      ))}
      {problem && <p className="memory-problem" role="alert">{t(`${K}.settings.outOfRange`)}</p>}
      <Notice section={section} where="settings" />
      <div className="memory-settings__actions">
        <button type="button" className="btn btn--ghost btn--sm" disabled={!changed} onClick={() => setDraft(section.settings)}>
          {t('settings.discard')}
        </button>
        <button type="button" className="btn btn--primary btn--sm" disabled={!changed || problem !== null || section.busy === 'settings'} onClick={() => void section.saveSettings(draft)} data-testid="memory-settings-save">
          {t('common.save')}
        </button>
      </div>
    </div>
  );
}

function TransferTab({ section }: { section: MemorySection }) {
  const { t } = useTranslation();
  const [done, setDone] = useState<TransferDone | null>(null);
  const run = async (kind: TransferDone['kind']) => {
    setDone(null);
    const result = await section.transfer(kind, { title: t(`${K}.transfer.${kind}Title`), defaultName: 'orvane-memory-backup.json' });
    if (result) setDone(result);
  };
  const items: { kind: TransferDone['kind']; icon: 'download' | 'upload' | 'folder' | 'refresh' }[] = [
    { kind: 'backup', icon: 'download' },
    { kind: 'restore', icon: 'refresh' },
    { kind: 'export', icon: 'folder' },
    { kind: 'import', icon: 'upload' },
  ];
  return (
    <div className="memory-tab" data-testid="memory-tab-transfer">
      <div className="memory-transfer">
        {items.map(({ kind, icon }) => (
          <div key={kind} className="memory-transfer__item">
            <div>
              <strong>{t(`${K}.transfer.${kind}`)}</strong>
              <p className="memory-hint">{t(`${K}.transfer.${kind}Hint`)}</p>
            </div>
            <button type="button" className="btn btn--secondary btn--sm" disabled={section.busy === 'transfer'} onClick={() => void run(kind)} data-testid={`memory-transfer-${kind}`}>
              <Icon name={icon} size={14} />
              {t(`${K}.transfer.${kind}Action`)}
            </button>
          </div>
        ))}
      </div>
      <Notice section={section} where="transfer" />
      {section.importRefusal && (
        <div className="memory-conflict" role="alert" data-testid="memory-import-refused">
          <strong className="memory-conflict__title">{t(`${K}.transfer.importRefused`)}</strong>
          <p className="memory-conflict__what">
            {section.importRefusal.missing.length > 0
              ? t(`${K}.transfer.importMissing`, { files: section.importRefusal.missing.join(t(`${K}.transfer.fileJoin`))})
              : t(`${K}.transfer.importLinesRefused`)}
          </p>
          <p className="memory-hint">{t(`${K}.transfer.importNeeds`, { files: HERMES_FILES.join(t(`${K}.transfer.fileJoin`)) })}</p>
        </div>
      )}
      {done && (
        <p className="memory-done" role="status" data-testid="memory-transfer-done">
          <Icon name="check" size={14} />
          {t(`${K}.transfer.${done.kind}Done`, 'count' in done ? { count: done.count } : {})}
        </p>
      )}
    </div>
  );
}

function Profiles({ section }: { section: MemorySection }) {
  const { t } = useTranslation();
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const active = section.profiles.find((p) => p.active);
  const valid = name.trim().length > 0 && [...name.trim()].length <= 80;
  const nameOf = (p: { id: string; name: string }) => (p.id === 'default' && p.name === 'Default' ? t(`${K}.defaultProfile`) : p.name);
  return (
    <div className="memory-profiles" data-testid="memory-profiles">
      <label className="memory-profiles__pick">
        <span>{t(`${K}.profile`)}</span>
        <select
          className="input memory-select"
          value={active?.id ?? ''}
          disabled={section.busy === 'profiles'}
          onChange={(e) => void section.switchProfile(e.target.value)}
          data-testid="memory-profile-select"
        >
          {section.profiles.map((p) => (
            <option key={p.id} value={p.id}>
              {nameOf(p)}
            </option>
          ))}
        </select>
      </label>
      {creating ? (
        <form
          className="memory-profiles__new"
          onSubmit={(e) => {
            e.preventDefault();
            if (!valid) return;
            void section.createProfile(name.trim()).then(() => {
              setCreating(false);
              setName('');
            });
          }}
        >
          <input className="input" autoFocus value={name} maxLength={120} placeholder={t(`${K}.profileName`)} aria-label={t(`${K}.profileName`)} onChange={(e) => setName(e.target.value)} data-testid="memory-profile-name" />
          <button type="button" className="btn btn--ghost btn--sm" onClick={() => setCreating(false)}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="btn btn--primary btn--sm" disabled={!valid || section.busy === 'profiles'} data-testid="memory-profile-create">
            {t(`${K}.createProfile`)}
          </button>
        </form>
      ) : (
        <button type="button" className="btn btn--ghost btn--sm" onClick={() => setCreating(true)} data-testid="memory-profile-new">
          <Icon name="plus" size={14} />
          {t(`${K}.newProfile`)}
        </button>
      )}
      <Notice section={section} where="profiles" />
    </div>
  );
}

export function MemorySettingsSection() {
  const { t } = useTranslation();
  const section = useMemorySection();
  const [tab, setTab] = useState<Tab>('entries');
  return (
    <section id="memory" className="settings-card" data-testid="settings-section-memory">
      <header className="settings-card__head">
        <span className="settings-card__kicker">04</span>
        <h2 className="settings-card__title">{t('settings.memory')}</h2>
        <div className="settings-card__actions">
          <button type="button" className="btn btn--ghost btn--sm" onClick={() => void section.reload()} aria-label={t('settings.refreshLabel')} title={t('settings.refreshLabel')} data-testid="memory-reload">
            <Icon name="refresh" size={14} />
          </button>
        </div>
      </header>
      <div className="settings-card__body memory-body">
        <p className="memory-hint">{t(`${K}.intro`)}</p>
        <Profiles section={section} />
        <Tabs
          keys={TABS}
          selected={tab}
          onSelect={(key: Tab) => setTab(key)}
          ariaLabel={t('settings.memory')}
          label={(key) => (
            <>
              {t(`${K}.tabs.${key}`)}
              {key === 'candidates' && section.candidates.length > 0 && <span className="memory-count">{section.candidates.length}</span>}
            </>
          )}
          className="memory-tabs"
          itemClass="tab"
          activeClass="tab--active"
          testId={(key) => `memory-tab-button-${key}`}
        />
        {tab === 'entries' && <EntriesTab section={section} />}
        {tab === 'candidates' && <CandidatesTab section={section} />}
        {tab === 'search' && <SearchTab />}
        {tab === 'journey' && <JourneyTab section={section} />}
        {tab === 'runs' && <RunsTab />}
        {tab === 'settings' && <SettingsTab section={section} />}
        {tab === 'transfer' && <TransferTab section={section} />}
      </div>
    </section>
  );
}
