// What a new user tripped over on the pages that exist, against the real
// back end with resources of its own (no chat connector, no agent runtime):
// toasts beside the account menu, the social platforms page of a build
// without the connector, the folder chooser of the headless shell, and the
// port and the page's stored state kept across a restart. Each screen is
// checked and matched with its reference in both languages.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { expectConsoleError, launchChromium, RUNTIME_NOT_PREPARED, SHELL_RECONNECTING, startBackend, withProbe, type Backend } from './harness';
import { checkText, LOCALES, matchReference, overlap, SIZES, useLocale, type Locale } from './pictures';

// Its back end has no agent runtime to prepare, on purpose.
expectConsoleError(RUNTIME_NOT_PREPARED);

let browser: Browser;
let backend: Backend;
let root: string;

beforeAll(async () => {
  root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-defects-'));
  const resources = path.join(root, 'resources');
  await mkdir(resources);
  browser = await launchChromium();
  backend = await startBackend({ ORVANE_RESOURCE_DIR: resources });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(root, { recursive: true, force: true });
});

// The chat page with the runtime marked ready (this back end has no agent).
async function openChat(page: Page): Promise<void> {
  await page.goto(`${backend.url}#/chat`);
  await page.locator('[data-testid=startup-runtime-error]').waitFor({ timeout: 30_000 });
  await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
}

async function openPage(hash: string, ready: string, on: Backend = backend): Promise<Page> {
  const page = await browser.newPage({ viewport: SIZES[0] });
  await page.addInitScript(() => localStorage.setItem('orvane:local-user-name:v1', 'li'));
  await withProbe(page);
  await page.goto(`${on.url}${hash}`);
  // This back end has no agent: the runtime is marked ready once its error shows.
  await page.locator(`${ready}, [data-testid=startup-runtime-error]`).first().waitFor({ timeout: 30_000 });
  await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
  await page.locator(ready).waitFor({ timeout: 30_000 });
  return page;
}

async function picture(page: Page, name: string, locale: Locale): Promise<void> {
  await checkText(page, locale);
  // Incident references and the paths of the test's own folders change from run to run.
  const masks = ['.toast__meta', '[data-testid=path-chooser-input]', '[data-testid=path-chooser-status]'].map((m) => page.locator(m));
  await matchReference(page, `defects-${name}-${locale}-${SIZES[0].width}x${SIZES[0].height}.png`, masks);
}

const fault = (code: string) => ({ schemaVersion: 1, code, incidentId: crypto.randomUUID() });

describe('toasts', () => {
  it('keep clear of the account menu, and a non-persistent one leaves by itself', async () => {
    const page = await openPage('#/social-platforms', '[data-testid=social-platforms-page]');
    const push = (code: string) => page.evaluate((f) => (window as any).__orvaneProbe.pushFault(f), fault(code));
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      // Two that stay until closed, so the picture is taken with both.
      await push('OVX-CORE-9001');
      await push('OVX-STORAGE-4103');
      await page.locator('.toast').nth(1).waitFor();
      const trigger = (await page.locator('.account__trigger').boundingBox())!;
      for (const toast of await page.locator('.toast').all()) expect(overlap((await toast.boundingBox())!, trigger)).toBe(false);
      // The open menu lies over the toasts: every item answers a click at its centre.
      await page.click('.account__trigger');
      const hit = await page.evaluate(() =>
        [...document.querySelectorAll('.account__menu .account__item')].map((item) => {
          const r = item.getBoundingClientRect();
          return item.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
        }),
      );
      expect(hit.length).toBeGreaterThan(2);
      expect(hit.every(Boolean), JSON.stringify(hit)).toBe(true);
      await picture(page, 'toasts-account-menu', locale);
      await page.keyboard.press('Escape');
      await page.click('.cc-connect-page__crumbs');
      // "OVX-NET-2001" leaves on its own; the persistent ones stay until closed.
      await push('OVX-NET-2001');
      await page.locator('.toast[data-code="OVX-NET-2001"]').waitFor();
      await expect.poll(() => page.locator('.toast[data-code="OVX-NET-2001"]').count(), { timeout: 15_000 }).toBe(0);
      expect(await page.locator('.toast').count()).toBe(2);
      while ((await page.locator('.toast__close').count()) > 0) await page.locator('.toast__close').first().click();
    }
    await useLocale(page, 'zh-CN');
    await page.close();
  }, 90_000);
});

describe('social platforms page of a build without the connector', () => {
  it('says the connector is not shipped, before and without any action', async () => {
    const page = await openPage('#/social-platforms', '[data-testid=social-platforms-page]');
    const note = page.locator('[data-testid=cc-connect-not-shipped]');
    await note.waitFor();
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      for (const platform of ['lark', 'wechat']) {
        await page.click(`[data-testid=cc-connect-platform-${platform}]`);
        await note.waitFor();
        expect(await page.locator('[data-testid=cc-connect-error]').count()).toBe(0);
        expect(await page.locator('[data-testid=cc-connect-primary]').count()).toBe(0);
        expect(await note.innerText()).toContain(locale === 'zh-CN' ? '没有附带本机通信组件' : 'does not include the messaging component');
      }
      await picture(page, 'social-not-shipped', locale);
    }
    await useLocale(page, 'zh-CN');
    await page.close();
  }, 60_000);
});

