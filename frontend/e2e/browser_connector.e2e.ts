// The managed browser card of the plugin detail page against the real back
// end with no browser it could launch: connect shows the step it is at, then
// why it stopped, at once and in both languages. This machine has Debian's
// Chromium (the one these tests drive), which the connector would otherwise
// fall back to; the back end is pointed at a browser path that does not
// exist, so no run finds one. The connect command is held on its way to the
// back end while the progress is pictured, then let through.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { closeToasts, expectConsoleError, launchChromium, RUNTIME_NOT_PREPARED, standBetween, startBackend, withProbe, type Backend } from './harness';
import { pictureSet } from './pictures';

expectConsoleError(RUNTIME_NOT_PREPARED);

let backend: Backend;
let browser: Browser;
let page: Page;
let root: string;

// The connect command, held until released; the progress events the page got.
let held: (() => void) | null = null;
let connects = 0;
const progress: string[] = [];

beforeAll(async () => {
  root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-browser-'));
  backend = await startBackend({
    ORVANE_RESOURCE_DIR: path.join(root, 'resources'),
    PLAYWRIGHT_MCP_EXECUTABLE_PATH: path.join(root, 'no-browser'),
  });
  browser = await launchChromium();
  page = await browser.newPage();
  await standBetween(
    page,
    (message, _toPage, toServer) => {
      if (message.kind !== 'invoke' || message.cmd !== 'browser_chrome_connect') return;
      connects += 1;
      held = toServer;
      return true;
    },
    (message) => {
      if (message.kind === 'event' && message.event === 'mcp:browser-connect-progress')
        progress.push(`${message.payload.step}:${message.payload.status}`);
    },
  );
  await withProbe(page);
}, 120_000);

afterAll(async () => {
  await page?.close();
  await browser?.close();
  await backend?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

describe('managed browser card', () => {
  it('shows the step while connecting and then that no Chrome was found', async () => {
    await page.goto(`${backend.url}#/plugins/mcp%3Aplaywright`);
    await page.locator('[data-testid=plugin-detail], [data-testid=startup-runtime-error]').first().waitFor({ timeout: 60_000 });
    if (await page.locator('[data-testid=startup-runtime-error]').count()) {
      await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
    }
    const card = page.locator('[data-testid=mcp-browser]');
    await card.waitFor();
    expect(await card.locator('[data-testid=mcp-browser-progress]').count()).toBe(0);

    const connect = card.locator('.btn--primary');
    await connect.click();
    const shown = card.locator('[data-testid=mcp-browser-progress]');
    await shown.waitFor();
    expect(await shown.getAttribute('data-step')).toBe('');
    expect(await connect.isDisabled()).toBe(true);
    await expect.poll(() => connects).toBe(1);
    // The card at the foot of the window, as a user scrolls to it.
    const toCard = () => card.evaluate((e) => e.scrollIntoView({ block: 'end' }));
    await pictureSet(page, 'browser-connector-progress', { before: toCard });

    held!();
    const failure = card.locator('[data-testid=mcp-browser-failure]');
    await failure.waitFor({ timeout: 10_000 });
    expect(progress).toEqual(['find_browser:running', 'find_browser:failed']);
    expect(await failure.getAttribute('data-step')).toBe('find_browser');
    expect(await failure.innerText()).toContain('OVX-CORE-9001');
    await expect.poll(() => card.locator('.chip').innerText()).toBe('连接失败');
    expect(await connect.isDisabled()).toBe(false);
    // The events below it name the failed attempt as one.
    expect(await page.locator('[data-testid=mcp-events] .chip').first().innerText()).toBe('启用失败');
    await pictureSet(page, 'browser-connector-failed', {
      masks: ['.fault-reference', '.plugins-events__time'],
      before: async () => {
        await closeToasts(page);
        await toCard();
      },
    });
  });
});
