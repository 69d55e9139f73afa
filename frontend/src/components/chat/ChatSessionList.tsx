// The conversation list of the chat sidebar: a "Projects" section with one
// group per local project and a "Chats" section. It holds only view state
// and the local pin preferences; every change of stored data goes out
// through the callbacks.

import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../../lib/cn';
import { formatTimeSince } from '../../lib/formatTime';
import { outsideMark } from '../../lib/outsideText';
import { useAuthStore } from '../../stores/authStore';
import type { ChatProjectSummary, SessionSummary } from '../../stores/chatStore';
import { Dialog, DialogActions } from '../Dialog';
import { Icon } from '../Icon';
import {
  buildSections,
  PINNED_PROJECTS_KEY,
  PINNED_SESSIONS_KEY,
  readPins,
  selectionAfterDelete,
  sessionLabel,
  SESSIONS_PER_GROUP,
  togglePin,
  writePins,
  type ChatSessionActivityStatus,
  type SessionGroup,
} from './sessionListRules';

export interface ChatSessionListProps {
  sessions: SessionSummary[];
  projects?: ChatProjectSummary[];
  currentSessionId: string | null;
  currentProjectId?: string | null;
  sessionActivity?: Record<string, ChatSessionActivityStatus>;
  onSelect(sessionId: string): void;
  onSelectProject?(projectId: string): void;
  onAddProject?(): void;
  onNewConversation?(): void;
  onNewProjectConversation?(projectId: string): void;
  onRenameProject?(projectId: string, name: string): void;
  onDeleteProject?(projectId: string): void;
  onArchive(sessionId: string): Promise<void> | void;
  onArchiveMany?(ids: string[]): Promise<{ failedIds: string[] }>;
  onRename(sessionId: string, title: string): void;
}

const COPY_NOTICE_MS = 3000;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Also the rename dialog of the workflows pages.
export function NameDialog(props: { title: string; label: string; initial: string; onSave(name: string): void; onClose(): void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(props.initial);
  const save = () => {
    if (!value.trim()) return;
    props.onSave(value.trim());
    props.onClose();
  };
  return (
    <Dialog title={props.title} onClose={props.onClose}>
      <label className="chat-dialog__label">
        {props.label}
        <input
          className="input"
          autoFocus
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && save()}
        />
      </label>
      <DialogActions onCancel={props.onClose} label={t('chat.renameSave')} disabled={!value.trim()} onConfirm={save} />
    </Dialog>
  );
}

