import { describe, expect, it } from 'vitest';
import { approveConfirmation, offeredRequests, type ConfirmationRequest } from './confirmations';

const request = (kind: string, payloadJson: unknown = {}): ConfirmationRequest => ({
  id: 'c1', sourceType: 'workflow', sourceId: 'w1', kind, title: 'Export', summary: 'Two files', payloadJson, status: 'pending',
});

function recorder(saveAnswer: unknown = true, failOn?: string) {
  const calls: string[] = [];
  const call = async (command: string) => {
    calls.push(command);
    if (command === failOn) throw { schemaVersion: 1, code: 'OVX-FILE-4004', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' };
    return command === 'export_save_files' ? saveAnswer : null;
  };
  return { calls, call };
}

const files = async () => [{ filename: 'a.pdf', bytesBase64: 'AA==' }];
const broken = async () => {
  throw new Error('writer failed');
};

describe('approving a confirmation', () => {
  const cases = [
    { name: 'a plain request', req: request('workflow_review'), gen: files, save: true, result: 'approved', calls: ['confirmation_resolve'] },
    { name: 'saved files', req: request('artifact_generation', { content: 'x', formats: ['pdf'] }), gen: files, save: true, result: 'approved', calls: ['export_save_files', 'confirmation_resolve'] },
    { name: 'a cancelled save dialog', req: request('artifact_generation', { content: 'x', formats: ['pdf'] }), gen: files, save: false, result: 'cancelled', calls: ['export_save_files'] },
    { name: 'a failed export', req: request('artifact_generation', { content: 'x', formats: ['docx'] }), gen: broken, save: true, result: 'throws', calls: [] },
    { name: 'an unknown format', req: request('artifact_generation', { content: 'x', formats: ['exe'] }), gen: files, save: true, result: 'throws', calls: [] },
    { name: 'no formats', req: request('artifact_generation', { content: 'x', formats: [] }), gen: files, save: true, result: 'throws', calls: [] },
  ];
  for (const c of cases) {
    it(`${c.name} → ${c.result}`, async () => {
      const { calls, call } = recorder(c.save);
      const outcome = approveConfirmation(c.req, call, c.gen);
      if (c.result === 'throws') await expect(outcome).rejects.toBeDefined();
      else await expect(outcome).resolves.toBe(c.result);
      expect(calls).toEqual(c.calls);
    });
  }

  it('never approves when saving fails', async () => {
    const { calls, call } = recorder(true, 'export_save_files');
    await expect(approveConfirmation(request('artifact_generation', { formats: ['pdf'] }), call, files)).rejects.toMatchObject({
      code: 'OVX-FILE-4004',
    });
    expect(calls).not.toContain('confirmation_resolve');
  });

  it('offers only pending requests other than tool approvals', () => {
    const list = [request('a'), { ...request('b'), status: 'approved' }, request('chat_tool'), 'junk', { id: 1 }];
    expect(offeredRequests(list).map((r) => r.kind)).toEqual(['a']);
    expect(offeredRequests({ not: 'a list' })).toEqual([]);
  });
});
