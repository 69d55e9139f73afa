// Any rejected value becomes a ClientFault here, and only that record is ever
// logged, shown or reported. A back-end fault record passes as it is, an MCP
// failure record keeps its code and incident id, anything else becomes a new
// generic internal fault. Normalising twice keeps the incident id.

import {
  GENERIC_FAULT_CODE,
  isFaultCode,
  isIncidentId,
  isPlainRecord,
  isRetryAfterSeconds,
  parseClientFault,
  ShellFault,
  uuidV4,
  type ClientFault,
} from '../shell';
import { isDesktopErrorCode } from './faultCatalog';

export type { ClientFault };
export { isDesktopErrorCode };

const MCP_KEYS = new Set(['code', 'stage', 'kind', 'incidentId', 'retryable', 'safeParams']);

export function isClientFault(value: unknown): value is ClientFault {
  return parseClientFault(value) !== null;
}

export function isClientFaultCode(value: unknown): value is string {
  return isFaultCode(value);
}

export function parseMcpFailure(value: unknown): ClientFault | null {
  try {
    if (!isPlainRecord(value)) return null;
    if (!Reflect.ownKeys(value).every((key) => typeof key === 'string' && MCP_KEYS.has(key))) return null;
    const { code, stage, kind, incidentId, retryable, safeParams } = value;
    if (!isDesktopErrorCode(code) || !code.startsWith('OVX-MCP-')) return null;
    if (typeof stage !== 'string' || typeof kind !== 'string' || typeof retryable !== 'boolean') return null;
    if (!isIncidentId(incidentId)) return null;
    if (!isPlainRecord(safeParams) || !Object.values(safeParams).every((v) => typeof v === 'string')) return null;
    return { schemaVersion: 1, code, incidentId };
  } catch {
    return null;
  }
}

export function createClientFault(
  code: string,
  options: { incidentId?: unknown; retryAfterSeconds?: unknown } = {},
): ClientFault {
  const fault: ClientFault = {
    schemaVersion: 1,
    code: isFaultCode(code) ? code : GENERIC_FAULT_CODE,
    incidentId: isIncidentId(options.incidentId) ? options.incidentId : uuidV4(),
  };
  if (isRetryAfterSeconds(options.retryAfterSeconds)) fault.retryAfterSeconds = options.retryAfterSeconds;
  return fault;
}

export function normalizeClientFault(value: unknown): ClientFault {
  // The shell adapter has already checked what the back end sent; what it
  // could not read as a fault it keeps as the cause, and an MCP failure
  // record there keeps its own code and incident id.
  if (value instanceof ShellFault)
    return parseMcpFailure(value.cause) ?? parseClientFault(value.fault) ?? createClientFault(GENERIC_FAULT_CODE);
  return parseClientFault(value) ?? parseMcpFailure(value) ?? createClientFault(GENERIC_FAULT_CODE);
}

// The 12-character reference shown beside a fault.
export function formatShortIncidentId(incidentId: string): string {
  return incidentId.replaceAll('-', '').slice(0, 12).toUpperCase();
}
