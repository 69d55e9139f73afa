// The general settings page, the model services page and the top bar's update
// control against the real back end, in both languages and two window sizes,
// with screenshots. The update runs against a loopback feed whose key and
// signature minisign makes now; the back end then runs from an application
// folder of the test's own (a hard link of the built executable), so install
// and restart never touch the build folder.
import { existsSync, linkSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { BINARY, launchChromium, screenshot, startBackend, withProbe, type Backend } from './harness';
import { startFakeUpdateFeed, type FakeUpdateFeed } from './fakeUpdateFeed';

let browser: Browser;

beforeAll(async () => {
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
});

const VIEWPORTS = [
  { width: 1280, height: 800 },
  { width: 960, height: 600 },
];
// Chinese characters and punctuation; the full-width bar "｜" joins labels in both languages.
const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uff5b\uff5d-\uffef]/;

async function openPage(backend: Backend, hash: string, viewport = VIEWPORTS[0]): Promise<Page> {
  const page = await browser.newPage({ viewport });
  await withProbe(page);
  await page.goto(`${backend.url}${hash}`);
  await page.locator('[data-testid=page-title]').waitFor();
  return page;
}

// What every screen must hold: no horizontal scroll, the menu and the cards
// inside the viewport's width and apart, no raw message keys.
async function checkLayout(page: Page, locale: 'zh-CN' | 'en-US') {
  const report = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const boxes = [...document.querySelectorAll('.settings-menu, .settings-card, .update-control')].map((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, menu: el.classList.contains('settings-menu') };
    });
    const scrollers = [...document.querySelectorAll('*')].filter(
      (el) => el.scrollWidth > el.clientWidth + 1 && ['auto', 'scroll'].includes(getComputedStyle(el).overflowX),
    );
    return {
      width,
      docScroll: document.documentElement.scrollWidth - width,
      scrollers: scrollers.map((el) => el.className),
      boxes,
      text: document.body.innerText,
    };
  });
  expect(report.docScroll).toBeLessThanOrEqual(0);
  expect(report.scrollers).toEqual([]);
  for (const b of report.boxes) {
    expect(b.left).toBeGreaterThanOrEqual(0);
    expect(b.right).toBeLessThanOrEqual(report.width + 0.5);
  }
  const menu = report.boxes.find((b) => b.menu);
  for (const card of report.boxes.filter((b) => !b.menu)) if (menu) expect(card.left >= menu.right - 0.5 || card.bottom <= menu.top || card.top >= menu.bottom).toBe(true);
  expect(report.text).not.toMatch(/\b(settings|llmProviders|updater)\.[a-zA-Z]/);
  if (locale === 'en-US') expect(report.text.split('\n').filter((line) => CJK.test(line))).toEqual([]);
}

async function inLocale(page: Page, locale: 'zh-CN' | 'en-US') {
  const lang = await page.getAttribute('html', 'lang');
  if (lang !== locale) {
    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => page.getAttribute('html', 'lang')).toBe(locale);
  }
}

