// The local memory section's data: the profiles, the entries and candidates
// of the active profile, its settings, and the actions on them. Every change
// is made at the revision the page shows, and the list is read again after
// each, so the screen never shows a state the store does not hold. A failed
// action leaves its fault for the section to show. The memory commands' fault
// carries no text, so a refused edit or delete is told apart here: where the
// entry read again has moved on from the revision the change was made at
// (or is gone), the refusal was a conflict, kept with the user's change so it
// can be applied to the newer text. A refused Hermes import is told apart by
// what the chosen folder holds.

import { useCallback, useEffect, useState } from 'react';
import { invokeCommand } from '../../lib/invokeCommand';
import { browsePath, openDialog, saveDialog } from '../../shell';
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

// A change the store refused because the entry moved on meanwhile: the entry
// as it is now (null when it was purged) and what the user asked for.
export interface EntryConflict {
  entryId: string;
  newer: MemoryEntry | null;
  change: { kind: 'update'; change: EntryChange } | { kind: 'delete'; permanent: boolean };
}

export const HERMES_FILES = ['MEMORY.md', 'USER.md'] as const;

// A refused Hermes import: the files the folder lacks (none: the folder has
// both, so the lines themselves were refused).
export interface ImportRefusal {
  missing: string[];
}

export function useMemorySection() {
  const [profiles, setProfiles] = useState<MemoryProfile[]>([]);
  const [entries, setEntries] = useState<MemoryEntry[] | null>(null);
  const [candidates, setCandidates] = useState<MemoryEntry[]>([]);
  const [settings, setSettings] = useState<MemorySettings | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [fault, setFault] = useState<{ where: string; fault: unknown } | null>(null);
  const [conflict, setConflict] = useState<EntryConflict | null>(null);
  const [importRefusal, setImportRefusal] = useState<ImportRefusal | null>(null);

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
      setConflict(null);
      setImportRefusal(null);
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

  // Runs a change of one entry; a refusal whose entry, read again, is no
  // longer at the revision the change was made at is a conflict, else a fault.
  const changeEntry = (entry: MemoryEntry, asked: EntryConflict['change'], work: () => Promise<unknown>) =>
    act(`entry:${entry.id}`, async () => {
      try {
        return await work();
      } catch (rejection) {
        const now = await invokeCommand('memory_v2_list_entries').then(readEntries, () => null);
        const newer = now?.find((e) => e.id === entry.id) ?? null;
        if (now === null || newer?.revision === entry.revision) throw rejection;
        setConflict({ entryId: entry.id, newer, change: asked });
        return undefined;
      }
    });

  const updateEntry = (entry: MemoryEntry, change: EntryChange) =>
    changeEntry(entry, { kind: 'update', change }, () =>
      invokeCommand('memory_v2_update_entry', { input: { id: entry.id, ...change, expectedRevision: entry.revision } }),
    );

  const deleteEntry = (entry: MemoryEntry, permanent: boolean) =>
    changeEntry(entry, { kind: 'delete', permanent }, () =>
      invokeCommand('memory_v2_delete_entry', { id: entry.id, permanent, expectedRevision: entry.revision }),
    );

  // The user's change again, at the newer revision the conflict showed.
  const applyToNewer = (c: EntryConflict) => {
    if (!c.newer) return Promise.resolve(undefined);
    return c.change.kind === 'update' ? updateEntry(c.newer, c.change.change) : deleteEntry(c.newer, c.change.permanent);
  };

  const dismissConflict = () => setConflict(null);

  // The files of the two the folder lacks; none when the shell cannot tell.
  const hermesMissing = async (folder: string): Promise<string[]> => {
    const kinds = await Promise.all(
      HERMES_FILES.map((name) => browsePath(`${folder.replace(/\/+$/, '')}/${name}`, false).then((a) => a.kind, () => 'file')),
    );
    return HERMES_FILES.filter((_, i) => kinds[i] !== 'file');
  };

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
      if (kind === 'import') {
        try {
          return { kind, count: readEntries(await invokeCommand('memory_v2_import_hermes', { path })).length };
        } catch {
          setImportRefusal({ missing: await hermesMissing(path) });
          return undefined;
        }
      }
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
    conflict,
    importRefusal,
    reload,
    updateEntry,
    deleteEntry,
    applyToNewer,
    dismissConflict,
    review,
    saveSettings,
    createProfile,
    switchProfile,
    transfer,
  };
}

export type MemorySection = ReturnType<typeof useMemorySection>;
