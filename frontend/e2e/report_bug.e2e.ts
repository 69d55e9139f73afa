// The bug report page against the real back end and the loopback cloud, with
// the start-up gate in "error" (the back end's resource folder is empty, so
// the runtime cannot be prepared): a fault's "Report issue" hands the fault
// to the page, the report goes to the cloud with it, the history lists it,
// and a support message goes out too. Pictures in both languages and sizes.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { coveredControls, expectConsoleError, launchChromium, RUNTIME_NOT_PREPARED, screenshot, startBackend, withProbe, type Backend } from './harness';
import { startFakeCloud, type FakeCloud } from './fakeCloud';
import { LOCALES, pictureSet, SIZES, useLocale } from './pictures';

// Its back end has no agent runtime to prepare, on purpose.
expectConsoleError(RUNTIME_NOT_PREPARED);

// How long a screen may take to follow the back end (the machine may be busy).
const WAIT_MS = 15_000;

let cloud: FakeCloud;
let backend: Backend;
let browser: Browser;
let emptyResources: string;

beforeAll(async () => {
  emptyResources = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-resources-'));
  cloud = await startFakeCloud();
  backend = await startBackend({ ORVANE_RESOURCE_DIR: emptyResources }, undefined, { settings: { orvane_proxy_url: cloud.url } });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await cloud?.stop();
  await rm(emptyResources, { recursive: true, force: true });
});

const FAULT = { schemaVersion: 1, code: 'OVX-CLOUD-2102', incidentId: '5d3c2b1a-0f9e-4d8c-b7a6-112233445566' };

// What the user typed is theirs; everything else follows the language.
const OWN = ['[data-testid=report-title]', '[data-testid=report-description]', '.report-history__title'];
const MASKS = ['.llm-status', '[data-mask=time]', '[data-mask=receipt]'];
const pictures = (page: Page, name: string, focus?: string) =>
  pictureSet(page, `report-bug-${name}`, {
    own: OWN,
    masks: MASKS,
    before: focus ? () => page.locator(focus).evaluate((e) => e.scrollIntoView({ block: 'start' })) : undefined,
  });