describe('folder chooser of the headless shell', () => {
  it('adds a project from "+" through a path field the back end completes', async () => {
    const projects = path.join(root, 'projects');
    await mkdir(path.join(projects, 'alpha-site'), { recursive: true });
    await mkdir(path.join(projects, 'beta-notes'), { recursive: true });
    await writeFile(path.join(projects, 'readme.txt'), 'x');
    const page = await browser.newPage({ viewport: SIZES[0] });
    await page.addInitScript(() => localStorage.setItem('orvane:local-user-name:v1', 'li'));
    await withProbe(page);
    await openChat(page);
    await page.locator('[data-testid=chat-page]').waitFor();
    const chooser = page.locator('[data-testid=path-chooser]');
    const input = chooser.locator('[data-testid=path-chooser-input]');
    const choose = chooser.locator('[data-testid=path-chooser-choose]');
    const entries = () => chooser.locator('[data-testid=path-chooser-entry]').allInnerTexts();
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      const zh = locale === 'zh-CN';
      await page.getByRole('button', { name: zh ? '添加项目' : 'Add project' }).click();
      await chooser.waitFor();
      expect(await chooser.locator('h2').innerText()).toBe(zh ? '添加本地项目' : 'Add local project');
      // It opens in the home folder; a typed folder lists its folders only.
      await expect.poll(() => input.inputValue()).toMatch(/\/$/);
      await input.fill(`${projects}/`);
      await expect.poll(entries).toEqual(['alpha-site', 'beta-notes']);
      await picture(page, 'folder-chooser', locale);
      await input.fill(`${projects}/readme.txt`);
      await expect.poll(() => chooser.locator('[data-testid=path-chooser-status]').innerText()).toBe(
        zh ? '请输入或选择一个文件夹。' : 'Type or pick a folder.',
      );
      expect(await choose.isDisabled()).toBe(true);
      await input.fill(`${projects}/al`);
      await expect.poll(entries).toEqual(['alpha-site']);
      await input.press('Tab');
      await expect.poll(() => input.inputValue()).toBe(`${projects}/alpha-site/`);
      await expect.poll(() => choose.isEnabled()).toBe(true);
      if (zh) {
        // Escape leaves without a project.
        await input.press('Escape');
        await expect.poll(() => chooser.count()).toBe(0);
        expect(await page.locator('[data-testid=project-group]').count()).toBe(0);
      } else {
        await choose.click();
        await expect.poll(() => chooser.count()).toBe(0);
        await page.locator('[data-testid=project-group]', { hasText: 'alpha-site' }).waitFor();
      }
    }
    await useLocale(page, 'zh-CN');
    await page.close();
  }, 90_000);
});

describe('a provider account without a usable system keyring', () => {
  it('is refused with the fault that says the keyring is unavailable', async () => {
    // This back end reaches no session bus, so no Secret Service.
    const lonely = await startBackend({ ORVANE_RESOURCE_DIR: path.join(root, 'resources'), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' });
    try {
      const page = await openPage('#/settings/providers', '[data-testid=provider-add-select]', lonely);
      await page.selectOption('[data-testid=provider-add-select]', 'openai_compatible');
      await page.click('[data-testid=provider-add]');
      await page.fill('[data-testid=provider-field-baseUrl]', 'http://127.0.0.1:9/v1');
      await page.fill('[data-testid=provider-field-apiKey]', 'sk-e2e-no-keyring');
      await page.click('[data-testid=provider-save]');
      const toast = page.locator('.toast[data-code="OVX-STORAGE-4104"]');
      await toast.waitFor({ timeout: 30_000 });
      expect(await toast.innerText()).toContain('系统钥匙串不可用');
      expect(await toast.getByRole('button', { name: '重试' }).count()).toBe(1);
      expect(await page.locator('.toast[data-code="OVX-CORE-9001"]').count()).toBe(0);
      expect(await page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('llm_provider_accounts'))).toEqual([]);
      await page.close();
    } finally {
      await lonely.stop();
    }
  }, 90_000);
});

describe('a restart of the headless shell', () => {
  it('keeps its port, so the page keeps its stored name', async () => {
    // The page reconnects while the back end restarts.
    expectConsoleError(SHELL_RECONNECTING);
    const page = await browser.newPage({ viewport: SIZES[0] });
    await withProbe(page);
    await openChat(page);
    await page.locator('[data-testid=local-name-screen]').waitFor();
    await page.fill('#local-user-name', 'li');
    await page.press('#local-user-name', 'Enter');
    await page.locator('[data-testid=window-shell]').waitFor();
    const before = new URL(backend.url);
    await backend.restart();
    expect(new URL(backend.url).port).toBe(before.port);
    await openChat(page);
    await page.locator('[data-testid=window-shell]').waitFor();
    expect(await page.locator('[data-testid=local-name-screen]').count()).toBe(0);
    expect(await page.innerText('[data-testid=account-avatar]')).toBe('LI');
    await page.close();
  }, 90_000);
});

