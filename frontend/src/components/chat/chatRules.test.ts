import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../../test/fakeShell';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));

const { useToastStore } = await import('../../stores/toastStore');
const rules = await import('./sessionListRules');
const composer = await import('./composerRules');
const messages = await import('./messageRules');
import type { ChatFileReference, SessionSummary } from '../../stores/chatStore';

describe('conversation list rules', () => {
  it.each([
    [{ title: '  Plan  ', preview: 'x' }, 'Plan'],
    [{ title: null, preview: 'a\n\n  b' }, 'a b'],
    [{ title: null, preview: '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一' }, '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…'],
    [{ title: ' ', preview: null }, '新会话'],
  ])('labels %j as %s', (fields, label) =>
    expect(rules.sessionLabel({ id: 'x', updatedAt: '', ...fields } as SessionSummary, '新会话')).toBe(label),
  );

  it('reads and writes pins, ignoring bad entries and bad storage', () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    store.set(rules.PINNED_SESSIONS_KEY, JSON.stringify(['a', 3, null, 'b']));
    expect(rules.readPins(storage, rules.PINNED_SESSIONS_KEY)).toEqual(['a', 'b']);
    store.set(rules.PINNED_SESSIONS_KEY, '{not json');
    expect(rules.readPins(storage, rules.PINNED_SESSIONS_KEY)).toEqual([]);
    expect(rules.togglePin(['a', 'b'], 'c')).toEqual(['c', 'a', 'b']);
    expect(rules.togglePin(['a', 'b'], 'a')).toEqual(['b']);
    rules.writePins({ setItem: () => { throw new Error('full'); } }, rules.PINNED_SESSIONS_KEY, ['x']);
  });

  it('groups by project, hides session and workflow workspaces, pins first', () => {
    const s = (id: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({ id, title: id, updatedAt: '', preview: null, ...extra });
    const projects = [
      { id: 'p1', name: 'Alpha', rootPath: '/home/a/alpha' },
      { id: 'p2', name: '', rootPath: '/home/a/beta' },
      { id: 'ws', name: '会话工作区', rootPath: '/d/workspaces/abc' },
      { id: 'wf', name: 'Flow', rootPath: '/d/workflow-workspaces/1' },
    ];
    const sessions = [
      s('a1', { projectId: 'p1' }),
      s('plain'),
      s('inws', { projectId: 'ws', projectName: '会话工作区', projectPath: '/d/workspaces/abc/' }),
      s('wfs', { projectPath: '/d/workflow-workspaces/1' }),
      s('orphan', { projectPath: '/srv/gamma/' }),
      s('b1', { projectId: 'p2' }),
      s('a2', { projectId: 'p1' }),
    ];
    const out = rules.buildSections(sessions, projects, ['a2'], ['p2'], '未命名项目');
    expect(out.projectGroups.map((g) => [g.name, g.manageable, g.sessions.map((x) => x.id)])).toEqual([
      ['未命名项目', true, ['b1']],
      ['Alpha', true, ['a2', 'a1']],
      ['gamma', false, ['orphan']],
    ]);
    expect(out.chats.map((x) => x.id)).toEqual(['plain', 'inws']);
  });

  it('marks sessions waiting for an interactive answer', () => {
    expect(
      rules.listActivity({ s1: 'running', s2: 'running' }, [
        { sessionId: 's1', method: 'confirm' },
        { sessionId: 's2', method: 'notify' },
        { sessionId: 's3', method: 'editor' },
      ]),
    ).toEqual({ s1: 'waiting', s2: 'running', s3: 'waiting' });
  });
});

