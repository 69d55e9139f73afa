// Settings → Local memory against the real back end (the runtime cannot be
// prepared here: the general settings page is a recovery route and works all
// the same). Memories come in through the Hermes import, wait for review,
// are approved and rejected, edited and deleted at the revision shown; the
// chat history search finds a stored conversation; settings are saved;
// backup, restore and the Hermes export go through the page's own choosers of
// the headless shell (the backup through its save mode, which asks before it
// replaces a file), as does a save the back end opens (an export's file); a
// second profile is created and left.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { call, commandPage, expectConsoleError, launchChromium, RUNTIME_NOT_PREPARED, startBackend, type Backend } from './harness';
import { LOCALES, matchReference, pictureSet, SIZES, useLocale } from './pictures';

// Its back end has no agent runtime to prepare, on purpose.
expectConsoleError(RUNTIME_NOT_PREPARED);

// How long a screen may take to follow the back end (the machine may be busy).
const WAIT_MS = 15_000;


// Types the path into the page's own chooser of the headless shell and takes it.
async function choose(page: Page, chosen: string): Promise<void> {
  const chooser = page.locator('[data-testid=path-chooser]');
  await chooser.waitFor();
  await chooser.locator('[data-testid=path-chooser-input]').fill(chosen);
  const take = chooser.locator('[data-testid=path-chooser-choose]');
  await expect.poll(() => take.isEnabled()).toBe(true);
  await take.click();
  await expect.poll(() => chooser.count()).toBe(0);
}

let root: string;
let backend: Backend;
let browser: Browser;
let page: Page;
let commands: Page;

const SESSION = '9b2f6c1e-0000-4000-8000-000000000001';
const conversation = [
  `INSERT INTO chat_sessions (id, title, updated_at) VALUES ('${SESSION}', '周报', datetime('now'))`,
  `INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m-1', '${SESSION}', 'user', '帮我写本周的周报，重点是发布准备')`,
  `INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m-2', '${SESSION}', 'assistant', '好的，这是本周周报的草稿。')`,
];

beforeAll(async () => {
  root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-memory-'));
  const hermes = path.join(root, 'hermes');
  await mkdir(hermes);
  await writeFile(path.join(hermes, 'USER.md'), '- 喜欢简洁的回答\n- 常用 TypeScript 和 C++\n');
  await writeFile(path.join(hermes, 'MEMORY.md'), '- Orvane 的后端用 C++23 编写\n');
  await mkdir(path.join(root, 'empty-resources'));
  await mkdir(path.join(root, 'export'));
  // A folder with only one of the two Hermes files.
  await mkdir(path.join(root, 'half-hermes'));
  await writeFile(path.join(root, 'half-hermes', 'USER.md'), '- 只有用户画像\n');
  await mkdir(path.join(root, 'backups', 'older'), { recursive: true });
  await writeFile(path.join(root, 'backups', 'orvane-memory-backup.json'), 'an older backup');
  backend = await startBackend({ ORVANE_RESOURCE_DIR: path.join(root, 'empty-resources') }, undefined, { sql: conversation });
  browser = await launchChromium();
  commands = await commandPage(browser, backend, 'memory_v2_get_settings');
  page = await browser.newPage({ viewport: SIZES[0] });
  await page.goto(`${backend.url}#/settings/general?focusSection=memory`);
  await page.locator('[data-testid=memory-profiles]').waitFor({ timeout: 60_000 });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(root, { recursive: true, force: true });
});

const tab = (name: string) => page.click(`[data-testid=memory-tab-button-${name}]`);
const entries = async () => (await call(commands, 'memory_v2_list_entries')) as Array<{ id: string; content: string; status: string; revision: number }>;

