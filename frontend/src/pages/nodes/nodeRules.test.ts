import { describe, expect, it } from 'vitest';
import { createHash } from 'node:crypto';
import { canonicalJson, contentHash, problemLines } from './nodeRules';

const SOURCE = ['// one', 'const a = 1;', "const fs = require('fs');", 'my_fs();', 'process.exit();'].join('\n');

describe('the lines a failure points at', () => {
  it.each([
    ['the rule reader', '非法输入: DSL 解析失败: expected a value at line 3 column 8', [3]],
    ['a line past the end', 'DSL 解析失败: x at line 40 column 1', [5]],
    ['denied names, each at its first whole-word line', '安全沙箱违规: 脚本含禁用标识符: ["require", "fs", "process"]', [3, 3, 5]],
    ['a message without a place', '请先确认节点，再执行', []],
  ])('%s', (_, message, lines) => {
    expect(problemLines(SOURCE, message).map((p) => p.line)).toEqual(lines);
  });
});

describe('the content hash of a run', () => {
  it('hashes compact JSON with sorted keys at every level, as the back end records it', async () => {
    const value = { b: [{ z: 1, a: '中' }], a: null };
    expect(canonicalJson(value)).toBe('{"a":null,"b":[{"a":"中","z":1}]}');
    expect(await contentHash(value)).toBe(createHash('sha256').update('{"a":null,"b":[{"a":"中","z":1}]}').digest('hex'));
  });
});
