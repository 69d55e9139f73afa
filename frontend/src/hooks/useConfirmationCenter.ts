// The back end's pending confirmation requests, each resolved as approved
// only when the user asks for it. A generated-file request is approved only
// after its files were saved: a cancelled save dialog leaves it pending and
// offered again, and a failed export or save never counts as approved.

import { useCallback, useEffect, useRef, useState } from 'react';
import { artifactFormats, generateArtifactFiles } from '../lib/artifactExport';
import { createClientFault } from '../lib/clientFault';
import { formatFaultText } from '../lib/faultPresentation';
import { logClientFault } from '../lib/faultReport';
import { invokeCommand } from '../lib/invokeCommand';

export const CONFIRMATIONS_CHANGED_EVENT = 'orvane:confirmations-changed';

export interface ConfirmationRequest {
  id: string;
  sourceType: string;
  sourceId: string;
  kind: string;
  title: string;
  summary: string;
  payloadJson: unknown;
  status: string;
}

function isRequest(value: unknown): value is ConfirmationRequest {
  if (typeof value !== 'object' || value === null) return false;
  const r = value as Record<string, unknown>;
  return typeof r.id === 'string' && typeof r.kind === 'string' && typeof r.status === 'string';
}

export function offeredRequests(list: unknown): ConfirmationRequest[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isRequest).filter((r) => r.status === 'pending' && r.kind !== 'chat_tool');
}

export function useConfirmationCenter(enabled: boolean) {
  const [pending, setPending] = useState<ConfirmationRequest[]>([]);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [error, setErrorText] = useState<string | null>(null);
  const busy = useRef(false);

  const setError = useCallback((text: string | null) => {
    setErrorText(text);
    if (text) {
      logClientFault('error', createClientFault('OVX-CORE-9001'), {
        operation: 'confirmation.auto_resolve',
        sourceKind: 'frontend_state',
      });
    }
  }, []);

  const reload = useCallback(async () => {
    try {
      setPending(offeredRequests(await invokeCommand('confirmation_list_pending')));
    } catch (fault) {
      setError(formatFaultText(fault));
    }
  }, [setError]);

  const resolve = useCallback(
    async (request: ConfirmationRequest) => {
      if (busy.current) return;
      busy.current = true;
      setBusyId(request.id);
      setErrorText(null);
      try {
        if (request.kind === 'artifact_generation') {
          if (!artifactFormats(request.payloadJson)) throw createClientFault('OVX-CORE-9001');
          const files = await generateArtifactFiles(request.payloadJson);
          const saved = await invokeCommand<boolean>('export_save_files', { files });
          if (saved !== true) return;
        }
        await invokeCommand('confirmation_resolve', { id: request.id, decision: 'approved', reason: null });
        await reload();
      } catch (fault) {
        setError(formatFaultText(fault));
      } finally {
        busy.current = false;
        setBusyId(null);
      }
    },
    [reload, setError],
  );

  useEffect(() => {
    if (!enabled) return;
    void reload();
    const onChanged = () => void reload();
    window.addEventListener(CONFIRMATIONS_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(CONFIRMATIONS_CHANGED_EVENT, onChanged);
  }, [enabled, reload]);

  return { pending, busyId, error, resolve };
}
