// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../test/fakeShell';
import { mount, settle, type Mounted } from '../test/render';

const fake = createFakeShell();
vi.mock('../shell', async (load) => ({
  ...(await load<typeof import('../shell')>()),
  browsePath: (path: string, directory: boolean) => fake.invoke('plugin:dialog|browse', { path, directory }),
}));

const { initI18n } = await import('../i18n');
const { saveDialog } = await import('../shell');
const { PathChooser } = await import('./PathChooser');
initI18n('en-US');

const HOME = { path: '/home/u', kind: 'directory', folder: '/home/u/', entries: [], truncated: false };

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
});

// The starting folder arrives after the chooser opens: text typed into the
// field before it would land behind it, so the field takes none until then.
describe('the path field before the starting folder is in', () => {
  it.each([
    ['the home folder', (answer: { resolve(v: unknown): void }) => answer.resolve(HOME), '/home/u/'],
    ['no answer', (answer: { reject(e: unknown): void }) => answer.reject(new Error('unreadable')), ''],
  ])('is read-only until %s comes, then editable', async (_, settleFirst, shown) => {
    let first!: { resolve(v: unknown): void; reject(e: unknown): void };
    fake.on('plugin:dialog|browse', (args: Record<string, unknown>) =>
      args.path === '' ? new Promise((resolve, reject) => (first = { resolve, reject })) : HOME,
    );
    mounted = await mount(<PathChooser />);
    await act(async () => void saveDialog({ defaultName: 'backup.json' }));
    const field = () => mounted!.container.querySelector<HTMLInputElement>('[data-testid=path-chooser-input]')!;
    expect(field().readOnly).toBe(true);
    expect(field().value).toBe('');
    await act(async () => settleFirst(first));
    await settle();
    expect(field().readOnly).toBe(false);
    expect(field().value).toBe(shown);
  });
});
