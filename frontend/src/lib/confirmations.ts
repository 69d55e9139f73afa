// Approving one confirmation request. A generated-file request counts as
// approved only once its files are saved: a cancelled save dialog leaves it
// pending, and a failed export or save fails without approving anything.

import { artifactFormats, generateArtifactFiles } from './artifactExport';
import { createClientFault } from './clientFault';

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

export type Call = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function isRequest(value: unknown): value is ConfirmationRequest {
  if (typeof value !== 'object' || value === null) return false;
  const r = value as Record<string, unknown>;
  return typeof r.id === 'string' && typeof r.kind === 'string' && typeof r.status === 'string';
}

// The requests the user is offered: pending ones, tool approvals excepted (the chat asks for those).
export function offeredRequests(list: unknown): ConfirmationRequest[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isRequest).filter((r) => r.status === 'pending' && r.kind !== 'chat_tool');
}

export async function approveConfirmation(
  request: ConfirmationRequest,
  call: Call,
  generate: (payload: unknown) => Promise<unknown[]> = generateArtifactFiles,
): Promise<'approved' | 'cancelled'> {
  if (request.kind === 'artifact_generation') {
    if (!artifactFormats(request.payloadJson)) throw createClientFault('OVX-CORE-9001');
    const files = await generate(request.payloadJson);
    if ((await call('export_save_files', { files })) !== true) return 'cancelled';
  }
  await call('confirmation_resolve', { id: request.id, decision: 'approved', reason: null });
  return 'approved';
}
