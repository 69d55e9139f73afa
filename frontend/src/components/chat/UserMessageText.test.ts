import { describe, expect, it } from 'vitest';
import { messageParts } from './UserMessageText';

const DRAFT = '{"connections":[],"name":"月结","nodes":[{"id":"a"},{"id":"b"}]}';

describe("a user's message with a workflow definition", () => {
  it.each([
    [
      'the run of a workflow on files',
      `请在当前项目目录的真实文件上执行工作流「月结」。\n每月核对\n\n工作流定义：\n\`\`\`json\n${DRAFT}\n\`\`\`\n像真实员工一样：先查看目录里的实际文件。`,
      [
        { kind: 'text', text: '请在当前项目目录的真实文件上执行工作流「月结」。\n每月核对' },
        { kind: 'definition', json: DRAFT, steps: 2 },
        { kind: 'text', text: '像真实员工一样：先查看目录里的实际文件。' },
      ],
    ],
    [
      "a message of the workflow's chat",
      `这是工作流「月结」的当前定义。\n\`\`\`json\n${DRAFT}\n\`\`\`\n\n加一个审批步骤`,
      [
        { kind: 'text', text: '这是工作流「月结」的当前定义。' },
        { kind: 'definition', json: DRAFT, steps: 2 },
        { kind: 'text', text: '加一个审批步骤' },
      ],
    ],
  ])('folds the definition of %s and keeps the rest', (_, content, parts) => {
    expect(messageParts(content)).toEqual(parts);
  });

  it.each([
    ['plain text', '把每月的银行对账整理成一个工作流'],
    ['a JSON block that is no workflow', '看看这个：\n```json\n{"a":1}\n```\n'],
    ['a block that does not parse', '```json\n{"nodes": [\n```'],
  ])('shows %s as it came', (_, content) => {
    expect(messageParts(content)).toEqual([{ kind: 'text', text: content }]);
  });
});
