// The social platforms page's one model of the IM runtime: the runtime status,
// the accounts, the storage consent and the migration receipts (reloaded
// together), and the connection status of each platform. Every operation but
// `reload` lets its failure reach the caller; a failed status query is kept
// as a "failed" record with the code "im_runtime_status_unavailable".

import { useCallback, useEffect, useState } from 'react';
import { invokeCommand } from '../lib/invokeCommand';

export type ImPlatform = 'wechat' | 'lark';
export type ImConnectionPhase =
  | 'disconnected'
  | 'waiting_for_qr'
  | 'authorizing'
  | 'connecting'
  | 'needs_authorization'
  | 'connected'
  | 'needs_reconnect'
  | 'failed';

export interface ImConnectionStatus {
  platform: ImPlatform;
  phase: ImConnectionPhase;
  qrImageDataUrl: string | null;
  errorCode: string | null;
  updatedAt: string;
}

export interface ImProcessStatus {
  id: string;
  platform: string;
  modelAlias: string;
}

export interface ImRuntimeStatus {
  installStatus: string;
  processStatus: string;
  localOnly: boolean;
  upstreamCommit: string;
  runtimeVersion: string;
  baseUrl: string | null;
  lastErrorCode: string | null;
  activeProcesses: ImProcessStatus[];
}

export interface ImAccountSummary {
  id: string;
  platform: string;
  provider: string;
  displayNameMasked: string | null;
  status: string;
  configured: boolean;
  lastErrorCode: string | null;
  lastConnectedAt: string | null;
  config: unknown;
}

export interface ImStorageConsent {
  rawMessageStorageEnabled: boolean;
  retentionDays: number | null;
}

export interface ImMigrationReceipt {
  id: string;
  source: string;
  accountCount: number;
  threadCount: number;
  messageEventCount: number;
  outboxCount: number;
  requiresRebind: boolean;
  createdAt: string;
}

export type ImRuntimeDiagnostics = Record<string, unknown>;

export const PENDING_PHASES: readonly ImConnectionPhase[] = ['waiting_for_qr', 'authorizing', 'connecting'];

export function useImRuntime() {
  const [status, setStatus] = useState<ImRuntimeStatus | null>(null);
  const [accounts, setAccounts] = useState<ImAccountSummary[]>([]);
  const [storageConsent, setStorageConsent] = useState<ImStorageConsent | null>(null);
  const [migrationReceipts, setMigrationReceipts] = useState<ImMigrationReceipt[]>([]);
  const [diagnostics, setDiagnostics] = useState<ImRuntimeDiagnostics | null>(null);
  const [connections, setConnections] = useState<Partial<Record<ImPlatform, ImConnectionStatus>>>({});
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<unknown>(null);

  const putConnection = useCallback((value: ImConnectionStatus) => {
    setConnections((current) => ({ ...current, [value.platform]: value }));
  }, []);

  const reload = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const [nextStatus, nextAccounts, nextConsent, nextReceipts] = await Promise.all([
        invokeCommand<ImRuntimeStatus>('im_runtime_status'),
        invokeCommand<ImAccountSummary[]>('im_runtime_list_accounts'),
        invokeCommand<ImStorageConsent>('im_runtime_get_storage_consent'),
        invokeCommand<ImMigrationReceipt[]>('im_runtime_migration_receipts'),
      ]);
      setStatus(nextStatus);
      setAccounts(nextAccounts);
      setStorageConsent(nextConsent);
      setMigrationReceipts(nextReceipts);
    } catch (failure) {
      setError(failure);
    } finally {
      setLoading(false);
    }
  }, []);

  const connectionStatus = useCallback(
    async (platform: ImPlatform) => {
      try {
        const value = await invokeCommand<ImConnectionStatus>('im_runtime_connection_status', { platform });
        putConnection(value);
        setError(null);
        return value;
      } catch (failure) {
        putConnection({
          platform,
          phase: 'failed',
          qrImageDataUrl: null,
          errorCode: 'im_runtime_status_unavailable',
          updatedAt: new Date().toISOString(),
        });
        setError(failure);
        throw failure;
      }
    },
    [putConnection],
  );

  const install = useCallback(async () => setStatus(await invokeCommand<ImRuntimeStatus>('im_runtime_install')), []);
  const start = useCallback(async () => setStatus(await invokeCommand<ImRuntimeStatus>('im_runtime_start')), []);
  const stop = useCallback(async () => setStatus(await invokeCommand<ImRuntimeStatus>('im_runtime_stop')), []);

  const connect = useCallback(
    async (platform: ImPlatform) => putConnection(await invokeCommand<ImConnectionStatus>('im_runtime_connect', { request: { platform } })),
    [putConnection],
  );
  const beginAuthorization = useCallback(
    async (platform: ImPlatform) => {
      putConnection(await invokeCommand<ImConnectionStatus>('im_runtime_begin_authorization', { platform }));
      await reload();
    },
    [putConnection, reload],
  );
  const setAllowFrom = useCallback(
    async (platform: ImPlatform, userId: string) => {
      putConnection(await invokeCommand<ImConnectionStatus>('im_runtime_set_allow_from', { request: { platform, userId } }));
      await reload();
    },
    [putConnection, reload],
  );
  const disconnect = useCallback(
    async (platform: ImPlatform) => {
      putConnection(await invokeCommand<ImConnectionStatus>('im_runtime_disconnect', { platform }));
      await reload();
    },
    [putConnection, reload],
  );
  const resumeConnectedAccounts = useCallback(async () => {
    await invokeCommand('im_runtime_resume_connected_accounts');
    await reload();
  }, [reload]);
  const saveStorageConsent = useCallback(async (consent: ImStorageConsent) => {
    await invokeCommand('im_runtime_set_storage_consent', { consent });
    setStorageConsent(consent);
  }, []);
  const refreshDiagnostics = useCallback(
    async () => setDiagnostics(await invokeCommand<ImRuntimeDiagnostics>('im_runtime_diagnostics')),
    [],
  );

  useEffect(() => {
    void reload();
  }, [reload]);

  return {
    status,
    accounts,
    storageConsent,
    migrationReceipts,
    diagnostics,
    connections,
    loading,
    error,
    reload,
    install,
    start,
    stop,
    connectionStatus,
    connect,
    beginAuthorization,
    setAllowFrom,
    disconnect,
    resumeConnectedAccounts,
    saveStorageConsent,
    refreshDiagnostics,
  };
}