// What differs between runs: times, the data folder and its disk figures.
const MASKS = ['[data-mask=time]', '.llm-status', '.settings-path', '[data-testid=settings-section-data] .settings-row__hint'];
// The chooser's typed folder and the path it would save to lie in the run's own folder.
const CHOOSER_MASKS = [...MASKS, '[data-testid=path-chooser-input]', '[data-testid=path-chooser-status]'];
// Memory texts and conversation texts are the user's own.
const pictures = (name: string) =>
  pictureSet(page, `memory-${name}`, {
    // A profile's name too: a later test names one in Chinese.
    own: ['.memory-entry__text', '.memory-hit__title', '.memory-timeline .memory-entry__detail', '.update-control__notes', '[data-testid=memory-profile-select]'],
    masks: MASKS,
    before: () => page.locator('#memory').evaluate((e) => e.scrollIntoView({ block: 'start' })),
  });

describe('local memory section', () => {
  it('imports from Hermes, reviews the candidates, and edits and deletes entries at their revision', async () => {
    await expect.poll(() => page.innerText('[data-testid=memory-tab-entries]'), { timeout: WAIT_MS }).toContain('这个档案还没有记忆');
    await tab('transfer');
    await page.click('[data-testid=memory-transfer-import]');
    await choose(page, path.join(root, 'hermes'));
    await expect.poll(() => page.innerText('[data-testid=memory-transfer-done]'), { timeout: WAIT_MS }).toContain('已导入 3 条记忆');

    await tab('candidates');
    await expect.poll(() => page.locator('[data-testid=memory-candidate]').count(), { timeout: WAIT_MS }).toBe(3);
    await pictures('candidates');
    const rejected = page.locator('[data-testid=memory-candidate]', { hasText: 'C++23' });
    await page.fill('[data-testid=memory-reject-reason]', '已过时');
    await rejected.locator('[data-testid=memory-reject]').click();
    await expect.poll(() => page.locator('[data-testid=memory-candidate]').count(), { timeout: WAIT_MS }).toBe(2);
    await page.click('[data-testid=memory-approve-all]');
    await expect.poll(() => page.locator('[data-testid=memory-candidate]').count(), { timeout: WAIT_MS }).toBe(0);

    await tab('entries');
    await page.selectOption('[data-testid=memory-status-filter]', 'active');
    await expect.poll(() => page.locator('[data-testid=memory-entry]').count(), { timeout: WAIT_MS }).toBe(2);
    expect(await page.innerText('[data-testid=memory-usage]')).toMatch(/用户画像 \d+ \/ 1375 字/);
    await pictures('entries');

    // Edit at the revision shown: the approval raised it once, the edit once more.
    const before = (await entries()).find((e) => e.content === '喜欢简洁的回答')!;
    expect(before.revision).toBe(2);
    const row = page.locator(`[data-testid=memory-entry][data-id="${before.id}"]`);
    await row.locator('[data-testid=memory-entry-edit]').click();
    await row.locator('[data-testid=memory-entry-text]').fill('喜欢简洁、直接的回答');
    await row.locator('[data-testid=memory-entry-save]').click();
    await expect.poll(async () => (await entries()).find((e) => e.id === before.id), { timeout: WAIT_MS }).toMatchObject({ content: '喜欢简洁、直接的回答', revision: 3 });
    await expect.poll(() => page.locator(`[data-testid=memory-entry][data-id="${before.id}"]`).innerText(), { timeout: WAIT_MS }).toContain('喜欢简洁、直接的回答');

    // The search narrows the list; a soft delete keeps the row, a purge removes it.
    await page.fill('[data-testid=memory-search]', 'typescript');
    await expect.poll(() => page.locator('[data-testid=memory-entry]').count(), { timeout: WAIT_MS }).toBe(1);
    await page.fill('[data-testid=memory-search]', '');
    await page.selectOption('[data-testid=memory-status-filter]', 'all');
    const other = (await entries()).find((e) => e.content.includes('TypeScript'))!;
    const otherRow = () => page.locator(`[data-testid=memory-entry][data-id="${other.id}"]`);
    await otherRow().locator('[data-testid=memory-entry-delete]').click();
    await expect.poll(() => otherRow().getAttribute('data-status'), { timeout: WAIT_MS }).toBe('deleted');
    await otherRow().locator('[data-testid=memory-entry-purge]').click();
    await otherRow().locator('[data-testid=memory-entry-purge-confirm]').click();
    await expect.poll(() => otherRow().count(), { timeout: WAIT_MS }).toBe(0);
    expect((await entries()).map((e) => e.id)).not.toContain(other.id);

    await tab('journey');
    const types = () => page.locator('[data-testid=memory-journey-event]').evaluateAll((items) => items.map((i) => i.getAttribute('data-type')));
    await expect.poll(types, { timeout: WAIT_MS }).toEqual(expect.arrayContaining(['entry_purged', 'entry_deleted', 'entry_updated', 'candidate_approved', 'candidate_rejected', 'batch_committed']));
  }, 240_000);

  it('searches the chat history and saves the settings', async () => {
    await tab('search');
    await expect.poll(() => page.locator('[data-testid=memory-hit]').count(), { timeout: WAIT_MS }).toBe(1);
    await page.fill('[data-testid=memory-history-query]', '周报');
    await page.click('[data-testid=memory-history-search]');
    await expect.poll(() => page.locator('[data-testid=memory-hit]').count(), { timeout: WAIT_MS }).toBe(2);
    await pictures('search');

    await tab('settings');
    await page.fill('[data-testid=memory-setting-reviewTurnInterval]', '0');
    expect(await page.isDisabled('[data-testid=memory-settings-save]')).toBe(true);
    await page.fill('[data-testid=memory-setting-reviewTurnInterval]', '20');
    await page.uncheck('[data-testid=memory-setting-skillLearningEnabled]');
    await pictures('settings');
    await page.click('[data-testid=memory-settings-save]');
    await expect.poll(() => call(commands, 'memory_v2_get_settings'), { timeout: WAIT_MS }).toMatchObject({ reviewTurnInterval: 20, skillLearningEnabled: false });
  }, 240_000);

  it('backs up, restores and exports through the choosers, and keeps profiles apart', async () => {
    await tab('transfer');
    // The save chooser: a folder that exists, the suggested name, the entries of the folder.
    const chooser = page.locator('[data-testid=path-chooser][data-mode=save]');
    const folder = chooser.locator('[data-testid=path-chooser-input]');
    const name = chooser.locator('[data-testid=path-chooser-name]');
    const status = () => chooser.locator('[data-testid=path-chooser-status]').innerText();
    const backups = path.join(root, 'backups');
    const openBackup = async () => {
      await page.click('[data-testid=memory-transfer-backup]');
      await chooser.waitFor();
      await folder.fill(`${backups}/`);
      await chooser.locator('[data-testid=path-chooser-entry]', { hasText: 'orvane-memory-backup.json' }).waitFor().catch(async (e) => {
        throw new Error(`${e}\nINPUT ${await folder.inputValue().catch(() => '?')}\nDIALOGS ${await chooser.count()}\nCHOOSER ${await chooser.first().innerText().catch(() => '?')}\nLS ${readdirSync(backups)}`);
      });
    };
    await pictureSet(page, 'memory-save-chooser', {
      masks: CHOOSER_MASKS,
      before: openBackup,
      after: async () => {
        await folder.press('Escape');
        await expect.poll(() => chooser.count()).toBe(0);
      },
    });
    await openBackup();
    expect(await name.inputValue()).toBe('orvane-memory-backup.json');
    await expect.poll(status).toBe(path.join(backups, 'orvane-memory-backup.json'));
    // A name without the filter's extension gets it.
    await name.fill('first');
    await expect.poll(status).toBe(path.join(backups, 'first.json'));
    await chooser.locator('[data-testid=path-chooser-choose]').click();
    await expect.poll(() => chooser.count()).toBe(0);
    await expect.poll(() => page.innerText('[data-testid=memory-transfer-done]'), { timeout: WAIT_MS }).toContain('备份已保存');
    expect(JSON.parse(readFileSync(path.join(backups, 'first.json'), 'utf8')).formatVersion).toBe(1);

    // Over an existing file only after the confirmation, in both languages.
    const replace = page.locator('[data-testid=path-chooser-replace]');
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      await openBackup();
      await chooser.locator('[data-testid=path-chooser-choose]').click();
      await replace.waitFor();
      expect(await replace.innerText()).toContain(
        locale === 'zh-CN' ? '文件夹“backups”中已有“orvane-memory-backup.json”' : '“orvane-memory-backup.json” already exists in the folder “backups”',
      );
      await matchReference(page, `memory-save-replace-${locale}-${SIZES[0].width}x${SIZES[0].height}.png`, CHOOSER_MASKS.map((m) => page.locator(m)));
      if (locale === 'zh-CN') {
        // Declined: the chooser stays, the older file too.
        await replace.locator('.btn--secondary').click();
        await expect.poll(() => replace.count()).toBe(0);
        await folder.press('Escape');
        await expect.poll(() => chooser.count()).toBe(0);
      } else {
        await replace.locator('[data-testid=path-chooser-replace-ok]').click();
        await expect.poll(() => chooser.count()).toBe(0);
        await expect.poll(() => readFileSync(path.join(backups, 'orvane-memory-backup.json'), 'utf8'), { timeout: WAIT_MS }).not.toBe('an older backup');
      }
    }
    await useLocale(page, 'zh-CN');

    // A save the back end opens (an answer's export) is drawn by the page too.
    const exported = call(commands, 'export_save_files', { files: [{ filename: 'answer.pdf', bytesBase64: 'JVBERi0=' }] });
    await chooser.waitFor();
    expect(await name.inputValue()).toBe('answer.pdf');
    await folder.fill(`${backups}/`);
    await expect.poll(status).toBe(path.join(backups, 'answer.pdf'));
    await chooser.locator('[data-testid=path-chooser-choose]').click();
    expect(await exported).toBe(true);
    expect(readFileSync(path.join(backups, 'answer.pdf'), 'utf8')).toBe('%PDF-');

    const backup = JSON.parse(readFileSync(path.join(backups, 'orvane-memory-backup.json'), 'utf8'));
    expect(backup.formatVersion).toBe(1);
    expect(backup.entries.map((e: { content: string }) => e.content)).toContain('喜欢简洁、直接的回答');
    await pictures('transfer');
    // Everything of the backup is here already: nothing new to review.
    await page.click('[data-testid=memory-transfer-restore]');
    await choose(page, path.join(backups, 'orvane-memory-backup.json'));
    await expect.poll(() => page.innerText('[data-testid=memory-transfer-done]'), { timeout: WAIT_MS }).toContain('已恢复');
    await page.click('[data-testid=memory-transfer-export]');
    await choose(page, path.join(root, 'export'));
    await expect.poll(() => page.innerText('[data-testid=memory-transfer-done]'), { timeout: WAIT_MS }).toContain('已导出 1 条记忆');
    expect(existsSync(path.join(root, 'export', 'MEMORY.md'))).toBe(true);
    expect(readFileSync(path.join(root, 'export', 'USER.md'), 'utf8')).toBe('- 喜欢简洁、直接的回答');

    await page.click('[data-testid=memory-profile-new]');
    await page.fill('[data-testid=memory-profile-name]', ' 工作 ');
    await page.click('[data-testid=memory-profile-create]');
    await expect.poll(() => page.locator('[data-testid=memory-profile-select] option:checked').innerText(), { timeout: WAIT_MS }).toBe('工作');
    await tab('entries');
    await expect.poll(() => page.innerText('[data-testid=memory-tab-entries]'), { timeout: WAIT_MS }).toContain('这个档案还没有记忆');
    await page.selectOption('[data-testid=memory-profile-select]', 'default');
    await expect.poll(() => page.locator('[data-testid=memory-entry]').count(), { timeout: WAIT_MS }).toBeGreaterThan(0);
    expect(((await call(commands, 'memory_v2_list_profiles')) as Array<{ name: string }>).map((p) => p.name)).toEqual(['Default', '工作']);
  }, 240_000);

  it('shows a stale edit and a stale delete as a conflict with the newer text, and a refused import with what the folder lacks', async () => {
    await tab('entries');
    await page.selectOption('[data-testid=memory-status-filter]', 'all');
    const entry = (await entries()).find((e) => e.content === '喜欢简洁、直接的回答')!;
    const row = page.locator(`[data-testid=memory-entry][data-id="${entry.id}"]`);
    const conflict = page.locator('[data-testid=memory-conflict]');
    await row.locator('[data-testid=memory-entry-edit]').click();
    await row.locator('[data-testid=memory-entry-text]').fill('喜欢简洁的回答，先给结论');
    // Another window changes the entry between the page's read and its save.
    await call(commands, 'memory_v2_update_entry', { input: { id: entry.id, content: '喜欢简洁的回答，附上出处', expectedRevision: entry.revision } });
    await row.locator('[data-testid=memory-entry-save]').click();
    await conflict.waitFor({ timeout: WAIT_MS });
    expect(await conflict.locator('.memory-conflict__title').innerText()).toBe('记忆已被其他窗口修改，请刷新后重试');
    expect(await conflict.locator('[data-testid=memory-conflict-newer]').innerText()).toBe('喜欢简洁的回答，附上出处');
    expect(await conflict.locator('[data-testid=memory-conflict-mine]').innerText()).toBe('喜欢简洁的回答，先给结论');
    expect(await page.locator('[data-testid=memory-fault]').count()).toBe(0);
    expect(await page.innerText('#memory')).not.toContain('内部故障');
    await pictures('conflict');
    expect(await page.locator('#memory').innerText()).toContain('记忆已被其他窗口修改，请刷新后重试');
    // The edit applied to the newer version: at its revision, one step on.
    await conflict.locator('[data-testid=memory-conflict-apply]').click();
    await expect.poll(async () => (await entries()).find((e) => e.id === entry.id), { timeout: WAIT_MS }).toMatchObject({
      content: '喜欢简洁的回答，先给结论',
      revision: entry.revision + 2,
    });
    await expect.poll(() => conflict.count(), { timeout: WAIT_MS }).toBe(0);

    // A delete at a stale revision: the newer text, then kept.
    const current = (await entries()).find((e) => e.id === entry.id)!;
    await call(commands, 'memory_v2_update_entry', { input: { id: entry.id, content: '喜欢简洁的回答', expectedRevision: current.revision } });
    await row.locator('[data-testid=memory-entry-delete]').click();
    await conflict.waitFor({ timeout: WAIT_MS });
    expect(await conflict.locator('[data-testid=memory-conflict-newer]').innerText()).toBe('喜欢简洁的回答');
    expect(await conflict.innerText()).toContain('删除这条记忆');
    await conflict.locator('[data-testid=memory-conflict-keep]').click();
    expect(await conflict.count()).toBe(0);
    expect((await entries()).find((e) => e.id === entry.id)).toMatchObject({ status: 'active', content: '喜欢简洁的回答' });

    // A refused Hermes import says what the folder lacks, not an internal fault.
    await tab('transfer');
    await page.click('[data-testid=memory-transfer-import]');
    await choose(page, path.join(root, 'half-hermes'));
    const refused = page.locator('[data-testid=memory-import-refused]');
    await refused.waitFor({ timeout: WAIT_MS });
    expect(await refused.innerText()).toContain('文件夹里缺少 MEMORY.md。');
    expect(await refused.innerText()).toContain('Hermes 文件夹需要同时包含 MEMORY.md、USER.md');
    expect(await page.locator('[data-testid=memory-fault]').count()).toBe(0);
    await useLocale(page, 'en-US');
    expect(await refused.innerText()).toContain('The folder is missing MEMORY.md.');
    expect(await refused.innerText()).toContain('A Hermes folder holds both MEMORY.md and USER.md');
    await useLocale(page, 'zh-CN');
  }, 240_000);
});
