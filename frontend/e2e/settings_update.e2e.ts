// The general settings page, the model services page and the top bar's update
// control against the real back end, in both languages and two window sizes,
// each screen checked and matched with its reference picture. The chat page
// then shows that the default route chosen here reaches the next new
// conversation's agent session. The update runs against a loopback feed whose key and
// signature minisign makes now; the back end then runs from an application
// folder of the test's own (a hard link of the built executable), so install
// and restart never touch the build folder.
import { existsSync, linkSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { adapterScript, BINARY, call, expectConsoleError, launchChromium, SHELL_RECONNECTING, standBetween, startBackend, withProbe, type Backend } from './harness';
import { startFakeUpdateFeed, type FakeUpdateFeed } from './fakeUpdateFeed';
import { checkText, inside, LOCALES, matchReference, overlap, SIZES, useLocale, type Box, type Locale, type Size } from './pictures';

// Each group stops its back end under its open pages, and an update restarts it.
expectConsoleError(SHELL_RECONNECTING);

// The Python chip's words for a status, read from the shipped translations.
function label(locale: Locale, status: string): string {
  const file = new URL(`../src/i18n/locales/${locale}.json`, import.meta.url);
  return JSON.parse(readFileSync(file, 'utf8')).settings.pythonRuntimeStatus[status];
}

let browser: Browser;

beforeAll(async () => {
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
});

// The first chat page of a back end waits for the real runtime preparation.
const READY_MS = 150_000;

async function openPage(backend: Backend, hash: string, size: Size = SIZES[0]): Promise<Page> {
  const page = await browser.newPage({ viewport: size });
  await withProbe(page);
  await page.goto(`${backend.url}${hash}`);
  await page.locator('[data-testid=page-title]').waitFor();
  return page;
}

// What every screen must hold: no horizontal scroll, the settings menu whole
// in the viewport, the cards inside its width and apart from the menu, paths
// whole in the monospace font, no text cut off, and the text checks.
async function checkLayout(page: Page, locale: Locale, size: Size) {
  const report = await page.evaluate(() => {
    const box = (el: Element) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    const scrollers = [...document.querySelectorAll('*')].filter(
      (el) => el.scrollWidth > el.clientWidth + 1 && ['auto', 'scroll'].includes(getComputedStyle(el).overflowX),
    );
    // Text that does not fit a box that hides what overflows.
    const cut = [...document.querySelectorAll('.topbar *, .main *, .settings-menu *')].filter((el) => {
      const style = getComputedStyle(el);
      const hides = ['hidden', 'clip'].includes(style.overflowX) || style.textOverflow === 'ellipsis';
      return hides && el.textContent?.trim() && el.scrollWidth > el.clientWidth + 1;
    });
    return {
      docScroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      scrollers: scrollers.map((el) => el.className),
      cut: cut.map((el) => el.textContent),
      menu: document.querySelector('.settings-menu') ? box(document.querySelector('.settings-menu')!) : null,
      cards: [...document.querySelectorAll('.settings-card, .update-control')].map(box),
      paths: [...document.querySelectorAll('.settings-path')].map((el) => ({
        whole: el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1,
        font: getComputedStyle(el).fontFamily,
      })),
    };
  });
  expect(report.docScroll, 'no horizontal scroll').toBeLessThanOrEqual(0);
  expect(report.scrollers).toEqual([]);
  expect(report.cut, 'no text cut off').toEqual([]);
  expect(report.menu, 'the settings menu').not.toBeNull();
  expect(inside(report.menu!, size.width, size.height), 'the menu inside the viewport').toBe(true);
  for (const card of report.cards as Box[]) {
    expect(card.x >= 0 && card.x + card.width <= size.width + 0.5, 'a card inside the viewport width').toBe(true);
    expect(overlap(card, report.menu!), 'a card apart from the menu').toBe(false);
  }
  for (const p of report.paths) {
    expect(p.whole, 'a path shown whole').toBe(true);
    expect(p.font).toMatch(/mono/i);
  }
  // The release notes are the feed's own text.
  await checkText(page, locale, ['.update-control__notes']);
}

// What changes from run to run: paths and sizes of the temporary data folder,
// the loopback provider's port, latencies, incident references and the
// connection line.
function masks(page: Page): Locator[] {
  return [
    page.locator('.settings-path'),
    page.locator('[data-testid=settings-section-data] .settings-row__hint'),
    page.locator('[data-testid=provider-field-baseUrl]'),
    page.locator('[data-testid=provider-test-result]'),
    page.locator('.toast__meta'),
    page.locator('.llm-status'),
  ];
}

// Toasts come and go on their own clock; the pictures are taken without them.
async function closeToasts(page: Page) {
  for (let n = await page.locator('.toast__close').count(); n > 0; n = await page.locator('.toast__close').count())
    await page.locator('.toast__close').first().click();
}

async function picture(page: Page, name: string, locale: Locale, size: Size) {
  await closeToasts(page);
  await checkLayout(page, locale, size);
  await matchReference(page, `settings-${name}-${locale}-${size.width}x${size.height}.png`, masks(page));
}

// Takes the screen in every size and language; `check` runs before each picture.
async function pictures(page: Page, name: string, check: (locale: Locale) => Promise<void> = async () => {}) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      await check(locale);
      await picture(page, name, locale, size);
    }
  }
  await page.setViewportSize(SIZES[0]);
  await useLocale(page, 'zh-CN');
}

