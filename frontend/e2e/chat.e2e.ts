// The chat page against the real back end over the headless transport, for
// what works without an agent: the start screen, the conversation list with
// a project group, pins, selection mode and its delete dialog, and the
// composer with attachment chips and its "+" menu. Each screen is pictured at
// the window's first and smallest size in both languages (chatPictures.ts).

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { LOCALES, picture, SIZES, useLocale } from './chatPictures';
import { adapterScript, call, commandPage, expectConsoleError, launchChromium, RUNTIME_NOT_PREPARED, startBackend, withProbe, type Backend } from './harness';

// Its back end has no agent runtime to prepare, on purpose.
expectConsoleError(RUNTIME_NOT_PREPARED);

let backend: Backend;
let browser: Browser;
let root: string;

// Projects, conversations and files the screens show.
async function seed(): Promise<void> {
  const page = await commandPage(browser, backend, 'chat_list_sessions');
  const addProject = async (name: string) => {
    const folder = path.join(root, name);
    await mkdir(folder, { recursive: true });
    await call(page, 'project_context_add_project', { path: folder });
    const projects: Array<{ id: string; name: string }> = await call(page, 'project_context_list_projects');
    return projects.find((p) => p.name === name)!;
  };
  const alpha = await addProject('alpha-site');
  for (let i = 1; i <= 7; i += 1) await call(page, 'chat_create_project_session', { projectId: alpha.id, title: `Site task ${i}` });
  // Projects list most recently opened first: beta comes strictly later, so the order never ties.
  await page.waitForTimeout(1_100);
  await addProject('beta-notes');
  for (const title of ['Weekly plan', 'Reading list', 'Trip ideas']) await call(page, 'chat_create_session', { title });
  for (const name of ['brief.md', 'numbers.csv', 'notes.txt']) await writeFile(path.join(root, name), `${name}\n`);
  await page.close();
}

beforeAll(async () => {
  root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-chat-'));
  const resources = path.join(root, 'resources');
  await mkdir(resources);
  backend = await startBackend({ ORVANE_RESOURCE_DIR: resources });
  browser = await launchChromium();
  await seed();
}, 90_000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(root, { recursive: true, force: true });
});

// The chat page with the runtime marked ready (this back end has no agent).
async function openChat(size: { width: number; height: number }, locale: string, pins: string[] = []): Promise<Page> {
  const page = await browser.newPage({ viewport: size });
  await page.addInitScript(
    ([pinned]) => {
      localStorage.setItem('orvane:local-user-name:v1', 'li');
      if (localStorage.getItem('orvane.chat.pinnedSessionIds') === null) localStorage.setItem('orvane.chat.pinnedSessionIds', pinned);
    },
    [JSON.stringify(pins)],
  );
  // A fixed morning, so the greeting and the pictures do not follow the clock.
  await page.clock.setFixedTime(new Date(2026, 0, 5, 9, 30));
  await withProbe(page);
  await page.goto(`${backend.url}#/chat`);
  await page.locator('[data-testid=startup-runtime-error]').waitFor();
  await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
  await page.locator('[data-testid=chat-page]').waitFor();
  await page.locator('[data-testid=session-row]').first().waitFor();
  await useLocale(page, locale);
  return page;
}

const cases = LOCALES.flatMap((locale) => SIZES.map((size) => ({ locale, size })));

// No label of the list's head or the composer is cut short: nothing that
// hides its overflow holds more than it shows, and the permission select is
// as wide as each of its options needs.
async function expectNothingCut(page: Page): Promise<void> {
  const report = await page.evaluate(() => {
    const cut = [...document.querySelectorAll('.chat-sidebar__actions *, .composer *')]
      .filter((el) => {
        const style = getComputedStyle(el);
        const hides = ['hidden', 'clip'].includes(style.overflowX) || style.textOverflow === 'ellipsis';
        return hides && el.textContent?.trim() && el.scrollWidth > el.clientWidth + 1;
      })
      .map((el) => el.textContent);
    const select = document.querySelector<HTMLSelectElement>('[data-testid=permission-select]')!;
    const narrow = [...select.options]
      .filter((option) => {
        const alone = select.cloneNode(false) as HTMLSelectElement;
        alone.style.maxWidth = 'none';
        alone.style.width = 'auto';
        alone.append(option.cloneNode(true));
        document.body.append(alone);
        const needed = alone.offsetWidth;
        alone.remove();
        return needed > select.offsetWidth;
      })
      .map((option) => option.text);
    return { cut, narrow };
  });
  expect(report).toEqual({ cut: [], narrow: [] });
}

