import { describe, expect, it } from 'vitest';
import { createHash } from 'node:crypto';
import { canonicalJson, checkProblems, contentHash, DraftProblem, failureOutput, manifestOf, newDraft } from './nodeRules';

describe('what the page refuses before sending', () => {
  it.each([
    ['a blank name', { name: ' ' }, 'name'],
    ['a blank description', { description: '' }, 'description'],
    ['a schema that is not JSON', { inputsSchema: '{' }, 'inputsSchema'],
    ['a schema that is an array', { outputsSchema: '[]' }, 'outputsSchema'],
  ])('%s', (_, patch, field) => {
    const draft = { ...newDraft('dsl', 'n', 'd'), ...patch };
    expect(() => manifestOf(draft)).toThrow(new DraftProblem(field as DraftProblem['field']));
  });
});

describe('the problems of a validation answer', () => {
  it('keeps lines and subjects, and reads what it does not know as the general problem', () => {
    expect(checkProblems({ ok: true, kind: 'dsl' })).toEqual([]);
    expect(
      checkProblems({
        ok: false,
        kind: 'script',
        problems: [
          { code: 'denied_identifier', line: 3, subject: 'require' },
          { code: 'something_new', line: 0, subject: 5 } as never,
        ],
      }),
    ).toEqual([
      { code: 'denied_identifier', line: 3, subject: 'require' },
      { code: 'manifest', line: null, subject: '' },
    ]);
    expect(checkProblems({ ok: false, kind: 'dsl' })).toEqual([{ code: 'manifest', line: null, subject: '' }]);
  });
});

describe('the failure output a run leaves for review', () => {
  it.each([
    ['a failure', '{"error":"超时","kind":"execution_failed"}', { error: '超时', kind: 'execution_failed' }],
    ['an ordinary output', '{"route":"manager"}', null],
    ['text that is not JSON', 'x', null],
  ])('%s', (_, output_data, expected) => {
    expect(failureOutput({ id: 'r', output_data })).toEqual(expected);
  });
});

describe('the content hash of a run', () => {
  it('hashes compact JSON with sorted keys at every level, as the back end records it', async () => {
    const value = { b: [{ z: 1, a: '中' }], a: null };
    expect(canonicalJson(value)).toBe('{"a":null,"b":[{"a":"中","z":1}]}');
    expect(await contentHash(value)).toBe(createHash('sha256').update('{"a":null,"b":[{"a":"中","z":1}]}').digest('hex'));
  });
});
