// The local memory section's data: the profiles, the entries and candidates
// of the active profile, its settings, and the actions on them. Every change
// is made at the revision the page shows, and the list is read again after
// each, so the screen never shows a state the store does not hold. A failed
// action leaves its fault for the section to show.

import { useCallback, useEffect, useState } from 'react';
import { invokeCommand } from '../../lib/invokeCommand';
import { openDialog, saveDialog } from '../../shell';
import {
  readEntries,
  readProfiles,
  readSettings,
  type MemoryEntry,
  type MemoryProfile,
  type MemorySettings,
  type MemoryStatus,
} from './memoryRules';

export interface EntryChange {
  content?: string;
  status?: MemoryStatus;
  confidence?: number;
}

export type TransferDone =
  | { kind: 'backup'; path: string }
  | { kind: 'restore'; count: number }
  | { kind: 'export'; path: string; count: number }
  | { kind: 'import'; count: number };

export function useMemorySection() {
  const [profiles, setProfiles] = useState<MemoryProfile[]>([]);
  const [entries, setEntries] = useState<MemoryEntry[] | null>(null);
  const [candidates, setCandidates] = useState<MemoryEntry[]>([]);
  const [settings, setSettings] = useState<MemorySettings | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [fault, setFault] = useState<{ where: string; fault: unknown } | null>(null);

  const reload = useCallback(async () => {
    try {
      const [p, e, c, s] = await Promise.all([
        invokeCommand('memory_v2_list_profiles'),
        invokeCommand('memory_v2_list_entries'),
        invokeCommand('memory_v2_list_candidates'),
        invokeCommand('memory_v2_get_settings'),
      ]);
      setProfiles(readProfiles(p));
      setEntries(readEntries(e));
      setCandidates(readEntries(c));
      setSettings(readSettings(s));
    } catch (rejection) {
      setEntries((current) => current ?? []);
      setFault({ where: 'load', fault: rejection });
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Runs one action at a time; the lists are read again whatever its outcome.
  const act = useCallback(
    async <T>(where: string, work: () => Promise<T>): Promise<T | undefined> => {
      setBusy(where);
      setFault(null);
      try {
        return await work();
      } catch (rejection) {
        setFault({ where, fault: rejection });
        return undefined;
      } finally {
        await reload();
        setBusy(null);
      }
    },
    [reload],
  );

  const updateEntry = (entry: MemoryEntry, change: EntryChange) =>
    act(`entry:${entry.id}`, () =>
      invokeCommand('memory_v2_update_entry', { input: { id: entry.id, ...change, expectedRevision: entry.revision } }),
    );

  const deleteEntry = (entry: MemoryEntry, permanent: boolean) =>
    act(`entry:${entry.id}`, () =>
      invokeCommand('memory_v2_delete_entry', { id: entry.id, permanent, expectedRevision: entry.revision }),
    );

  const review = (ids: string[], approve: boolean, reason?: string) =>
    act('candidates', () =>
      approve
        ? invokeCommand('memory_v2_approve_candidates', { ids })
        : invokeCommand('memory_v2_reject_candidates', { ids, reason: reason?.trim() || null }),
    );

  const saveSettings = (next: MemorySettings) => act('settings', () => invokeCommand('memory_v2_update_settings', { settings: next }));

  const createProfile = (name: string) =>
    act('profiles', async () => {
      const created = await invokeCommand<{ id?: unknown }>('memory_v2_create_profile', { name });
      if (typeof created?.id === 'string') await invokeCommand('memory_v2_switch_profile', { profileId: created.id });
    });

  const switchProfile = (profileId: string) => act('profiles', () => invokeCommand('memory_v2_switch_profile', { profileId }));

  // Backup, restore, Hermes export and import, each through the chooser first;
  // undefined when the user cancelled or the command failed.
  const transfer = (kind: TransferDone['kind'], texts: { title: string; defaultName?: string }) =>
    act<TransferDone | undefined>('transfer', async () => {
      if (kind === 'backup') {
        const path = await saveDialog({ title: texts.title, defaultName: texts.defaultName, filters: [{ name: 'JSON', extensions: ['json'] }] });
        if (!path) return undefined;
        await invokeCommand('memory_v2_create_backup', { path });
        return { kind, path };
      }
      const [path] = await openDialog({ title: texts.title, directory: kind !== 'restore' });
      if (!path) return undefined;
      if (kind === 'restore') return { kind, count: Number(await invokeCommand('memory_v2_restore_backup', { path })) || 0 };
      if (kind === 'import') return { kind, count: readEntries(await invokeCommand('memory_v2_import_hermes', { path })).length };
      const bundle = await invokeCommand<{ userMd?: unknown; memoryMd?: unknown }>('memory_v2_export_hermes', { path });
      const lines = (md: unknown) => (typeof md === 'string' ? md.split('\n').filter((l) => l.startsWith('- ')).length : 0);
      return { kind, path, count: lines(bundle?.userMd) + lines(bundle?.memoryMd) };
    });

  return {
    profiles,
    entries,
    candidates,
    settings,
    busy,
    fault,
    reload,
    updateEntry,
    deleteEntry,
    review,
    saveSettings,
    createProfile,
    switchProfile,
    transfer,
  };
}

export type MemorySection = ReturnType<typeof useMemorySection>;
