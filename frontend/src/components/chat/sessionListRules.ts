// What the conversation list shows, as plain functions: hidden entries,
// groups per project, pins kept in local storage and row labels. The
// component only adds view state and events.

import type { ChatProjectSummary, SessionSummary } from '../../stores/chatStore';
import { isSessionWorkspace } from '../../lib/chatController';

export const SESSIONS_PER_GROUP = 5;
export const PINNED_SESSIONS_KEY = 'orvane.chat.pinnedSessionIds';
export const PINNED_PROJECTS_KEY = 'orvane.chat.pinnedProjectIds';
const LABEL_LIMIT = 30;

export type ChatSessionActivityStatus = 'running' | 'waiting';

export function readPins(storage: Pick<Storage, 'getItem'> | null, key: string): string[] {
  try {
    const value: unknown = JSON.parse(storage?.getItem(key) ?? '[]');
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

export function writePins(storage: Pick<Storage, 'setItem'> | null, key: string, ids: string[]): void {
  try {
    storage?.setItem(key, JSON.stringify(ids));
  } catch {
    // A full or missing store only loses the preference.
  }
}

// A pinned id leaves the list; an unpinned one goes first.
export function togglePin(pins: string[], id: string): string[] {
  return pins.includes(id) ? pins.filter((p) => p !== id) : [id, ...pins];
}

const inWorkflowWorkspace = (path: string | null | undefined) => !!path && path.includes('/workflow-workspaces/');

export function sessionLabel(session: SessionSummary, emptyLabel: string): string {
  const title = session.title?.trim();
  if (title) return title;
  const preview = session.preview?.replace(/\s+/g, ' ').trim();
  if (preview) return [...preview].length > LABEL_LIMIT ? `${[...preview].slice(0, LABEL_LIMIT).join('')}…` : preview;
  return emptyLabel;
}

export interface SessionGroup {
  key: string;
  name: string;
  project: ChatProjectSummary | null;
  manageable: boolean;
  pinned: boolean;
  sessions: SessionSummary[];
}

export interface SessionSections {
  projectGroups: SessionGroup[];
  chats: SessionSummary[];
}

const lastSegment = (path: string) => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? '';

export function buildSections(
  sessions: SessionSummary[],
  projects: ChatProjectSummary[],
  pinnedSessions: string[],
  pinnedProjects: string[],
  untitled: string,
): SessionSections {
  const shownProjects = projects.filter((p) => !inWorkflowWorkspace(p.rootPath) && !isSessionWorkspace(p));
  const hiddenProjectIds = new Set(projects.filter((p) => isSessionWorkspace(p)).map((p) => p.id));
  const visible = sessions.filter((s) => !inWorkflowWorkspace(s.projectPath));
  const pinned = pinnedSessions.map((id) => visible.find((s) => s.id === id)).filter((s): s is SessionSummary => !!s);
  const ordered = [...pinned, ...visible.filter((s) => !pinnedSessions.includes(s.id))];

  const groups = new Map<string, SessionGroup>();
  for (const p of shownProjects) {
    groups.set(p.id, { key: p.id, name: p.name || untitled, project: p, manageable: true, pinned: pinnedProjects.includes(p.id), sessions: [] });
  }
  const chats: SessionSummary[] = [];
  for (const s of ordered) {
    const workspace = isSessionWorkspace({ name: s.projectName, rootPath: s.projectPath }) || (s.projectId && hiddenProjectIds.has(s.projectId));
    const key = workspace ? null : (s.projectId ?? s.projectPath ?? null);
    if (!key) {
      chats.push(s);
      continue;
    }
    let group = groups.get(key);
    if (!group) {
      const name = s.projectName || (s.projectPath ? lastSegment(s.projectPath) : '') || untitled;
      group = { key, name, project: null, manageable: false, pinned: false, sessions: [] };
      groups.set(key, group);
    }
    group.sessions.push(s);
  }
  const all = [...groups.values()];
  return { projectGroups: [...all.filter((g) => g.pinned), ...all.filter((g) => !g.pinned)], chats };
}

// After a delete: the failures stay selected; without failures selection ends.
export function selectionAfterDelete(failedIds: string[]): { selected: string[]; selecting: boolean } {
  return { selected: failedIds, selecting: failedIds.length > 0 };
}

const INTERACTIVE_METHODS = new Set(['select', 'confirm', 'input', 'editor']);

// Sessions with a queued or running run are "running"; one whose agent waits
// for an interactive answer is "waiting", which tells more.
export function listActivity(
  running: Record<string, 'running'>,
  requests: ReadonlyArray<{ sessionId: string; method: string }>,
): Record<string, ChatSessionActivityStatus> {
  const activity: Record<string, ChatSessionActivityStatus> = { ...running };
  for (const r of requests) if (INTERACTIVE_METHODS.has(r.method)) activity[r.sessionId] = 'waiting';
  return activity;
}