describe.each(cases)('chat page in $locale at $size.width×$size.height', ({ locale, size }) => {
  it('shows the start screen with the greeting and the centred composer', async () => {
    const page = await openChat(size, locale);
    const greeting = await page.innerText('[data-testid=greeting]');
    expect(greeting).toBe(locale === 'zh-CN' ? '早上好，li' : 'Good morning, li');
    expect(await page.locator('.composer--centered').count()).toBe(1);
    expect(await page.innerText('[data-testid=send-button]')).toBe(locale === 'zh-CN' ? '发送' : 'Send');
    await expectNothingCut(page);
    await picture(page, 'start', locale, size);
    await page.close();
  });

  it('lists a project group with pins, collapses after five and deletes through its dialog', async () => {
    const sessions: Array<{ id: string; title: string }> = await (async () => {
      const p = await browser.newPage();
      await p.goto(backend.url);
      await p.evaluate(await adapterScript());
      const list = await call(p, 'chat_list_sessions');
      await p.close();
      return list;
    })();
    const pinned = sessions.find((s) => s.title === 'Trip ideas')!;
    const page = await openChat(size, locale, [pinned.id]);
    const group = page.locator('[data-testid=project-group]', { hasText: 'alpha-site' });
    await group.waitFor();
    expect(await group.locator('[data-testid=session-row]').count()).toBe(5);
    expect(await group.getByRole('button', { name: locale === 'zh-CN' ? '展开显示' : 'Show more' }).count()).toBe(1);
    const chats = page.locator('.session-list__section').nth(1);
    expect(await chats.locator('[data-testid=session-row]').first().innerText()).toContain('Trip ideas');
    expect(await page.locator('[data-testid=project-group]', { hasText: 'beta-notes' }).count()).toBe(1);

    const first = group.locator('[data-testid=session-row]').first();
    await first.hover();
    await first.getByRole('button', { name: locale === 'zh-CN' ? '对话选项' : 'Conversation options' }).click();
    await page.getByRole('menuitem', { name: locale === 'zh-CN' ? '多选' : 'Select multiple' }).click();
    expect(await group.locator('[data-testid=session-row]').count()).toBe(7);
    await group.locator('[data-testid=session-row] .session-row__main').nth(1).click();
    await page.locator('[data-testid=selection-bar]').getByRole('button', { name: locale === 'zh-CN' ? '删除' : 'Delete' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain(locale === 'zh-CN' ? '删除选中的 2 条对话' : 'Delete the selected 2 conversations');
    await picture(page, 'list-delete-dialog', locale, size);
    await dialog.getByRole('button', { name: locale === 'zh-CN' ? '取消' : 'Cancel' }).click();
    await page.close();
  });

  it('closes the new-conversation menu on Escape, outside and on a choice, which takes the typing', async () => {
    const zh = locale === 'zh-CN';
    const page = await openChat(size, locale);
    const menu = page.locator('[data-testid=new-conversation-menu]');
    const open = async () => {
      await page.click('[data-testid=new-conversation]');
      await menu.waitFor();
    };
    await page.locator('[data-testid=session-row]', { hasText: 'Weekly plan' }).locator('.session-row__main').click();
    await expect.poll(() => page.locator('.session-row--current').innerText()).toContain('Weekly plan');
    await open();
    expect(await menu.getByRole('menuitem').allInnerTexts()).toEqual([zh ? '普通对话' : 'Plain conversation', 'beta-notes', 'alpha-site']);
    await picture(page, 'new-chat-menu', locale, size);
    await page.keyboard.press('Escape');
    await expect.poll(() => menu.count()).toBe(0);
    await open();
    await page.mouse.click(size.width - 40, size.height / 2);
    await expect.poll(() => menu.count()).toBe(0);

    // A choice closes the menu; what the user types next goes to the new conversation.
    await open();
    await menu.getByRole('menuitem', { name: zh ? '普通对话' : 'Plain conversation' }).click();
    await expect.poll(() => menu.count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('composer-input');
    expect(await page.locator('.session-row--current').count()).toBe(0);
    await page.keyboard.type('hello');
    expect(await page.inputValue('[data-testid=composer-input]')).toBe('hello');
    await open();
    await menu.getByRole('menuitem', { name: 'beta-notes' }).click();
    await expect.poll(() => menu.count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('composer-input');

    // The list's own labels in the page's language.
    const add = page.locator('[data-testid=project-group]', { hasText: 'alpha-site' }).locator('.session-group__action').first();
    expect(await add.getAttribute('aria-label')).toBe(zh ? '新建项目对话：alpha-site' : 'New project chat: alpha-site');
    await page.close();
  });

  it('attaches files from the chooser as chips and opens the "+" menu', async () => {
    const page = await openChat(size, locale);
    await page.click('[data-testid=composer-plus]');
    await page.getByRole('menuitem', { name: locale === 'zh-CN' ? '文件和文件夹' : 'Files and folders' }).click();
    // The headless shell has no native dialog: the page's chooser, several files at once.
    const chooser = page.locator('[data-testid=path-chooser]');
    await chooser.locator('[data-testid=path-chooser-input]').fill(`${root}/`);
    for (const name of ['brief.md', 'numbers.csv', 'notes.txt'])
      await chooser.locator('[data-testid=path-chooser-entry]', { hasText: name }).click();
    await chooser.locator('[data-testid=path-chooser-choose]').click();
    await expect.poll(() => page.locator('[data-testid=attachment-chip]').allInnerTexts()).toEqual(['brief.md', 'numbers.csv', 'notes.txt']);
    await page.click('[data-testid=composer-plus]');
    const menu = page.locator('[data-testid=composer-menu]');
    await menu.waitFor();
    // Until the plugin commands answer, the list shows its failure as a toast or stays empty.
    await expect.poll(() => menu.innerText()).not.toContain(locale === 'zh-CN' ? '加载中…' : 'Loading…');
    await page.fill('[data-testid=composer-input]', locale === 'zh-CN' ? '整理这些文件' : 'Sort these files');
    await picture(page, 'composer-menu', locale, size);
    await page.close();
  });
});

describe('list state across reloads', () => {
  it('keeps a pinned conversation at the head of its group after a reload', async () => {
    const page = await openChat(SIZES[0], 'zh-CN');
    const chats = page.locator('.session-list__section').nth(1);
    const last = chats.locator('[data-testid=session-row]').last();
    const title = (await last.innerText()).split('\n')[0];
    await last.hover();
    await last.getByRole('button', { name: '置顶' }).click();
    await page.reload();
    await page.locator('[data-testid=startup-runtime-error]').waitFor();
    await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
    await page.locator('[data-testid=session-row]').first().waitFor();
    expect((await page.locator('.session-list__section').nth(1).locator('[data-testid=session-row]').first().innerText()).split('\n')[0]).toBe(
      title,
    );
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('orvane.chat.pinnedSessionIds'))) ?? '[]')).toHaveLength(1);
    await page.close();
  });
});
