// What a failed command looks like to the page. The back end rejects with a
// fault record; anything else (the shell's own rejection texts, a dropped
// connection, a malformed answer) is reported to callers as the generic fault.

export interface ClientFault {
  schemaVersion: 1;
  code: string;
  incidentId: string;
  retryAfterSeconds?: number;
}

export const GENERIC_FAULT_CODE = 'OVX-CORE-9001';

const FAULT_KEYS = new Set(['schemaVersion', 'code', 'incidentId', 'retryAfterSeconds']);
const CODE_PATTERN = /^OVX-[A-Z]+-[0-9]{4}$/;
const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const MAX_RETRY_AFTER_SECONDS = 86_400;

export function isClientFault(value: unknown): value is ClientFault {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  if (!Object.keys(record).every((key) => FAULT_KEYS.has(key))) return false;
  if (record.schemaVersion !== 1) return false;
  if (typeof record.code !== 'string' || !CODE_PATTERN.test(record.code)) return false;
  if (typeof record.incidentId !== 'string' || !UUID_PATTERN.test(record.incidentId)) return false;
  const retry = record.retryAfterSeconds;
  if (retry === undefined) return true;
  return typeof retry === 'number' && Number.isInteger(retry) && retry >= 0 && retry <= MAX_RETRY_AFTER_SECONDS;
}

// A random v4 UUID; crypto.randomUUID is missing outside secure contexts,
// which a custom-scheme page may not be.
function uuidV4(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export class ShellFault extends Error {
  readonly fault: ClientFault;

  constructor(fault: ClientFault, cause?: unknown) {
    super(fault.code, cause === undefined ? undefined : { cause });
    this.name = 'ShellFault';
    this.fault = fault;
  }

  get code(): string {
    return this.fault.code;
  }
}

// The error a caller of invoke sees for a rejected call.
export function faultFromRejection(value: unknown): ShellFault {
  if (isClientFault(value)) return new ShellFault(value);
  return new ShellFault({ schemaVersion: 1, code: GENERIC_FAULT_CODE, incidentId: uuidV4() }, value);
}
