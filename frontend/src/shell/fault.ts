// What a failed command looks like to the page. The back end rejects with a
// fault record; anything else (the shell's own rejection texts, a dropped
// connection, a malformed answer) is reported to callers as the generic fault.
// The check is strict: a plain record with exactly the four public fields,
// each read once, so no message, path or stack can ride along into a screen.

export interface ClientFault {
  schemaVersion: 1;
  code: string;
  incidentId: string;
  retryAfterSeconds?: number;
}

export const GENERIC_FAULT_CODE = 'OVX-CORE-9001';

const FAULT_KEYS = new Set(['schemaVersion', 'code', 'incidentId', 'retryAfterSeconds']);
const CODE_PATTERN = /^OVX-[A-Z][A-Z0-9]*-[0-9]{4}$/;
const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const MAX_RETRY_AFTER_SECONDS = 86_400;

export function isFaultCode(value: unknown): value is string {
  return typeof value === 'string' && CODE_PATTERN.test(value);
}

export function isIncidentId(value: unknown): value is string {
  return typeof value === 'string' && UUID_PATTERN.test(value);
}

export function isRetryAfterSeconds(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= MAX_RETRY_AFTER_SECONDS;
}

// A plain object: not an array, not a class instance or exception.
export function isPlainRecord(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function parseClientFault(value: unknown): ClientFault | null {
  try {
    if (!isPlainRecord(value)) return null;
    if (!Reflect.ownKeys(value).every((key) => typeof key === 'string' && FAULT_KEYS.has(key))) return null;
    const schemaVersion = value.schemaVersion;
    const code = value.code;
    const incidentId = value.incidentId;
    const hasRetry = Object.prototype.hasOwnProperty.call(value, 'retryAfterSeconds');
    const retryAfterSeconds = hasRetry ? value.retryAfterSeconds : undefined;
    if (schemaVersion !== 1 || !isFaultCode(code) || !isIncidentId(incidentId)) return null;
    if (hasRetry && !isRetryAfterSeconds(retryAfterSeconds)) return null;
    const fault: ClientFault = { schemaVersion: 1, code, incidentId };
    if (hasRetry) fault.retryAfterSeconds = retryAfterSeconds as number;
    return fault;
  } catch {
    return null;
  }
}

export function isClientFault(value: unknown): value is ClientFault {
  return parseClientFault(value) !== null;
}

// A random v4 UUID; crypto.randomUUID is missing outside secure contexts,
// which a custom-scheme page may not be.
export function uuidV4(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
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
  const fault = parseClientFault(value);
  if (fault) return new ShellFault(fault);
  return new ShellFault({ schemaVersion: 1, code: GENERIC_FAULT_CODE, incidentId: uuidV4() }, value);
}
