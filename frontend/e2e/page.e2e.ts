import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { copyFile, mkdir, mkdtemp, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { adapterScript, BINARY, expectConsoleError, launchChromium, RUNTIME_NOT_PREPARED, screenshot, startBackend, waitForOutput, withProbe, type Backend } from './harness';

// Its back end has no agent runtime to prepare, on purpose.
expectConsoleError(RUNTIME_NOT_PREPARED);

let backend: Backend;
let browser: Browser;
let emptyResources: string;

// Most tests run against a back end whose agent runtime cannot be prepared
// (its resource folder is empty), so the start-up gate stays closed.
beforeAll(async () => {
  emptyResources = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-resources-'));
  // The cloud is a closed loopback port: the report page's history asks
  // nothing outside the machine and fails at once.
  backend = await startBackend({ ORVANE_RESOURCE_DIR: emptyResources }, undefined, {
    settings: { orvane_proxy_url: 'http://127.0.0.1:9' },
  });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(emptyResources, { recursive: true, force: true });
});

const CJK = /[\u3400-\u9fff\uff1a]/;
const RAW_KEY = /\b(?:accountMenu|auth|common|confirmation|desktopFaults|nav|selectionExplain|settings|shell|toast|topbar)\.[A-Za-z]/;

async function openPage(options: { probe?: boolean; hash?: string } = {}): Promise<{ page: Page; problems: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    // Faults of commands today's back end lacks are logged by design; anything else is a problem.
    if (m.type() === 'error' && !m.text().startsWith('[desktop-fault]')) problems.push(m.text());
  });
  if (options.probe) await withProbe(page);
  await page.goto(backend.url + (options.hash ?? ''));
  return { page, problems };
}

const visibleText = (page: Page) => page.evaluate(() => document.body.innerText);
const hashPath = (page: Page) => page.evaluate(() => location.hash);

describe('boot against the real back end', () => {
  it('marks Linux, shows the window after the first screen and gates the chat behind the runtime', async () => {
    const { page, problems } = await openPage();
    expect(await page.getAttribute('html', 'data-platform')).toBe('linux');
    expect(await page.getAttribute('html', 'class')).toContain('platform-linux');
    expect(await page.getAttribute('html', 'lang')).toBe('zh-CN');
    await waitForOutput(backend, '前端首屏已就绪，主窗口已显示');

    // Preparation fails as the runtime fault.
    const message = page.locator('[data-testid=startup-runtime-message]');
    await message.waitFor();
    // What is wrong, what to do, and the code and reference, a line each.
    const lines = (await message.innerText()).split('\n').filter(Boolean);
    expect(lines[0]).toBe('Orvane Agent Runtime 未就绪');
    expect(lines[1]).toBe('请打开执行环境检查并按提示完成修复。');
    expect(lines[2]).toMatch(/^错误代码：OVX-RUNTIME-3001 · 参考号：[0-9A-F]{12}$/);
    await screenshot(page, 'startup-not-ready-zh-CN');
    // The runtime's name once, in either language.
    await page.click('[data-testid=lang-switch]');
    await expect.poll(async () => (await message.innerText()).split('\n')[0]).toBe('Orvane Agent Runtime is not ready');
    await screenshot(page, 'startup-not-ready-en-US');
    await page.click('[data-testid=lang-switch]');
    await expect.poll(async () => (await message.innerText()).split('\n')[0]).toBe(lines[0]);

    await page.click('[data-testid=startup-retry]');
    await page.locator('[data-testid=startup-runtime-message]').waitFor();
    await expect.poll(async () => (await page.locator('[data-testid=startup-runtime-message]').innerText()).split('\n').filter(Boolean)[2]).not.toBe(lines[2]);
    expect(await page.locator('.topbar').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps the recovery routes usable while the runtime is not ready', async () => {
    const { page } = await openPage({ hash: '#/settings/general?focusSection=runtime' });
    await page.locator('[data-testid=page-title]').waitFor();
    expect(await page.innerText('[data-testid=page-title]')).toBe('通用设置');
    await page.click('[data-testid=rail-plugins]');
    await page.locator('[data-testid=startup-runtime-error]').waitFor();
    await page.getByRole('link', { name: '报告问题' }).click();
    await page.locator('[data-testid=page-title]').waitFor();
    expect(await hashPath(page)).toBe('#/report-bug');
    await page.close();
  });

  it('shows the crash screen when a lazily loaded page cannot arrive', async () => {
    // The chunk the test holds back, and the boundary's record of the render it broke.
    expectConsoleError(/^Failed to load resource: net::ERR_FAILED/);
    expectConsoleError(/^\[desktop-fault\] .*OVX-CORE-9001.*operation: desktop\.startup\.react_render/);
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    const chunk = /\/assets\/ReportBugPage-[^/]+\.js$/;
    await page.route(chunk, (route) => route.abort());
    await page.goto(`${backend.url}#/report-bug`);
    const crash = page.locator('[data-testid=crash-screen]');
    await crash.waitFor();
    const text = await crash.innerText();
    expect(text).toContain('Orvane 遇到了内部故障');
    expect(text).toContain('错误代码：OVX-CORE-9001');
    expect(text).toMatch(/参考号：[0-9A-F]{12}/);
    expect(text).not.toMatch(/ReportBugPage|import|fetch/i);
    // The boundary's own line is the only trace of the render failure.
    expect(errors.filter((e) => /dynamically imported|ReportBugPage/.test(e))).toEqual([]);
    await page.unroute(chunk);
    await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: '重试' }).click()]);
    await page.locator('[data-testid=page-title]').waitFor();
    await page.close();
  });

  it('answers through the page adapter and turns an unknown command into the generic fault', async () => {
    const { page } = await openPage();
    await page.evaluate(await adapterScript());
    const info = await page.evaluate(() => (window as any).__orvaneE2E.invoke('get_app_info'));
    expect(info).toMatchObject({ name: 'Orvane', data_dir: `${backend.dataHome}/com.orvanix.desktop` });
    const rejected = await page.evaluate(() =>
      (window as any).__orvaneE2E.invoke('no_such_command').catch((e: any) => ({ code: e.code, fault: e.fault })),
    );
    expect(rejected).toMatchObject({ code: 'OVX-CORE-9001', fault: { schemaVersion: 1 } });
    await page.close();
  });
});

