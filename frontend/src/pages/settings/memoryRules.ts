// The records of the local memory section as the memory commands write them,
// read defensively, and the section's own arithmetic: the page-side search
// over the listed entries, the characters that active entries use against
// the profile's capacities, and the settings form's limits (the same the
// back end checks).

export type MemoryKind = 'user' | 'memory';
export const MEMORY_STATUSES = ['pending', 'active', 'disabled', 'rejected', 'archived', 'deleted'] as const;
export type MemoryStatus = (typeof MEMORY_STATUSES)[number];
export const NOTIFICATION_LEVELS = ['off', 'brief', 'detailed'] as const;

export interface MemoryEntry {
  id: string;
  kind: MemoryKind;
  status: MemoryStatus;
  content: string;
  confidence: number;
  provenance: string;
  revision: number;
  scanStatus: string;
  updatedAt: string;
  sourceSessionId: string | null;
}

export interface MemorySettings {
  accountId: string;
  profileId: string;
  enabled: boolean;
  reviewEnabled: boolean;
  sessionSearchEnabled: boolean;
  skillLearningEnabled: boolean;
  notificationLevel: string;
  reviewTurnInterval: number;
  userCapacityChars: number;
  memoryCapacityChars: number;
  updatedAt: string | null;
}

export interface MemoryProfile {
  id: string;
  name: string;
  active: boolean;
}

export interface JourneyEvent {
  id: string;
  entryId: string | null;
  eventType: string;
  actor: string;
  reason: string | null;
  createdAt: string;
}

export interface ReviewRun {
  id: string;
  triggerKind: string;
  status: string;
  candidateCount: number;
  approvedCount: number;
  rejectedCount: number;
  duplicateCount: number;
  totalTokens: number;
  createdAt: string;
}

export interface SearchHit {
  sessionId: string;
  sessionTitle: string | null;
  messageId: string;
  role: string;
  content: string;
  createdAt: string;
}

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Keeps the items `read` accepts; anything but a list is empty.
function list<T>(value: unknown, read: (r: Rec) => T | null): T[] {
  return Array.isArray(value) ? value.flatMap((v) => (isRec(v) ? (read(v) ?? []) : [])) : [];
}

export function readEntry(r: Rec): MemoryEntry | null {
  const id = str(r.id);
  const content = str(r.content);
  const kind = r.kind === 'user' || r.kind === 'memory' ? r.kind : null;
  const status = MEMORY_STATUSES.find((s) => s === r.status) ?? null;
  if (!id || content === null || !kind || !status || typeof r.revision !== 'number') return null;
  return {
    id,
    kind,
    status,
    content,
    confidence: num(r.confidence),
    provenance: str(r.provenance) ?? '',
    revision: r.revision,
    scanStatus: str(r.scanStatus) ?? 'clean',
    updatedAt: str(r.updatedAt) ?? '',
    sourceSessionId: str(r.sourceSessionId),
  };
}

export const readEntries = (v: unknown) => list(v, readEntry);
export const readProfiles = (v: unknown) =>
  list(v, (r) => (str(r.id) ? { id: r.id as string, name: str(r.name) ?? '', active: r.active === true } : null));
export const readJourney = (v: unknown) =>
  list(v, (r) =>
    str(r.id) && str(r.eventType)
      ? { id: r.id as string, entryId: str(r.entryId), eventType: r.eventType as string, actor: str(r.actor) ?? '', reason: str(r.reason), createdAt: str(r.createdAt) ?? '' }
      : null,
  );
export const readReviewRuns = (v: unknown) =>
  list(v, (r) =>
    str(r.id)
      ? {
          id: r.id as string,
          triggerKind: str(r.triggerKind) ?? '',
          status: str(r.status) ?? '',
          candidateCount: num(r.candidateCount),
          approvedCount: num(r.approvedCount),
          rejectedCount: num(r.rejectedCount),
          duplicateCount: num(r.duplicateCount),
          totalTokens: num(r.totalTokens),
          createdAt: str(r.createdAt) ?? '',
        }
      : null,
  );
export const readHits = (v: unknown) =>
  list(v, (r) =>
    str(r.messageId) && str(r.sessionId)
      ? {
          sessionId: r.sessionId as string,
          sessionTitle: str(r.sessionTitle),
          messageId: r.messageId as string,
          role: str(r.role) ?? '',
          content: str(r.content) ?? '',
          createdAt: str(r.createdAt) ?? '',
        }
      : null,
  );

export function readSettings(v: unknown): MemorySettings | null {
  if (!isRec(v) || typeof v.profileId !== 'string') return null;
  return {
    accountId: str(v.accountId) ?? '__local__',
    profileId: v.profileId,
    enabled: v.enabled !== false,
    reviewEnabled: v.reviewEnabled !== false,
    sessionSearchEnabled: v.sessionSearchEnabled !== false,
    skillLearningEnabled: v.skillLearningEnabled !== false,
    notificationLevel: str(v.notificationLevel) ?? 'brief',
    reviewTurnInterval: num(v.reviewTurnInterval) || 10,
    userCapacityChars: num(v.userCapacityChars) || 1375,
    memoryCapacityChars: num(v.memoryCapacityChars) || 2200,
    updatedAt: str(v.updatedAt),
  };
}

// The store writes its times as UTC "YYYY-MM-DD HH:MM:SS": as RFC 3339, so
// the page's one formatter reads them as UTC; any other text is left as it is.
export const storedTime = (text: string) => (/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(text) ? `${text.replace(' ', 'T')}Z` : text);

// The entries whose text holds every word of the search, in any case.
export function searchEntries(entries: MemoryEntry[], query: string): MemoryEntry[] {
  const words = query.toLocaleLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return entries;
  return entries.filter((e) => {
    const text = e.content.toLocaleLowerCase();
    return words.every((w) => text.includes(w));
  });
}

// Characters (code points, as the back end counts them) of active entries per kind.
export function usage(entries: MemoryEntry[]): Record<MemoryKind, number> {
  const used = { user: 0, memory: 0 };
  for (const e of entries) if (e.status === 'active') used[e.kind] += [...e.content].length;
  return used;
}

// The field of the settings form that is out of range, or null.
export function settingsProblem(s: MemorySettings): keyof MemorySettings | null {
  const whole = (n: number, lo: number, hi: number) => Number.isInteger(n) && n >= lo && n <= hi;
  if (!NOTIFICATION_LEVELS.some((l) => l === s.notificationLevel)) return 'notificationLevel';
  if (!whole(s.reviewTurnInterval, 1, 100)) return 'reviewTurnInterval';
  if (!whole(s.userCapacityChars, 1, 100_000)) return 'userCapacityChars';
  if (!whole(s.memoryCapacityChars, 1, 100_000)) return 'memoryCapacityChars';
  return null;
}