describe('report bug page with the runtime not ready', () => {
  it('takes the fault a toast hands over, sends it to the cloud and lists the report', async () => {
    const page = await browser.newPage({ viewport: SIZES[0] });
    await withProbe(page);
    await page.goto(`${backend.url}#/chat`);
    await page.locator('[data-testid=startup-runtime-error]').waitFor({ timeout: 60_000 });

    // A fault toast over the closed chat; its "Report issue" opens the page with the fault.
    // The code is reported automatically as well: that report reaches the cloud first.
    await page.evaluate((fault) => (window as any).__orvaneProbe.pushFault(fault, { context: { operation: 'chat.cloud.sync', sourceKind: 'shell_ipc' } }), FAULT);
    await expect.poll(() => cloud.requests('POST', '/bug-reports').then((r) => r.length), { timeout: 20_000 }).toBe(1);
    await page.locator('[data-testid=toast]').getByRole('button', { name: '报告问题' }).click();
    await page.locator('[data-testid=report-staged-fault]').waitFor();
    expect(await page.evaluate(() => location.hash)).toBe('#/report-bug');
    expect(await page.getAttribute('[data-testid=report-staged-fault]', 'data-code')).toBe('OVX-CLOUD-2102');
    expect(await page.innerText('[data-testid=report-staged-fault]')).toContain('5D3C2B1A0F9E');
    await expect.poll(() => page.locator('[data-testid=report-history-item]').count(), { timeout: WAIT_MS }).toBe(1);
    expect(await page.innerText('[data-testid=report-history-item]')).toContain('自动报告');
    // The automatic report's title and time read in the page's language, never as stored.
    const when = page.locator('[data-testid=report-history-item] [data-mask=time]');
    expect(await when.innerText()).toMatch(/^\d{4}年\d{1,2}月\d{1,2}日 \d{2}:\d{2}$/);
    expect(await page.innerText('.report-history__title')).toBe('前端未处理异常');
    await useLocale(page, 'en-US');
    await expect.poll(() => page.innerText('.report-history__title')).toBe('Unhandled page error');
    expect(await when.innerText()).toMatch(/^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2}\s?[AP]M$/);
    await useLocale(page, 'zh-CN');

    await page.fill('[data-testid=report-title]', '同步一直失败');
    await page.fill('[data-testid=report-description]', '打开应用后，对话同步每次都失败。');
    await page.fill('[data-testid=report-contact]', 'me@example.com');
    const carried = await page.locator('[data-testid=report-contents] li').evaluateAll((items) => items.map((li) => li.getAttribute('data-item')));
    expect(carried).toEqual(['text', 'page', 'fault', 'versionPlatform', 'recentLogs', 'connectivity', 'settingsSnapshot', 'noEmail', 'installId']);
    await pictures(page, 'form');

    await page.click('[data-testid=report-send]');
    await expect.poll(() => page.locator('[data-testid=report-sent]').count(), { timeout: 30_000 }).toBe(1);
    expect(await page.innerText('[data-testid=report-sent]')).toContain('br-2');
    expect(await page.locator('[data-testid=report-staged-fault]').count()).toBe(0);
    const [, report] = await cloud.requests('POST', '/bug-reports');
    expect(report.body).toMatchObject({
      title: '同步一直失败',
      description: '打开应用后，对话同步每次都失败。\n\n联系方式：me@example.com',
      current_page: '/chat',
      error_code: 'OVX-CLOUD-2102',
      incident_id: FAULT.incidentId,
      operation: 'chat.cloud.sync',
      source_kind: 'shell_ipc',
      source: 'manual',
      trigger_kind: 'manual_feedback',
      locale: 'zh-CN',
    });
    expect(report.body.diagnostics.connectivity.map((c: any) => c.ok)).toEqual([true, true]);
    await expect.poll(() => page.locator('[data-testid=report-history-item]').count(), { timeout: WAIT_MS }).toBe(2);
    expect(await page.locator('[data-testid=report-history-item]').first().innerText()).toContain('同步一直失败');
    await pictures(page, 'sent', '[data-testid=report-sent]');

    // A support message: what the user wrote and a little about the install, no diagnostics.
    await page.click('[data-testid=report-kind-support]');
    expect(await page.locator('[data-testid=report-history]').count()).toBe(0);
    await page.fill('[data-testid=report-title]', '想了解团队版');
    await page.fill('[data-testid=report-description]', '请联系我。');
    await page.click('[data-testid=report-send]');
    await expect.poll(() => page.locator('[data-testid=report-sent]').count(), { timeout: 30_000 }).toBe(1);
    const [message] = await cloud.requests('POST', '/support/messages');
    expect(message.body).toMatchObject({ subject: '想了解团队版', message: '请联系我。', page_url: '/chat', source: 'desktop', user_email: null });

    // The page opened again holds no fault: the hand-off is taken once.
    await page.goto(`${backend.url}#/chat`);
    await page.locator('[data-testid=startup-runtime-error]').waitFor();
    await page.getByRole('link', { name: '报告问题' }).click();
    await page.locator('[data-testid=report-form]').waitFor();
    expect(await page.locator('[data-testid=report-staged-fault]').count()).toBe(0);
    await page.close();
  }, 240_000);

  it('keeps fault toasts off the field the user fills in and the diagnostics checkbox', async () => {
    const page = await browser.newPage({ viewport: SIZES[0] });
    await withProbe(page);
    await page.goto(`${backend.url}#/report-bug`);
    await page.locator('[data-testid=report-form]').waitFor({ timeout: 60_000 });
    for (const [i, code] of ['OVX-AUTH-1005', 'OVX-CLOUD-2102', 'OVX-LLM-2202', 'OVX-STORAGE-4103', 'OVX-STORAGE-4103'].entries()) {
      await page.evaluate(([c, n]) => (window as any).__orvaneProbe.pushFault({ schemaVersion: 1, code: c, incidentId: `00000000-0000-4000-8000-00000000000${n}` }), [code, i] as const);
    }
    await expect.poll(() => page.locator('[data-testid=toast]').count()).toBe(3);
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await page.locator('[data-testid=report-contact]').scrollIntoViewIfNeeded();
        await page.fill('[data-testid=report-contact]', 'me@example.com');
        await page.waitForTimeout(500);
        const covered = await coveredControls(page);
        expect(covered.filter((c) => /^(?:report-contact|report-system-logs|联系方式|Contact)/.test(c) || /诊断日志|diagnostics log/i.test(c))).toEqual([]);
        await screenshot(page, `report-bug-toasts-${locale}-${size.width}x${size.height}`);
      }
    }
    await useLocale(page, 'zh-CN');
    await page.close();
  });
});
