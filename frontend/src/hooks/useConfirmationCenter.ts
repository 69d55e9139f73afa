// The back end's pending confirmation requests, each resolved as approved
// only when the user asks for it. A generated-file request is approved only
// after its files were saved: a cancelled save dialog leaves it pending and
// offered again, and a failed export or save never counts as approved.

import { useCallback, useEffect, useRef, useState } from 'react';
import { approveConfirmation, offeredRequests, type ConfirmationRequest } from '../lib/confirmations';
import { createClientFault } from '../lib/clientFault';
import { formatFaultText } from '../lib/faultPresentation';
import { logClientFault } from '../lib/faultReport';
import { invokeCommand } from '../lib/invokeCommand';

export type { ConfirmationRequest };

export const CONFIRMATIONS_CHANGED_EVENT = 'orvane:confirmations-changed';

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
        if ((await approveConfirmation(request, (cmd, args) => invokeCommand(cmd, args))) === 'approved') await reload();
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