describe('general settings page', () => {
  let backend: Backend;
  beforeAll(async () => {
    backend = await startBackend();
  });
  afterAll(async () => {
    await backend?.stop();
  });

  it('shows every section, the failure paths of the missing runtime commands and the real paths', async () => {
    for (const viewport of VIEWPORTS) {
      const page = await openPage(backend, '#/settings/general', viewport);
      for (const locale of ['zh-CN', 'en-US'] as const) {
        await inLocale(page, locale);
        const zh = locale === 'zh-CN';
        await expect.poll(() => page.innerText('[data-testid=python-chip]')).toBe(zh ? '不可用' : 'Unavailable');
        await expect.poll(() => page.innerText('[data-testid=db-location]')).toBe(path.join(backend.dataHome, 'com.orvanix.desktop', 'orvane.db'));
        expect(await page.$eval('[data-testid=db-location]', (el) => getComputedStyle(el).fontFamily)).toMatch(/mono/i);
        expect(await page.innerText('[data-testid=backup-location]')).toBe(zh ? '不可用' : 'Unavailable');
        expect(await page.innerText('[data-testid=settings-footer]')).toBe('Orvane 0.5.1-rc.18');
        expect(await page.getAttribute('[data-testid=settings-menu-general]', 'aria-current')).toBe('page');

        await page.click('[data-testid=full-check]');
        await expect.poll(() => page.innerText('[data-testid=full-check-result]')).toMatch(zh ? /^完整环境检测失败：/ : /^Full environment check failed: /);
        for (const section of ['workspace', 'runtime', 'data']) {
          await page.locator(`#${section}`).scrollIntoViewIfNeeded();
          await checkLayout(page, locale);
          await screenshot(page, `settings-general.${section}.${viewport.width}x${viewport.height}.${locale}`);
        }
      }
      await inLocale(page, 'zh-CN');
      await page.close();
    }
  }, 180_000);

  it('follows the focus section, and the social platforms one to its own page', async () => {
    const page = await openPage(backend, '#/settings/general?focusSection=data');
    expect(await page.getAttribute('[data-testid=settings-menu-data]', 'aria-current')).toBe('page');
    await page.goto(`${backend.url}#/settings/general?focusSection=runtime`);
    await expect.poll(() => page.getAttribute('[data-testid=settings-menu-general]', 'aria-current')).toBe('page');
    await page.goto(`${backend.url}#/settings/general?focusSection=social-platforms`);
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/social-platforms');
    await page.close();
  });
});

// A loopback OpenAI-style provider: one model, and "OK" to every chat request.
async function startFakeProvider(): Promise<{ baseUrl: string; chats(): number; close(): Promise<void> }> {
  let chats = 0;
  const server: Server = createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    if (req.method === 'GET' && req.url === '/v1/models') {
      res.end(JSON.stringify({ object: 'list', data: [{ id: 'fake-model', object: 'model' }] }));
      return;
    }
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      chats++;
      req.resume();
      res.end(
        JSON.stringify({
          id: 'chatcmpl-e2e',
          object: 'chat.completion',
          created: 0,
          model: 'fake-model',
          choices: [{ index: 0, message: { role: 'assistant', content: 'OK' }, finish_reason: 'stop' }],
        }),
      );
      return;
    }
    res.statusCode = 404;
    res.end('{}');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    chats: () => chats,
    close: () => {
      server.closeAllConnections();
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

describe('model services page', () => {
  let backend: Backend;
  let provider: Awaited<ReturnType<typeof startFakeProvider>>;
  beforeAll(async () => {
    backend = await startBackend();
    provider = await startFakeProvider();
  });
  afterAll(async () => {
    await backend?.stop();
    await provider?.close();
  });

  it('adds an OpenAI-compatible account without ever showing its key', async () => {
    const page = await openPage(backend, '#/settings/providers');
    await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
    await page.locator('[data-testid=provider-add-select]').waitFor();
    await page.selectOption('[data-testid=provider-add-select]', 'openai_compatible');
    await page.click('[data-testid=provider-add]');
    await page.fill('[data-testid=provider-field-baseUrl]', provider.baseUrl);
    await page.fill('[data-testid=provider-field-apiKey]', 'sk-e2e-secret-value');
    for (const locale of ['zh-CN', 'en-US'] as const) {
      await inLocale(page, locale);
      await checkLayout(page, locale);
      await screenshot(page, `settings-providers.add-form.${locale}`);
    }
    await inLocale(page, 'zh-CN');
    await page.click('[data-testid=provider-save]');
    await page.locator('[data-testid^=provider-account-]').first().waitFor();
    const accounts = await page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('llm_provider_accounts'));
    expect(accounts).toHaveLength(1);
    expect(accounts[0]).toMatchObject({ providerId: 'openai_compatible', nonSecretConfig: { baseUrl: provider.baseUrl }, hasSecret: true });
    expect(JSON.stringify(accounts)).not.toContain('sk-e2e-secret-value');
    expect(await page.evaluate(() => document.body.innerText)).not.toContain('sk-e2e-secret-value');
    for (const locale of ['zh-CN', 'en-US'] as const) {
      await inLocale(page, locale);
      await checkLayout(page, locale);
      await screenshot(page, `settings-providers.accounts.${locale}`);
    }
    await inLocale(page, 'zh-CN');

    // The model list, a passed test and the default route on that model.
    await page.click('[data-testid=provider-list-models]');
    await expect.poll(() => page.inputValue('[data-testid=provider-test-model]'), { timeout: 15_000 }).toBe('fake-model');
    await page.click('[data-testid=provider-test]');
    await expect.poll(() => page.innerText('[data-testid=provider-account-status]'), { timeout: 15_000 }).toBe('已验证');
    expect(provider.chats()).toBe(1);
    for (const locale of ['zh-CN', 'en-US'] as const) {
      await inLocale(page, locale);
      await checkLayout(page, locale);
      await screenshot(page, `settings-providers.test-passed.${locale}`);
    }
    await inLocale(page, 'zh-CN');
    const accountId = accounts[0].id;
    const option = JSON.stringify(['byok', 'openai_compatible', accountId, 'fake-model']);
    await page.selectOption('[data-testid=default-route-select]', option);
    await expect
      .poll(() => page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('llm_default_route_get')))
      .toEqual({ accessMode: 'byok', providerId: 'openai_compatible', accountId, modelId: 'fake-model' });
    const log = readFileSync(path.join(path.dirname(backend.dataHome), 'logs', 'orvane-diagnostics.log'), 'utf8');
    expect(log).not.toContain('sk-e2e-secret-value');
    await page.close();
  }, 120_000);
});