describe('a damaged runtime archive', () => {
  // The page reports the damaged runtime it is shown.
  expectConsoleError(/OVX-RUNTIME-3003/);
  let damaged: Backend;
  let resources: string;
  beforeAll(async () => {
    // The build's resources, but a Node runtime archive that is not the one its manifest names.
    resources = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-damaged-'));
    const built = path.resolve(path.dirname(BINARY), 'resources');
    await symlink(path.join(built, 'agent-runtime'), path.join(resources, 'agent-runtime'));
    const node = path.join(resources, 'platform-node-runtime', 'linux-x64');
    await mkdir(node, { recursive: true });
    await copyFile(path.join(built, 'platform-node-runtime', 'linux-x64', 'platform-node-runtime.json'), path.join(node, 'platform-node-runtime.json'));
    await writeFile(path.join(node, 'node-runtime-linux-x64.tar.gz'), 'not the archive');
    damaged = await startBackend({ ORVANE_RESOURCE_DIR: resources });
  });
  afterAll(async () => {
    await damaged?.stop();
    await rm(resources, { recursive: true, force: true });
  });

  it('says in one language that a runtime component is damaged and what to do', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(damaged.url);
    const message = page.locator('[data-testid=startup-runtime-message]');
    await expect.poll(() => message.getAttribute('data-code').catch(() => null), { timeout: 60_000 }).toBe('OVX-RUNTIME-3003');
    const lines = async () => (await message.innerText()).split('\n').filter(Boolean);
    expect((await lines()).slice(0, 2)).toEqual(['执行环境组件校验失败', '组件可能不完整或已损坏，请打开执行环境检查进行修复。']);
    await screenshot(page, 'startup-damaged-zh-CN');
    await page.click('[data-testid=lang-switch]');
    await expect.poll(lines).toEqual([
      'A runtime component failed verification',
      'The component may be incomplete or damaged. Open the runtime check to repair it.',
      expect.stringMatching(/^Error code: OVX-RUNTIME-3003 · Reference: [0-9A-F]{12}$/),
    ]);
    expect(await page.innerText('[data-testid=startup-runtime-error]')).not.toMatch(CJK);
    await screenshot(page, 'startup-damaged-en-US');
    await page.close();
  }, 90_000);
});

