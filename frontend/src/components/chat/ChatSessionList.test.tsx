// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { byText, click, mount, settle, type Mounted } from '../../test/render';
import type { SessionSummary } from '../../stores/chatStore';
import { ChatSessionList, type ChatSessionListProps } from './ChatSessionList';
import { PINNED_SESSIONS_KEY } from './sessionListRules';

const project = { id: 'p1', name: 'Alpha', rootPath: '/home/a/alpha' };
const sessions: SessionSummary[] = Array.from({ length: 7 }, (_, i) => ({
  id: `s${i}`,
  title: `Talk ${i}`,
  updatedAt: new Date(Date.now() - (i + 1) * 60_000).toISOString(),
  preview: null,
  projectId: 'p1',
}));

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  localStorage.clear();
});

function render(extra: Partial<ChatSessionListProps> = {}) {
  const props: ChatSessionListProps = {
    sessions,
    projects: [project],
    currentSessionId: null,
    onSelect: vi.fn(),
    onArchive: vi.fn(),
    onRename: vi.fn(),
    ...extra,
  };
  return mount(<ChatSessionList {...props} />);
}

const rows = (m: Mounted) => [...m.container.querySelectorAll('[data-testid="session-row"]')].map((r) => r.getAttribute('data-session-id'));
const openMenu = async (m: Mounted, id: string) =>
  click(m.container.querySelector(`[data-session-id="${id}"] [aria-label="对话选项"]`));

describe('ChatSessionList', () => {
  beforeEach(() => localStorage.clear());

  it('shows five rows per group, the rest behind "展开显示", and all of them in selection mode', async () => {
    mounted = await render();
    expect(rows(mounted)).toEqual(['s0', 's1', 's2', 's3', 's4']);
    expect(byText(mounted.container, 'button', '展开显示')).not.toBeNull();
    await openMenu(mounted, 's0');
    await click(byText(mounted.container, '[role="menuitem"]', '多选'));
    expect(rows(mounted)).toHaveLength(7);
    expect(byText(mounted.container, 'button', '展开显示')).toBeNull();
    expect(mounted.container.querySelector('[data-testid="selection-bar"]')?.textContent).toContain('已选择 1 条');
  });

  it('keeps exactly the failed ids selected after a delete with one failure', async () => {
    const onArchiveMany = vi.fn(async (ids: string[]) => ({ failedIds: ids.filter((id) => id === 's1') }));
    mounted = await render({ onArchiveMany });
    await openMenu(mounted, 's0');
    await click(byText(mounted.container, '[role="menuitem"]', '多选'));
    await click(mounted.container.querySelector('[data-session-id="s1"] .session-row__main'));
    await click(mounted.container.querySelector('[data-session-id="s2"] .session-row__main'));
    await click(byText(mounted.container, '[data-testid="selection-bar"] button', '删除'));
    // Asked once, in the title; signed out, nothing is said of a cloud copy.
    expect(document.querySelector('[role="dialog"]')?.textContent).toContain('删除选中的 3 条对话？');
    expect(document.querySelector('[data-testid="delete-dialog-text"]')?.textContent).toBe('删除后会移到最近删除，你可以稍后恢复。');
    await click(document.querySelector('[data-testid="confirm-delete"]'));
    await settle();
    expect(onArchiveMany).toHaveBeenCalledWith(['s0', 's1', 's2']);
    expect(mounted.container.querySelector('[data-testid="selection-bar"]')?.textContent).toContain('1 条删除失败，已保留在列表中。');
    const checked = [...mounted.container.querySelectorAll<HTMLInputElement>('.session-row__check')].filter((c) => c.checked);
    expect(checked.map((c) => c.closest('[data-session-id]')?.getAttribute('data-session-id'))).toEqual(['s1']);
  });

  it('puts a pinned conversation at the head of its group, also after a remount', async () => {
    mounted = await render();
    await click(mounted.container.querySelector('[data-session-id="s3"] [aria-label="置顶"]'));
    expect(rows(mounted)[0]).toBe('s3');
    expect(JSON.parse(localStorage.getItem(PINNED_SESSIONS_KEY) ?? '[]')).toEqual(['s3']);
    mounted.unmount();
    mounted = await render();
    expect(rows(mounted)[0]).toBe('s3');
  });

  it('marks a session whose agent waits for an answer, and renames with the trimmed text', async () => {
    const onRename = vi.fn();
    mounted = await render({ sessionActivity: { s0: 'waiting', s1: 'running' }, onRename });
    expect(mounted.container.querySelector('[data-session-id="s0"] [aria-label="等待你确认"]')).not.toBeNull();
    expect(mounted.container.querySelector('[data-session-id="s1"] [aria-label="任务正在运行"]')).not.toBeNull();
    await openMenu(mounted, 's2');
    await click(byText(mounted.container, '[role="menuitem"]', '重命名'));
    const input = document.querySelector<HTMLInputElement>('[role="dialog"] input')!;
    expect(input.value).toBe('Talk 2');
    await click(byText(document.body, '[role="dialog"] button', '保存'));
    expect(onRename).toHaveBeenCalledWith('s2', 'Talk 2');
  });
});
