import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { adapterScript, launchChromium, startBackend, waitForOutput, type Backend } from './harness';

let backend: Backend;
let browser: Browser;

beforeAll(async () => {
  backend = await startBackend();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe('the page against the real back end', () => {
  it('renders the Chinese start screen with the app info and asks for the window', async () => {
    const page = await browser.newPage();
    const problems: string[] = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(e.message));

    const response = await page.goto(backend.url);
    expect(response?.headers()['content-security-policy']).toMatch(/style-src 'self' 'unsafe-inline' 'nonce-\d+'/);
    expect(await page.getAttribute('html', 'lang')).toBe('zh-CN');

    await expect.poll(() => page.textContent('[data-testid=start-version]')).toMatch(/^Orvane 版本 \S+$/);
    expect(await page.textContent('[data-testid=start-data-dir]')).toBe(
      `数据目录：${backend.dataHome}/com.orvanix.desktop`,
    );
    await waitForOutput(backend, '前端首屏已就绪，主窗口已显示');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('answers through the page adapter and turns an unknown command into the generic fault', async () => {
    const page = await browser.newPage();
    await page.goto(backend.url);
    // Evaluated through the debugging protocol, so the page's policy does not apply to the injected adapter.
    await page.evaluate(await adapterScript());
    const info = await page.evaluate(() => (window as any).__orvaneE2E.invoke('get_app_info'));
    expect(info).toMatchObject({ name: 'Orvane', data_dir: `${backend.dataHome}/com.orvanix.desktop` });

    const rejected = await page.evaluate(async () => {
      const shell = (window as any).__orvaneE2E;
      return Promise.all(
        ['get_app', 'GET_APP_INFO', 'no_such_command'].map((cmd) =>
          shell.invoke(cmd).then(
            () => ({ cmd, resolved: true }),
            (error: any) => ({ cmd, name: error.name, code: error.code, fault: error.fault }),
          ),
        ),
      );
    });
    for (const r of rejected) {
      expect(r).toMatchObject({ name: 'ShellFault', code: 'OVX-CORE-9001', fault: { schemaVersion: 1 } });
      expect((r as any).fault.incidentId).toMatch(/^[0-9a-f-]{36}$/);
    }
    await page.close();
  });
});