describe('composer rules', () => {
  beforeEach(() => {
    fake.reset();
    useToastStore.setState({ toasts: [] });
  });
  const toasts = () => useToastStore.getState().toasts.map((t) => t.message);

  it.each([
    ['', false, true, 'chat.send', true],
    ['hi', false, false, 'chat.send', false],
    ['hi', true, true, 'chat.queueSend', false],
    ['  ', true, true, 'chat.thinking', true],
    ['hi', true, false, 'chat.queueSend', true],
  ])('text %j busy %s session %s → %s disabled %s', (text, busy, session, label, disabled) =>
    expect(composer.sendButtonState(text, busy, session)).toEqual({ labelKey: label, disabled }),
  );

  it('does not send an Enter during or within 80 ms after a composition', () => {
    const guard = new composer.CompositionGuard();
    guard.start();
    expect(guard.enter({}, 0)).toBe('ignore');
    guard.end(1000);
    expect(guard.enter({}, 1050)).toBe('swallow');
    expect(guard.enter({}, 1080)).toBe('send');
    expect(guard.enter({ keyCode: 229 }, 2000)).toBe('ignore');
    expect(guard.enter({ isComposing: true }, 2000)).toBe('ignore');
    expect(guard.enter({ shiftKey: true }, 2000)).toBe('ignore');
    guard.end(3000);
    guard.clear();
    expect(guard.enter({}, 3010)).toBe('send');
  });

  function held() {
    let list: ChatFileReference[] = [];
    return {
      get: () => list,
      append: (files: ChatFileReference[]) => {
        list = [...list, ...files.slice(0, Math.max(0, composer.MAX_COMPOSER_ATTACHMENTS - list.length))];
      },
    };
  }
  const accepted = (path: string) => ({ inputPath: path, accepted: true, path, filename: path.split('/').pop(), mimeType: 'text/plain', sizeBytes: 1 });

  it('attaches at most 9 of 12 files with one notice', async () => {
    const paths = Array.from({ length: 12 }, (_, i) => `/home/a/f${i}.txt`);
    fake.on('chat_preflight_attachments', ({ paths }: Record<string, unknown>) =>
      (paths as string[]).map((p, i) => (i < 9 ? accepted(p) : { inputPath: p, accepted: false, errorCode: 'too_many_files' })),
    );
    const files = held();
    await composer.addAttachments(paths, files.get, files.append);
    expect(files.get()).toHaveLength(9);
    expect(toasts()).toEqual(['单轮最多带 9 个文件，多余的未添加。']);
  });

  it('calls no command for files already attached, and keys paths with slashes', async () => {
    const files = held();
    files.append([{ path: 'C:\\a\\b.txt', filename: 'b.txt', mimeType: 'text/plain' }]);
    await composer.addAttachments(['C:/a/b.txt'], files.get, files.append);
    expect(fake.calls).toHaveLength(0);
    expect(toasts()).toEqual(['这些文件已经添加到当前消息。']);
  });

  it('names each refused file with its reason, images once per batch', async () => {
    fake.on('chat_preflight_attachments', [
      { inputPath: '/home/a/docs', accepted: false, errorCode: 'not_regular_file' },
      { inputPath: '/home/a/x.png', accepted: false, errorCode: 'image_unsupported' },
      { inputPath: '/home/a/y.png', accepted: false, errorCode: 'image_unsupported' },
      { inputPath: '/home/a/z.bin', accepted: false },
    ]);
    const files = held();
    await composer.addAttachments(['/home/a/docs', '/home/a/x.png', '/home/a/y.png', '/home/a/z.bin'], files.get, files.append);
    expect(toasts()).toEqual([
      '未添加 docs：仅支持普通文件，不支持文件夹、快捷方式或特殊文件',
      '图片暂不支持读取内容，已跳过。',
      '未添加 z.bin：文件当前无法读取',
    ]);
    expect(files.get()).toEqual([]);
  });
});

describe('message rules', () => {
  it.each([
    [4, 'chat.greetingLateNight'],
    [5, 'chat.greetingMorning'],
    [11, 'chat.greetingMorning'],
    [12, 'chat.greetingAfternoon'],
    [18, 'chat.greetingEvening'],
  ])('hour %i greets with %s', (hour, key) => expect(messages.greetingKey(hour)).toBe(key));

  it('hides tool messages, clarifications and internal tool markup', () => {
    const m = (extra: object) => ({ id: 'x', role: 'assistant' as const, content: '', ...extra });
    expect(messages.isHiddenMessage(m({ content: '  <｜｜DSML｜｜tool_calls> {}' }))).toBe(true);
    expect(messages.isHiddenMessage(m({ role: 'tool_call' }))).toBe(true);
    expect(messages.isHiddenMessage(m({ messageKind: 'assistant_clarification', content: 'q' }))).toBe(true);
    expect(messages.isHiddenMessage(m({ content: 'fine' }))).toBe(false);
  });

  it.each([
    [400, '1s'],
    [42_400, '42s'],
    [65_000, '1m 5s'],
    [3_600_000, '60m 0s'],
  ])('%i ms reads %s', (ms, text) => expect(messages.formatDuration(ms)).toBe(text));

  it('finds the files a reply generated, absolute paths as they are', () => {
    expect(messages.generatedFiles('我已生成了 report.pdf 和 data.xlsx，保存在 /home/a/proj。')).toEqual(['report.pdf', 'data.xlsx']);
    expect(messages.generatedFiles('Saved to /home/a/out/r.pdf and file:///home/a/My%20Docs/x.md.')).toEqual([
      '/home/a/out/r.pdf',
      '/home/a/My Docs/x.md',
    ]);
    expect(messages.generatedFiles('I generated C:\\Users\\a\\out.docx"')).toEqual(['C:\\Users\\a\\out.docx']);
    expect(messages.generatedFiles('report.pdf is attached')).toEqual([]);
    const nine = Array.from({ length: 9 }, (_, i) => `f${i}.csv`).join(' ');
    expect(messages.generatedFileSummary(`created ${nine}`)).toMatchObject({ total: 9, files: { length: 8 } });
    expect(messages.resolveInFolder('report.pdf', '/home/a/proj')).toBe('/home/a/proj/report.pdf');
    expect(messages.resolveInFolder('/home/a/out/r.pdf', '/home/a/proj')).toBe('/home/a/out/r.pdf');
    expect(messages.resolveInFolder('r.pdf', 'D:\\work\\')).toBe('D:\\work\\r.pdf');
  });
});