describe('general settings page', () => {
  let backend: Backend;
  beforeAll(async () => {
    backend = await startBackend();
  });
  afterAll(async () => {
    await backend?.stop();
  });

  it("shows every section, the real Python status, the full check's failing items and the real paths", async () => {
    const page = await openPage(backend, '#/settings/general');
    // No managed runtime is installed in the test's data folder.
    await page.evaluate(await adapterScript());
    const python: any = await call(page, 'python_runtime_get_status');
    expect(python.source).not.toBe('managed');
    expect(python.status).not.toBe('managed_ready');
    // No OfficeCLI here: the real check reports its failing items, and its
    // line follows the language chosen afterwards.
    await page.click('[data-testid=full-check]');
    const done = async () => (await page.isEnabled('[data-testid=full-check]')) && /（\d+ 项）|\(\d+ item/.test(await page.innerText('[data-testid=full-check-result]'));
    await expect.poll(done, { timeout: 90_000 }).toBe(true);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const locale of LOCALES) {
        await useLocale(page, locale);
        const zh = locale === 'zh-CN';
        await expect.poll(() => page.innerText('[data-testid=python-chip]')).toBe(label(locale, python.status));
        await expect.poll(() => page.innerText('[data-testid=db-location]')).toBe(path.join(backend.dataHome, 'com.orvanix.desktop', 'orvane.db'));
        expect(await page.innerText('[data-testid=backup-location]')).toBe(zh ? '不可用' : 'Unavailable');
        expect(await page.innerText('[data-testid=settings-footer]')).toBe('Orvane 0.5.1-rc.18');
        expect(await page.getAttribute('[data-testid=settings-menu-general]', 'aria-current')).toBe('page');

        await expect
          .poll(() => page.innerText('[data-testid=full-check-result]'))
          .toMatch(zh ? /^完整环境检测未通过（\d+ 项）。$/ : /^The full environment check did not pass \(\d+ items?\)\.$/);
        // Each counted item is listed with what failed: a known code as its
        // sentence (the code in the tooltip), the back end's free text not at all.
        const count = Number(/\d+/.exec(await page.innerText('[data-testid=full-check-result]'))![0]);
        const failures = page.locator('[data-testid=full-check-failure]');
        expect(await failures.count()).toBe(count);
        const officecli = page.locator('[data-testid=full-check-failure][data-check=officecli]');
        expect(await officecli.innerText()).toContain(zh ? '缺少组件必需的文件。' : 'A file the component needs is missing.');
        expect(await officecli.locator('[data-code]').getAttribute('title')).toBe('office_runtime_manifest_missing');
        expect(await failures.allInnerTexts()).not.toContainEqual(expect.stringMatching(/[a-z]+_[a-z_]+/));
        // Every field is read-only: nothing to save or discard.
        expect(await page.locator('[data-testid=settings-save], [data-testid=settings-discard]').count()).toBe(0);
        for (const section of ['workspace', 'runtime', 'data']) {
          await page.evaluate((id) => document.getElementById(id)!.scrollIntoView({ block: 'start' }), section);
          await picture(page, `general-${section}`, locale, size);
        }
      }
    }
    await useLocale(page, 'zh-CN');
    await page.close();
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
    // Every list loaded (the sign-in catalogue can take seconds), then the part in view.
    const inView = async (selector: string) => {
      await expect.poll(() => page.locator('.settings-body[aria-busy]').count(), { timeout: 30_000 }).toBe(0);
      await page.evaluate((sel) => document.querySelector(sel)!.scrollIntoView({ block: 'start' }), selector);
    };
    await pictures(page, 'providers-add-form', async (locale) => {
      await inView('[data-testid=provider-form]');
      expect(await page.innerText('[data-testid=provider-form] .settings-card__title')).toBe(
        locale === 'zh-CN' ? '添加 OpenAI 兼容接口 账号' : 'Add an account for OpenAI Compatible',
      );
    });
    await page.click('[data-testid=provider-save]');
    await page.locator('[data-testid^=provider-account-]').first().waitFor();
    const accounts = await page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('llm_provider_accounts'));
    expect(accounts).toHaveLength(1);
    expect(accounts[0]).toMatchObject({ providerId: 'openai_compatible', nonSecretConfig: { baseUrl: provider.baseUrl }, hasSecret: true });
    expect(JSON.stringify(accounts)).not.toContain('sk-e2e-secret-value');
    expect(await page.evaluate(() => document.body.innerText)).not.toContain('sk-e2e-secret-value');
    await pictures(page, 'providers-accounts', () => inView('[data-testid=default-route]'));

    // The model list, a passed test and the default route on that model.
    await page.click('[data-testid=provider-list-models]');
    await expect.poll(() => page.inputValue('[data-testid=provider-test-model]'), { timeout: 15_000 }).toBe('fake-model');
    await page.click('[data-testid=provider-test]');
    await expect.poll(() => page.innerText('[data-testid=provider-account-status]'), { timeout: 15_000 }).toBe('已验证');
    expect(provider.chats()).toBe(1);
    await pictures(page, 'providers-test-passed', async (locale) => {
      await inView('[data-testid=default-route]');
      expect(await page.innerText('[data-testid=provider-account-status]')).toBe(locale === 'zh-CN' ? '已验证' : 'Verified');
    });
    const accountId = accounts[0].id;
    const option = JSON.stringify(['byok', 'openai_compatible', accountId, 'fake-model']);
    await page.selectOption('[data-testid=default-route-select]', option);
    await expect
      .poll(() => page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('llm_default_route_get')))
      .toEqual({ accessMode: 'byok', providerId: 'openai_compatible', accountId, modelId: 'fake-model' });
    const log = readFileSync(path.join(path.dirname(backend.dataHome), 'logs', 'orvane-diagnostics.log'), 'utf8');
    expect(log).not.toContain('sk-e2e-secret-value');
    await page.close();
  }, 240_000);

  it("gives the default route chosen here to the next new conversation's agent session", async () => {
    const page = await browser.newPage({ viewport: SIZES[0] });
    const invokes = new Map<number, { cmd: string; request: any }>();
    const answered = new Set<number>();
    await standBetween(
      page,
      (m) => {
        if (m.kind === 'invoke') invokes.set(m.id, { cmd: m.cmd, request: m.args?.request });
      },
      (m) => {
        if (m.kind !== 'event') answered.add(m.id);
      },
    );
    const sent = (cmd: string) => [...invokes].filter(([, i]) => i.cmd === cmd);
    await page.addInitScript(() => localStorage.setItem('orvane:local-user-name:v1', 'li'));
    await withProbe(page);
    await page.goto(`${backend.url}#/chat`);
    await page.locator('[data-testid=chat-start]').waitFor({ timeout: READY_MS - 30_000 });
    await expect.poll(() => sent('llm_default_route_get').some(([id]) => answered.has(id)), { timeout: 30_000 }).toBe(true);
    const route = await page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('llm_default_route_get'));
    expect(route).toMatchObject({ accessMode: 'byok', providerId: 'openai_compatible', modelId: 'fake-model' });

    await page.fill('[data-testid=composer-input]', '你好');
    await page.press('[data-testid=composer-input]', 'Enter');
    await expect.poll(() => sent('agent_session_bind').length, { timeout: 30_000 }).toBe(1);
    expect(sent('agent_session_bind')[0][1].request.modelRoute).toEqual(route);
    await page.close();
  }, READY_MS);

  it('signs in to a provider with the key its helper asks for, checks the sign-in and signs out', async () => {
    const page = await openPage(backend, '#/settings/providers');
    const row = page.locator('[data-testid=sign-in-openai]');
    await row.waitFor({ timeout: 60_000 });
    // Every provider by its name, and the helper's sign-in in the page's language.
    const section = page.locator('[data-testid=provider-sign-in]');
    await pictures(page, 'providers-sign-in', async (locale) => {
      const zh = locale === 'zh-CN';
      await section.evaluate((el) => el.scrollIntoView({ block: 'start' }));
      const names = await section.locator('.provider-account__name').allInnerTexts();
      expect(names.length).toBeGreaterThan(20);
      expect(names.filter((n) => /^[a-z0-9]+(-[a-z0-9]+)*$/.test(n))).toEqual([]);
      expect(await row.locator('.provider-account__name').innerText()).toBe('OpenAI');
      expect(await section.locator('[data-testid=sign-in-anthropic] [data-testid=sign-in-start-oauth]').innerText()).toBe(
        zh ? '通过 Anthropic（Claude Pro/Max） 登录' : 'Sign in with Anthropic (Claude Pro/Max)',
      );
    });
    await row.locator('[data-testid=sign-in-start-api_key]').click();
    const prompt = page.locator('[data-testid=sign-in-prompt][data-method=input]');
    await prompt.waitFor({ timeout: 30_000 });
    const input = prompt.locator('[data-testid=sign-in-input]');
    expect(await input.getAttribute('type')).toBe('password');
    await input.fill('sk-e2e-sign-in-key');
    await prompt.locator('[data-testid=sign-in-submit]').click();
    const status = () => row.locator('[data-testid=sign-in-status]').innerText().catch(() => '');
    await expect.poll(status, { timeout: 30_000 }).toBe('已验证');
    expect(await prompt.count()).toBe(0);
    const accounts = await page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('llm_provider_accounts'));
    expect(accounts.filter((a: any) => a.providerId === 'openai')).toMatchObject([
      { nonSecretConfig: { piOfficial: 'true' }, verificationStatus: 'verified', hasSecret: true },
    ]);
    expect(JSON.stringify(accounts)).not.toContain('sk-e2e-sign-in-key');
    expect(await page.evaluate(() => document.body.innerText)).not.toContain('sk-e2e-sign-in-key');

    await row.locator('[data-testid=sign-in-check]').click();
    await expect.poll(status, { timeout: 30_000 }).toBe('已验证');
    await row.locator('[data-testid=sign-in-logout]').click();
    await expect.poll(status, { timeout: 30_000 }).toBe('验证失败');
    const log = readFileSync(path.join(path.dirname(backend.dataHome), 'logs', 'orvane-diagnostics.log'), 'utf8');
    expect(log).not.toContain('sk-e2e-sign-in-key');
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
    // The package waits after two of its twelve chunks until the percent is pictured.
    const { backend, feed, own } = await start(
      { version: '0.6.0', notes: '修复', executableScript: relaunchScript, chunks: 12, holdAfter: 2 },
      { ORVANE_SHELL_PORT: port, ORVANE_SHELL_TOKEN: token },
    );
    const page = await openPage(backend, '#/settings/general');
    const button = page.locator('[data-testid=update-control-button]');
    await expect.poll(() => button.innerText().catch(() => ''), { timeout: 40_000 }).toMatch(/^下载 \d{1,2}%$/);
    await pictures(page, 'topbar-downloading-percent', async (locale) =>
      expect(await button.innerText()).toMatch(locale === 'zh-CN' ? /^下载 \d{1,3}%$/ : /^Downloading \d{1,3}%$/),
    );
    feed!.release();
    await expect.poll(() => button.innerText(), { timeout: 40_000 }).toBe('重启更新');
    expect(await button.getAttribute('title')).toBe('版本 0.6.0\n\n更新说明：\n修复');
    await pictures(page, 'topbar-restart', async (locale) =>
      expect(await button.innerText()).toBe(locale === 'zh-CN' ? '重启更新' : 'Restart to update'),
    );
    expect(existsSync(path.join(own.root, 'app.previous', 'orvane'))).toBe(true);
    expect(readFileSync(path.join(own.app, 'resources', 'release.txt'), 'utf8')).toBe('0.6.0');

    await page.evaluate(() => (window as any).__orvaneProbe.upsertAgentRun({ executionId: 'run-1', sessionId: 'session-1', status: 'running' }));
    await button.click();
    await expect.poll(() => page.innerText('[data-testid=update-control-blocked]')).toBe('有任务正在运行，完成后再重启更新。');
    await pictures(page, 'topbar-restart-blocked', async (locale) =>
      expect(await page.innerText('[data-testid=update-control-blocked]')).toBe(
        locale === 'zh-CN' ? '有任务正在运行，完成后再重启更新。' : 'A task is still running. Restart after it finishes.',
      ),
    );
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
    const { backend } = await start({ version: '0.6.0', notes: '', executableScript: relaunchScript, withLength: false, chunks: 12, holdAfter: 2 });
    const page = await openPage(backend, '#/settings/general');
    const button = page.locator('[data-testid=update-control-button]');
    await expect.poll(() => button.innerText().catch(() => ''), { timeout: 40_000 }).toBe('下载中');
    await pictures(page, 'topbar-downloading', async (locale) => expect(await button.innerText()).toBe(locale === 'zh-CN' ? '下载中' : 'Downloading'));
    await page.close();

    const dead = await start(null);
    const failed = await openPage(dead.backend, '#/settings/general');
    const retry = failed.locator('[data-testid=update-control-button]');
    await expect.poll(() => retry.innerText().catch(() => ''), { timeout: 20_000 }).toBe('重试更新');
    // The stored failure's toast comes back on the next page once closed.
    const toast = failed.locator('[data-testid=toast][data-code="OVX-UPDATE-5001"]');
    await toast.waitFor();
    await toast.locator('.toast__close').click();
    await expect.poll(() => toast.count()).toBe(0);
    await failed.evaluate(() => (location.hash = '#/report-bug'));
    await expect.poll(() => toast.count(), { timeout: 10_000 }).toBe(1);
    await failed.evaluate(() => (location.hash = '#/settings/general'));
    await pictures(failed, 'topbar-retry', async (locale) => expect(await retry.innerText()).toBe(locale === 'zh-CN' ? '重试更新' : 'Retry update'));
    await failed.close();
  }, 180_000);
});