describe('a runtime that prepares', () => {
  let ready: Backend;
  beforeAll(async () => {
    ready = await startBackend();
  });
  afterAll(async () => {
    await ready?.stop();
  });

  it('passes the start-up gate with the real preparation', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(ready.url);
    await page.locator('[data-testid=local-name-screen]').waitFor({ timeout: 120_000 });
    expect(await page.locator('[data-testid=startup-runtime-error]').count()).toBe(0);
    await page.evaluate(await adapterScript());
    const state = await page.evaluate(() => (window as any).__orvaneE2E.invoke('agent_runtime_state'));
    expect(state).toMatchObject({ runtimeId: 'pi', phase: 'ready', activeRunCount: 0, lastErrorCode: null });
    await page.close();
  }, 150_000);
});

describe('routes with a ready runtime', () => {
  const cases = [
    { from: '#/', to: '#/chat' },
    { from: '#/no/such/page', to: '#/chat' },
    { from: '#/onboarding/welcome', to: '#/chat' },
    { from: '#/settings', to: '#/settings/providers', title: '模型服务' },
    { from: '#/workflows/editor', to: '#/workflows/builder', title: '工作台' },
    { from: '#/goals', to: '#/workflows/builder', title: '工作台' },
    { from: '#/adapters', to: '#/plugins?filter=mcp', title: '插件', active: 'plugins' },
    { from: '#/skills', to: '#/plugins?filter=skill', title: '插件' },
    { from: '#/tool-plugins', to: '#/plugins?filter=installed', title: '插件' },
    { from: '#/plugins/some-plugin', to: '#/plugins/some-plugin', title: '插件详情', active: 'plugins' },
    { from: '#/social-platforms', to: '#/social-platforms', active: 'social' },
    { from: '#/auth/verify-otp', to: '#/auth/register', title: '注册 Orvane' },
    { from: '#/auth/confirm-name', to: '#/auth/login', title: '登录 Orvane' },
  ];

  it('redirects, guards and highlights as the table says', async () => {
    const { page, problems } = await openPage({ probe: true });
    await page.locator('[data-testid=startup-runtime-error]').waitFor();
    await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
    for (const c of cases) {
      await page.evaluate((hash) => (location.hash = hash), c.from);
      await expect.poll(() => hashPath(page), { timeout: 5_000 }).toBe(c.to);
      if (c.title) await expect.poll(() => page.innerText('[data-testid=page-title]').catch(() => '')).toBe(c.title);
      if (c.active) {
        // The rail follows the route on a render of its own.
        await expect.poll(() => page.getAttribute(`[data-testid=rail-${c.active}]`, 'aria-current')).toBe('page');
        expect(await page.locator('[aria-current=page]').count()).toBe(1);
      }
    }
    expect(problems).toEqual([]);
    await page.close();
  });

  it('asks for a local name before the chat and opens it once the name is saved', async () => {
    const { page } = await openPage({ probe: true });
    await page.locator('[data-testid=startup-runtime-error]').waitFor();
    await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
    await page.locator('[data-testid=local-name-screen]').waitFor();
    await page.fill('#local-user-name', 'x'.repeat(41));
    await page.press('#local-user-name', 'Enter');
    await page.locator('.local-name-form__problem').waitFor();
    await page.fill('#local-user-name', '  li  ');
    await page.press('#local-user-name', 'Enter');
    await page.locator('[data-testid=window-shell]').waitFor();
    expect(await page.innerText('[data-testid=account-avatar]')).toBe('LI');
    expect(await page.evaluate(() => localStorage.getItem('orvane:local-user-name:v1'))).toBe('li');
    await page.close();
  });
});