// An application folder of the test's own inside the build folder (a hard
// link needs the same mount), removed afterwards with its staging and
// previous copies.
function ownAppFolder(): { root: string; app: string; binary: string } {
  const root = path.join(path.dirname(BINARY), `e2e-app-${process.pid}-${Date.now()}`);
  const app = path.join(root, 'app');
  mkdirSync(app, { recursive: true });
  const binary = path.join(app, 'orvane');
  linkSync(BINARY, binary);
  return { root, app, binary };
}

describe('update control', () => {
  const resources = path.join(path.dirname(BINARY), 'resources');
  const running: { backend?: Backend; feed?: FakeUpdateFeed; root?: string }[] = [];

  afterAll(async () => {
    for (const r of running) {
      await r.backend?.stop();
      await r.feed?.close();
      if (r.root) rmSync(r.root, { recursive: true, force: true });
    }
  });

  async function start(feedOptions: Parameters<typeof startFakeUpdateFeed>[0] | null, extraEnv: Record<string, string> = {}) {
    const own = ownAppFolder();
    const feed = feedOptions ? await startFakeUpdateFeed(feedOptions) : undefined;
    const backend = await startBackend(
      {
        ORVANE_UPDATER_ENDPOINTS: feed ? feed.feedUrl : 'http://127.0.0.1:9/channels/linux-x86_64/latest.json',
        ORVANE_UPDATER_PUBKEY: feed?.pubkey ?? '',
        ORVANE_UPDATER_ALLOW_LOOPBACK_HTTP: '1',
        ORVANE_RESOURCE_DIR: resources,
        ...extraEnv,
      },
      own.binary,
    );
    running.push({ backend, feed, root: own.root });
    return { backend, feed, own };
  }

  // The replacement copy's executable: the built one again, pointed at a dead
  // feed so it never installs anything.
  const relaunchScript = `#!/bin/sh\nORVANE_UPDATER_ENDPOINTS=http://127.0.0.1:9/x exec '${BINARY}' "$@"\n`;

  it('shows the download percent, then the restart, blocks it during a run, and restarts into the new copy', async () => {
    const port = String(20000 + (process.pid % 20000));
    const token = 'e2e' + 'a'.repeat(61);
    const { backend, own } = await start(
      { version: '0.6.0', notes: '修复', executableScript: relaunchScript, chunks: 6, pauseMs: 3000 },
      { ORVANE_SHELL_PORT: port, ORVANE_SHELL_TOKEN: token },
    );
    const page = await openPage(backend, '#/settings/general');
    const button = page.locator('[data-testid=update-control-button]');
    await expect.poll(() => button.innerText().catch(() => ''), { timeout: 40_000 }).toMatch(/^下载 \d{1,2}%$/);
    await screenshot(page, 'topbar.downloading-percent.zh-CN');
    await expect.poll(() => button.innerText(), { timeout: 40_000 }).toBe('重启更新');
    expect(await button.getAttribute('title')).toBe('版本 0.6.0\n\n更新说明：\n修复');
    await screenshot(page, 'topbar.restart.zh-CN');
    await inLocale(page, 'en-US');
    await expect.poll(() => button.innerText()).toBe('Restart to update');
    await screenshot(page, 'topbar.restart.en-US');
    await inLocale(page, 'zh-CN');
    expect(existsSync(path.join(own.root, 'app.previous', 'orvane'))).toBe(true);
    expect(readFileSync(path.join(own.app, 'resources', 'release.txt'), 'utf8')).toBe('0.6.0');

    await page.evaluate(() => (window as any).__orvaneProbe.upsertAgentRun({ executionId: 'run-1', sessionId: 'session-1', status: 'running' }));
    await button.click();
    await expect.poll(() => page.innerText('[data-testid=update-control-blocked]')).toBe('有任务正在运行，完成后再重启更新。');
    await screenshot(page, 'topbar.restart-blocked.zh-CN');
    await inLocale(page, 'en-US');
    await screenshot(page, 'topbar.restart-blocked.en-US');
    await inLocale(page, 'zh-CN');
    expect(backend.output().match(/ORVANE_SHELL_URL=/g)).toHaveLength(1);

    await page.evaluate(() => (window as any).__orvaneProbe.upsertAgentRun({ executionId: 'run-1', sessionId: 'session-1', status: 'completed' }));
    await button.click();
    await expect.poll(() => backend.output().match(/ORVANE_SHELL_URL=/g)?.length ?? 0, { timeout: 30_000 }).toBe(2);
    const info = await expect
      .poll(
        () => page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('get_app_info').then((v: any) => v.version, () => null)),
        { timeout: 30_000 },
      )
      .toBe('0.5.1-rc.18');
    void info;
    await page.close();
  }, 180_000);

  it('reads "下载中" without a content length and "重试更新" after a failed check', async () => {
    const { backend } = await start({ version: '0.6.0', notes: '', executableScript: relaunchScript, withLength: false, chunks: 6, pauseMs: 3000 });
    const page = await openPage(backend, '#/settings/general');
    const button = page.locator('[data-testid=update-control-button]');
    await expect.poll(() => button.innerText().catch(() => ''), { timeout: 40_000 }).toBe('下载中');
    await screenshot(page, 'topbar.downloading.zh-CN');
    await inLocale(page, 'en-US');
    await expect.poll(() => button.innerText().catch(() => '')).toBe('Downloading');
    await screenshot(page, 'topbar.downloading.en-US');
    await inLocale(page, 'zh-CN');
    await page.close();

    const dead = await start(null);
    const failed = await openPage(dead.backend, '#/settings/general');
    const retry = failed.locator('[data-testid=update-control-button]');
    await expect.poll(() => retry.innerText().catch(() => ''), { timeout: 20_000 }).toBe('重试更新');
    await screenshot(failed, 'topbar.retry.zh-CN');
    // The stored failure's toast comes back on the next page once closed.
    const toast = failed.locator('[data-testid=toast][data-code="OVX-UPDATE-5001"]');
    await toast.waitFor();
    await toast.locator('.toast__close').click();
    await expect.poll(() => toast.count()).toBe(0);
    await failed.evaluate(() => (location.hash = '#/report-bug'));
    await expect.poll(() => toast.count(), { timeout: 10_000 }).toBe(1);
    await failed.evaluate(() => (location.hash = '#/settings/general'));
    await inLocale(failed, 'en-US');
    await expect.poll(() => retry.innerText()).toBe('Retry update');
    await screenshot(failed, 'topbar.retry.en-US');
    await inLocale(failed, 'zh-CN');
    await failed.close();
  }, 180_000);
});