export function ChatSessionList(props: ChatSessionListProps) {
  const { t, i18n } = useTranslation();
  const [pinnedSessions, setPinnedSessions] = useState(() => readPins(storage(), PINNED_SESSIONS_KEY));
  const [pinnedProjects, setPinnedProjects] = useState(() => readPins(storage(), PINNED_PROJECTS_KEY));
  const [renaming, setRenaming] = useState<{ id: string; label: string } | null>(null);
  const [renamingProject, setRenamingProject] = useState<ChatProjectSummary | null>(null);
  const [deletingProject, setDeletingProject] = useState<ChatProjectSummary | null>(null);
  const [deleteIds, setDeleteIds] = useState<string[] | null>(null);
  // Only a signed-in user's conversations have a cloud copy to delete.
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [failureText, setFailureText] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [projectMenuFor, setProjectMenuFor] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const copyTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 60_000);
    return () => {
      window.clearInterval(timer);
      window.clearTimeout(copyTimer.current);
    };
  }, []);

  const sections = useMemo(
    () => buildSections(props.sessions, props.projects ?? [], pinnedSessions, pinnedProjects, t('chat.untitledProject')),
    [props.sessions, props.projects, pinnedSessions, pinnedProjects, t],
  );

  // Ids that left the list leave the selection; an empty selection ends the mode.
  useEffect(() => {
    if (!selecting) return;
    const ids = new Set(props.sessions.map((s) => s.id));
    const kept = selected.filter((id) => ids.has(id));
    if (kept.length !== selected.length) setSelected(kept);
    if (kept.length === 0) setSelecting(false);
  }, [props.sessions, selected, selecting]);

  const pinSession = (id: string) => {
    const next = togglePin(pinnedSessions, id);
    setPinnedSessions(next);
    writePins(storage(), PINNED_SESSIONS_KEY, next);
  };
  const pinProject = (id: string) => {
    const next = togglePin(pinnedProjects, id);
    setPinnedProjects(next);
    writePins(storage(), PINNED_PROJECTS_KEY, next);
  };

  const copyId = async (id: string) => {
    setMenuFor(null);
    if (!navigator.clipboard) return;
    try {
      await navigator.clipboard.writeText(id);
    } catch {
      return;
    }
    setCopiedId(id);
    window.clearTimeout(copyTimer.current);
    copyTimer.current = window.setTimeout(() => setCopiedId(null), COPY_NOTICE_MS);
  };

  const confirmDelete = async (ids: string[]) => {
    const unique = [...new Set(ids)];
    let failed: string[] = [];
    if (props.onArchiveMany) {
      failed = (await props.onArchiveMany(unique)).failedIds;
    } else {
      for (const id of unique) {
        try {
          await props.onArchive(id);
        } catch {
          failed.push(id);
        }
      }
    }
    setDeleteIds(null);
    if (failed.length > 0) {
      setFailureText(t('chat.deleteFailedCount', { count: failed.length }));
      if (selecting) setSelected(selectionAfterDelete(failed).selected);
    } else {
      setFailureText(null);
      setSelecting(false);
      setSelected([]);
    }
  };

  const toggleSelected = (id: string) =>
    setSelected((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));

  const renderRow = (session: SessionSummary, inProject: boolean) => {
    const label = sessionLabel(session, t('chat.emptySession'));
    const activity = props.sessionActivity?.[session.id];
    const pinned = pinnedSessions.includes(session.id);
    const isSelected = selected.includes(session.id);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setMenuFor(null);
    return (
      <li
        key={session.id}
        className={cn(
          'session-row',
          inProject && 'session-row--in-project',
          session.id === props.currentSessionId && 'session-row--current',
          menuFor === session.id && 'session-row--menu-open',
        )}
        data-testid="session-row"
        data-session-id={session.id}
        onKeyDown={onKey}
        onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node | null) && setMenuFor(null)}
      >
        <button
          type="button"
          className="session-row__main"
          onClick={() => (selecting ? toggleSelected(session.id) : props.onSelect(session.id))}
        >
          {selecting && (
            <input
              type="checkbox"
              className="session-row__check"
              aria-label={t('chat.selectConversation')}
              checked={isSelected}
              readOnly
              tabIndex={-1}
            />
          )}
          {pinned && <Icon name="flag" size={13} className="session-row__pin" />}
          <span className="session-row__label" {...outsideMark(label !== t('chat.emptySession'))}>
            {label}
          </span>
          {session.workflowMaintenanceSessionId && !session.projectId && (
            <span className="session-row__badge">{t('chat.workflowMigratedToWorkspace')}</span>
          )}
        </button>
        <span className="session-row__meta">
          {activity ? (
            <span
              className={cn('session-row__dot', `session-row__dot--${activity}`)}
              role="img"
              aria-label={t(activity === 'running' ? 'chat.sessionRunning' : 'chat.sessionWaiting')}
              title={t(activity === 'running' ? 'chat.sessionRunning' : 'chat.sessionWaiting')}
            />
          ) : (
            <span className="session-row__time">{formatTimeSince(session.updatedAt, now, i18n.language)}</span>
          )}
        </span>
        {!selecting && (
          <span className="session-row__actions">
            {session.source === 'cloud' && <Icon name="cloud" size={13} />}
            <button
              type="button"
              className="session-row__action"
              aria-label={t(pinned ? 'chat.unpinConversation' : 'chat.pinConversation')}
              onClick={() => pinSession(session.id)}
            >
              <Icon name="flag" size={13} />
            </button>
            <button
              type="button"
              className="session-row__action"
              aria-label={t('chat.conversationActions')}
              aria-expanded={menuFor === session.id}
              onClick={() => setMenuFor(menuFor === session.id ? null : session.id)}
            >
              <Icon name="dots" size={14} />
            </button>
          </span>
        )}
        {menuFor === session.id && !selecting && (
          <div className="session-menu" role="menu">
            <button type="button" role="menuitem" onClick={() => (pinSession(session.id), setMenuFor(null))}>
              {t(pinned ? 'chat.unpinConversation' : 'chat.pinConversation')}
            </button>
            <button type="button" role="menuitem" onClick={() => (setRenaming({ id: session.id, label }), setMenuFor(null))}>
              {t('chat.renameConversation')}
            </button>
            <button type="button" role="menuitem" onClick={() => void copyId(session.id)}>
              {t('chat.copySessionId')}
            </button>
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setSelecting(true);
                setSelected([session.id]);
                setFailureText(null);
                setMenuFor(null);
              }}
            >
              {t('chat.multiSelectConversations')}
            </button>
            <button type="button" role="menuitem" className="session-menu__danger" onClick={() => (setDeleteIds([session.id]), setMenuFor(null))}>
              {t('chat.deleteConversation')}
            </button>
          </div>
        )}
      </li>
    );
  };

  const renderRows = (key: string, list: SessionSummary[], inProject: boolean) => {
    const open = selecting || expanded.has(key);
    const shown = open ? list : list.slice(0, SESSIONS_PER_GROUP);
    return (
      <>
        <ul className="session-list__rows">{shown.map((s) => renderRow(s, inProject))}</ul>
        {!selecting && list.length > SESSIONS_PER_GROUP && (
          <button
            type="button"
            className="session-list__more"
            onClick={() =>
              setExpanded((set) => {
                const next = new Set(set);
                if (next.has(key)) next.delete(key);
                else next.add(key);
                return next;
              })
            }
          >
            {t(open ? 'chat.showLess' : 'chat.showMore')}
          </button>
        )}
      </>
    );
  };

  const renderGroup = (group: SessionGroup) => {
    const project = group.project;
    return (
      <div key={group.key} className="session-group" data-testid="project-group">
        <div
          className={cn('session-group__header', project && project.id === props.currentProjectId && 'session-group__header--current')}
          onMouseLeave={() => setProjectMenuFor(null)}
        >
          <button type="button" className="session-group__name" onClick={() => project && props.onSelectProject?.(project.id)}>
            <Icon name={group.pinned ? 'flag' : 'folder'} size={14} />
            <span {...outsideMark(group.name !== t('chat.untitledProject'))}>{group.name}</span>
          </button>
          {project && props.onNewProjectConversation && (
            <button
              type="button"
              className="session-group__action"
              aria-label={t('chat.newProjectConversationIn', { name: group.name })}
              onClick={() => props.onNewProjectConversation?.(project.id)}
            >
              <Icon name="plus" size={13} />
            </button>
          )}
          {group.manageable && project && (
            <button
              type="button"
              className="session-group__action session-group__menu-button"
              aria-label={t('chat.projectActions')}
              onClick={() => setProjectMenuFor(projectMenuFor === group.key ? null : group.key)}
            >
              <Icon name="dots" size={13} />
            </button>
          )}
          {projectMenuFor === group.key && project && (
            <div className="session-menu" role="menu">
              <button type="button" role="menuitem" onClick={() => (pinProject(project.id), setProjectMenuFor(null))}>
                {t(group.pinned ? 'chat.unpinProject' : 'chat.pinProject')}
              </button>
              <button type="button" role="menuitem" onClick={() => (setRenamingProject(project), setProjectMenuFor(null))}>
                {t('chat.renameProject')}
              </button>
              <button type="button" role="menuitem" className="session-menu__danger" onClick={() => (setDeletingProject(project), setProjectMenuFor(null))}>
                {t('chat.deleteProject')}
              </button>
            </div>
          )}
        </div>
        {renderRows(group.key, group.sessions, true)}
      </div>
    );
  };

  return (
    <div className="session-list" data-testid="session-list">
      {selecting && (
        <div className="session-list__selection" data-testid="selection-bar">
          <span>{failureText ?? t('chat.selectedConversations', { count: selected.length })}</span>
          <button
            type="button"
            className="btn btn--ghost btn--sm"
            onClick={() => {
              setSelecting(false);
              setSelected([]);
              setFailureText(null);
            }}
          >
            {t('chat.cancelSelection')}
          </button>
          <button type="button" className="btn btn--danger btn--sm" disabled={selected.length === 0} onClick={() => setDeleteIds(selected)}>
            {t('chat.deleteSelectedConversations')}
          </button>
        </div>
      )}
      <section className="session-list__section">
        <header className="session-list__heading">
          <span>{t('chat.projects')}</span>
          {props.onAddProject && (
            <button type="button" className="session-group__action" aria-label={t('chat.addProject')} onClick={props.onAddProject}>
              <Icon name="plus" size={13} />
            </button>
          )}
        </header>
        {sections.projectGroups.length === 0 ? (
          <p className="session-list__empty">{t('chat.emptyProjects')}</p>
        ) : (
          sections.projectGroups.map(renderGroup)
        )}
      </section>
      {sections.chats.length > 0 && (
        <section className="session-list__section">
          <header className="session-list__heading">
            <span>{t('chat.chats')}</span>
            {props.onNewConversation && (
              <button type="button" className="session-group__action" aria-label={t('chat.newConversation')} onClick={props.onNewConversation}>
                <Icon name="plus" size={13} />
              </button>
            )}
          </header>
          {renderRows('chats', sections.chats, false)}
        </section>
      )}
      {!selecting && failureText && (
        <p className="session-list__status" role="status">
          {failureText}
        </p>
      )}
      {copiedId && (
        <div className="session-list__copied" role="status">
          <strong>{t('chat.copied')}</strong>
          <span>{t('chat.sessionIdCopiedDescription')}</span>
          <code>{copiedId}</code>
        </div>
      )}
      {renaming && (
        <NameDialog
          title={t('chat.renameDialogTitle')}
          label={t('chat.renameInputLabel')}
          initial={renaming.label}
          onSave={(title) => props.onRename(renaming.id, title)}
          onClose={() => setRenaming(null)}
        />
      )}
      {renamingProject && (
        <NameDialog
          title={t('chat.renameProjectTitle')}
          label={t('chat.renameInputLabel')}
          initial={renamingProject.name}
          onSave={(name) => props.onRenameProject?.(renamingProject.id, name)}
          onClose={() => setRenamingProject(null)}
        />
      )}
      {deletingProject && (
        <Dialog title={t('chat.deleteProjectTitle')} onClose={() => setDeletingProject(null)}>
          <p className="chat-dialog__text">{t('chat.deleteProjectConfirm', { name: deletingProject.name })}</p>
          <DialogActions
            onCancel={() => setDeletingProject(null)}
            label={t('chat.deleteDialogConfirm')}
            danger
            onConfirm={() => {
              if (pinnedProjects.includes(deletingProject.id)) pinProject(deletingProject.id);
              props.onDeleteProject?.(deletingProject.id);
              setDeletingProject(null);
            }}
          />
        </Dialog>
      )}
      {deleteIds && (
        <Dialog
          title={deleteIds.length === 1 ? t('chat.deleteDialogTitle') : t('chat.deleteSelectedTitle', { count: deleteIds.length })}
          onClose={() => setDeleteIds(null)}
        >
          <p className="chat-dialog__text" data-testid="delete-dialog-text">
            {t('chat.deleteBody', { count: deleteIds.length })}
            {signedIn && ` ${t('chat.deleteBodyCloud', { count: deleteIds.length })}`}
          </p>
          <DialogActions onCancel={() => setDeleteIds(null)} label={t('chat.deleteDialogConfirm')} danger testId="confirm-delete" onConfirm={() => void confirmDelete(deleteIds)} />
        </Dialog>
      )}
    </div>
  );
}