describe('faults and languages on screen', () => {
  it('shows a plain-text rejection as OVX-CORE-9001 with its reference, never the raw text', async () => {
    const { page } = await openPage({ probe: true, hash: '#/report-bug' });
    await page.locator('[data-testid=page-title]').waitFor();
    // The history's answer settles the page before its texts are read.
    await page.locator('[data-testid=report-history-fault]').waitFor();
    await page.evaluate(() => {
      const probe = (window as any).__orvaneProbe;
      return probe.invokeCommand('no_such_command', { path: '/home/someone/secret' }).catch((fault: unknown) => probe.pushFault(fault));
    });
    const toast = page.locator('[data-testid=toast]');
    await toast.waitFor();
    expect(await toast.getAttribute('data-code')).toBe('OVX-CORE-9001');
    expect(await toast.getAttribute('role')).toBe('alert');
    const text = await toast.innerText();
    expect(text).toContain('Orvane 遇到了内部故障');
    expect(text).toContain('错误代码: OVX-CORE-9001');
    expect(text).toMatch(/参考号: [0-9A-F]{12}/);
    expect(text).not.toMatch(/no_such_command|secret|command|unknown/i);

    // A network fault without a handler offers no action and closes by itself; the internal fault stays.
    await page.evaluate(() =>
      (window as any).__orvaneProbe.pushFault({ schemaVersion: 1, code: 'OVX-NET-2001', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' }),
    );
    const network = page.locator('[data-testid=toast][data-code=OVX-NET-2001]');
    await network.waitFor();
    expect(await network.locator('button', { hasText: '重试' }).count()).toBe(0);
    await network.waitFor({ state: 'detached', timeout: 8_000 });
    expect(await page.locator('[data-testid=toast][data-code=OVX-CORE-9001]').count()).toBe(1);
    await page.close();
  });

  it('switches every visible text to English and back, with no key left showing', async () => {
    const { page } = await openPage({ probe: true, hash: '#/report-bug' });
    await page.locator('[data-testid=page-title]').waitFor();
    await page.evaluate(() => (window as any).__orvaneProbe.pushFault('broken'));
    await page.locator('[data-testid=toast]').waitFor();
    const chinese = await visibleText(page);
    expect(chinese).toMatch(CJK);
    expect(chinese).not.toMatch(RAW_KEY);

    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => page.innerText('[data-testid=page-title]')).toBe('Report a bug');
    const english = await visibleText(page);
    expect(english).not.toMatch(CJK);
    expect(english).not.toMatch(RAW_KEY);
    expect(english).toContain('Orvane · connected');
    expect(english).toContain('Error code: OVX-CORE-9001');
    expect(await page.getAttribute('html', 'lang')).toBe('en-US');

    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => page.innerText('[data-testid=page-title]')).toBe('报告问题');
    expect(await visibleText(page)).toBe(chinese);
    await page.close();
  });
});

describe('selection menu', () => {
  it('offers copy and explain for text selected in readable content only, and shows a failed explanation plainly', async () => {
    // The explanation the test lets fail.
    expectConsoleError(/^\[desktop-fault\] .*OVX-CORE-9001.*operation: selection\.explain/);
    const { page } = await openPage({ hash: '#/report-bug' });
    await page.locator('[data-testid=page-title]').waitFor();
    // The report history loads after the page shows; its growth would move the text under the drag.
    await expect.poll(() => page.locator('[data-testid=report-history-reload]').isEnabled(), { timeout: 30_000 }).toBe(true);
    await page.evaluate(() => {
      const box = document.createElement('p');
      box.dataset.selectableContent = 'true';
      box.id = 'readable';
      box.textContent = '费曼学习法   是一种学习方法';
      document.querySelector('.page-body')!.append(box);
    });
    const selectAll = async (selector: string) => {
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box!.x + 1, box!.y + box!.height / 2);
      await page.mouse.down();
      await page.mouse.move(box!.x + box!.width - 1, box!.y + box!.height / 2, { steps: 5 });
      await page.mouse.up();
    };

    await selectAll('.page-header__subtitle');
    await page.waitForTimeout(200);
    expect(await page.locator('.selection-menu-card').count()).toBe(0);

    await selectAll('#readable');
    const card = page.locator('.selection-menu-card');
    await card.waitFor();
    expect(await card.getAttribute('aria-label')).toBe('划词操作');
    expect(await card.locator('.selection-menu-card__text').innerText()).toBe('费曼学习法 是一种学习方法');

    // Today's back end has no assistant command: the fixed error text shows, nothing raw.
    await card.getByRole('button', { name: '解释' }).click();
    await card.locator('.selection-menu-card__error').waitFor();
    expect(await card.innerText()).toContain('解释失败，请稍后再试。');
    expect(await card.innerText()).not.toMatch(/assistant_fallback_process|command/);

    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    await page.close();
  });
});
