import { describe, expect, it } from 'vitest';
import { ShellFault } from '../shell';
import { createClientFault, formatShortIncidentId, isClientFault, normalizeClientFault, parseMcpFailure } from './clientFault';
import { DESKTOP_ERROR_CODES } from './faultCatalog';

const ID = '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f';
const FAULT = { schemaVersion: 1, code: 'OVX-FILE-4002', incidentId: ID };
const MCP = { code: 'OVX-MCP-6002', stage: 'spawn', kind: 'process', incidentId: ID, retryable: true, safeParams: { server: 'fs' } };

class Thrower {
  get code() {
    throw new Error('boom');
  }
}

describe('normalizeClientFault', () => {
  const cases: Array<{ name: string; value: unknown; keeps?: Record<string, unknown> }> = [
    { name: 'a back-end fault', value: FAULT, keeps: FAULT },
    { name: 'an upper-case incident id', value: { ...FAULT, incidentId: ID.toUpperCase() }, keeps: { incidentId: ID.toUpperCase() } },
    { name: 'retry delay of a day', value: { ...FAULT, retryAfterSeconds: 86_400 }, keeps: { retryAfterSeconds: 86_400 } },
    { name: 'retry delay 0', value: { ...FAULT, retryAfterSeconds: 0 }, keeps: { retryAfterSeconds: 0 } },
    { name: 'an unknown well-formed code', value: { ...FAULT, code: 'OVX-X9-1234' }, keeps: { code: 'OVX-X9-1234' } },
    { name: 'an MCP failure record', value: MCP, keeps: { code: 'OVX-MCP-6002', incidentId: ID } },
    { name: 'a plain text', value: 'unknown command get_app' },
    { name: 'an exception', value: new Error('disk /home/u/x failed') },
    { name: 'an extra message key', value: { ...FAULT, message: 'secret path' } },
    { name: 'schema version as text', value: { ...FAULT, schemaVersion: '1' } },
    { name: 'lower-case area', value: { ...FAULT, code: 'OVX-file-4002' } },
    { name: 'three digits', value: { ...FAULT, code: 'OVX-FILE-402' } },
    { name: 'version digit 0', value: { ...FAULT, incidentId: '0b6f3c2e-7d1a-0c55-9a1e-2f3b4c5d6e7f' } },
    { name: 'version digit 9', value: { ...FAULT, incidentId: '0b6f3c2e-7d1a-9c55-9a1e-2f3b4c5d6e7f' } },
    { name: 'variant digit c', value: { ...FAULT, incidentId: '0b6f3c2e-7d1a-4c55-ca1e-2f3b4c5d6e7f' } },
    { name: 'retry delay 86401', value: { ...FAULT, retryAfterSeconds: 86_401 } },
    { name: 'retry delay 1.5', value: { ...FAULT, retryAfterSeconds: 1.5 } },
    { name: 'retry delay -1', value: { ...FAULT, retryAfterSeconds: -1 } },
    { name: 'retry delay null', value: { ...FAULT, retryAfterSeconds: null } },
    { name: 'a class instance', value: Object.assign(Object.create({ x: 1 }), FAULT) },
    { name: 'a getter that throws', value: new Thrower() },
    { name: 'an array', value: [FAULT] },
    { name: 'MCP record with a number parameter', value: { ...MCP, safeParams: { port: 8080 } } },
    { name: 'MCP record with a non-MCP code', value: { ...MCP, code: 'OVX-NET-2001' } },
    { name: 'null', value: null },
    { name: 'undefined', value: undefined },
  ];
  for (const c of cases) {
    it(`${c.name} → ${c.keeps ? 'kept' : 'new internal fault'}`, () => {
      const fault = normalizeClientFault(c.value);
      expect(isClientFault(fault)).toBe(true);
      expect(Object.keys(fault).every((k) => ['schemaVersion', 'code', 'incidentId', 'retryAfterSeconds'].includes(k))).toBe(true);
      if (c.keeps) expect(fault).toMatchObject(c.keeps);
      else {
        expect(fault.code).toBe('OVX-CORE-9001');
        expect(fault.incidentId).not.toBe(ID);
      }
    });
  }

  it('keeps the incident when normalised twice and unwraps the shell error', () => {
    const once = normalizeClientFault('text');
    expect(normalizeClientFault(once)).toEqual(once);
    expect(normalizeClientFault(new ShellFault({ ...FAULT, schemaVersion: 1, retryAfterSeconds: 30 }))).toEqual({
      ...FAULT,
      retryAfterSeconds: 30,
    });
  });

  it('reads each field once, so a value that changes between reads cannot slip through', () => {
    let reads = 0;
    const shifty = {
      schemaVersion: 1,
      incidentId: ID,
      get code() {
        reads += 1;
        return reads === 1 ? 'OVX-FILE-4002' : 'not a code';
      },
    };
    expect(normalizeClientFault(shifty).code).toBe('OVX-FILE-4002');
    expect(reads).toBe(1);
  });
});

describe('fault helpers', () => {
  it('knows 33 codes', () => expect(DESKTOP_ERROR_CODES).toHaveLength(33));
  it('drops MCP details', () => expect(parseMcpFailure(MCP)).toEqual({ schemaVersion: 1, code: 'OVX-MCP-6002', incidentId: ID }));
  it('creates faults with only valid options', () => {
    expect(createClientFault('bad', { incidentId: 'x', retryAfterSeconds: 1.5 })).toEqual({
      schemaVersion: 1,
      code: 'OVX-CORE-9001',
      incidentId: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/),
    });
    expect(createClientFault('OVX-NET-2001', { incidentId: ID, retryAfterSeconds: 5 })).toEqual({
      schemaVersion: 1,
      code: 'OVX-NET-2001',
      incidentId: ID,
      retryAfterSeconds: 5,
    });
  });
  it('shortens the incident id to 12 upper-case characters', () => expect(formatShortIncidentId(ID)).toBe('0B6F3C2E7D1A'));
});
