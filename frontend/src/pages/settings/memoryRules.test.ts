// The memory section's own arithmetic: the page-side search, the characters
// active entries use (code points, as the back end counts them), the settings
// form's limits, and entries read only when whole.
import { describe, expect, it } from 'vitest';
import { readEntries, searchEntries, settingsProblem, storedTime, usage, type MemoryEntry, type MemorySettings } from './memoryRules';

const entry = (content: string, kind: 'user' | 'memory', status: MemoryEntry['status'] = 'active') =>
  readEntries([{ id: content, kind, status, content, confidence: 80, provenance: 'manual', revision: 1, scanStatus: 'clean', updatedAt: 't' }])[0];

const SETTINGS: MemorySettings = {
  accountId: '__local__',
  profileId: 'default',
  enabled: true,
  reviewEnabled: true,
  sessionSearchEnabled: true,
  skillLearningEnabled: true,
  notificationLevel: 'brief',
  reviewTurnInterval: 10,
  userCapacityChars: 1375,
  memoryCapacityChars: 2200,
  updatedAt: null,
};

describe('memory section rules', () => {
  it('counts code points of active entries per kind', () => {
    const entries = [entry('喜欢简洁', 'user'), entry('😀ab', 'user'), entry('C++23', 'memory'), entry('旧的', 'memory', 'deleted')];
    expect(usage(entries)).toEqual({ user: 7, memory: 5 });
  });

  it('finds entries holding every word of the search, in any case', () => {
    const entries = [entry('Uses TypeScript and C++', 'user'), entry('prefers short answers', 'user')];
    expect(searchEntries(entries, '  typescript c++ ').map((e) => e.content)).toEqual(['Uses TypeScript and C++']);
    expect(searchEntries(entries, '')).toHaveLength(2);
    expect(searchEntries(entries, 'typescript short')).toEqual([]);
  });

  it.each([
    [{}, null],
    [{ reviewTurnInterval: 100, userCapacityChars: 1, memoryCapacityChars: 100_000 }, null],
    [{ reviewTurnInterval: 0 }, 'reviewTurnInterval'],
    [{ reviewTurnInterval: 2.5 }, 'reviewTurnInterval'],
    [{ userCapacityChars: 100_001 }, 'userCapacityChars'],
    [{ memoryCapacityChars: Number.NaN }, 'memoryCapacityChars'],
    [{ notificationLevel: 'Brief' }, 'notificationLevel'],
  ])('checks the settings %o', (change, problem) => {
    expect(settingsProblem({ ...SETTINGS, ...change })).toBe(problem);
  });

  it('reads only whole entries', () => {
    expect(readEntries([{ id: 'a', kind: 'note', status: 'active', content: 'x', revision: 1 }, { id: 'b', kind: 'user', status: 'active', content: 'x' }, null, 'text'])).toEqual([]);
    expect(readEntries({ id: 'a' })).toEqual([]);
  });

  it.each([
    ['2026-12-28 08:05:13', '2026-12-28T08:05:13Z'],
    ['2026-12-28T08:05:13.298Z', '2026-12-28T08:05:13.298Z'],
    ['soon', 'soon'],
  ])('reads the store time %s as %s', (stored, shown) => expect(storedTime(stored)).toBe(shown));
});
