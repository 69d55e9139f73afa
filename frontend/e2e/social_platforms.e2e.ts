// The social platforms page against the real back end, whose resources are
// the build's with the stand-in connector packed in: install, connect with
// the QR code appearing, the identity card, the allow-list giving
// "connected", disconnect, and a failing setup showing its raw code. Each
// card is checked and matched with its reference in both languages and two
// window sizes.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { BINARY, launchChromium, startBackend, withProbe, type Backend } from './harness';
import { checkText, LOCALES, matchReference, SIZES, useLocale } from './pictures';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');

let browser: Browser;
let backend: Backend;
let page: Page;
let resources: string;

// The build's resources, linked, with the stand-in packed as "im-runtime".
function fixtureResources(): string {
  const root = mkdtempSync(path.join(tmpdir(), 'orvane-im-resources-'));
  const built = path.join(path.dirname(BINARY), 'resources');
  for (const name of readdirSync(built)) symlinkSync(path.join(built, name), path.join(root, name));
  execFileSync(path.join(repo, 'scripts/pack-im-runtime.sh'), [
    path.join(repo, 'tests/fakes/cc_connect/cc-connect.js'),
    path.join(repo, 'tests/fakes/cc_connect/orvane-acp-bridge.mjs'),
    root,
  ]);
  return root;
}

const runtimeDir = () => path.join(backend.dataHome, 'com.orvanix.desktop', 'im-runtime', 'runtime');
function switches(value: unknown) {
  mkdirSync(runtimeDir(), { recursive: true });
  writeFileSync(path.join(runtimeDir(), 'fake-switches.json'), JSON.stringify(value));
}

beforeAll(async () => {
  resources = fixtureResources();
  browser = await launchChromium();
  backend = await startBackend({ ORVANE_RESOURCE_DIR: resources });
  page = await browser.newPage({ viewport: SIZES[0] });
  await withProbe(page);
  await page.goto(`${backend.url}#/social-platforms`);
  await page.locator('[data-testid=social-platforms-page]').waitFor({ timeout: 60_000 });
}, 120_000);

afterAll(async () => {
  await page?.close();
  await browser?.close();
  await backend?.stop();
  if (resources) rmSync(resources, { recursive: true, force: true });
});

// Nothing wider than the window, no text cut off, the card inside the window.
async function checkLayout(width: number) {
  const report = await page.evaluate(() => {
    const cut = [...document.querySelectorAll('.cc-connect-page *')].filter((el) => {
      const style = getComputedStyle(el);
      const hides = ['hidden', 'clip'].includes(style.overflowX) || style.textOverflow === 'ellipsis';
      return hides && el.textContent?.trim() && el.scrollWidth > el.clientWidth + 1;
    });
    const card = document.querySelector('.cc-connect-card')!.getBoundingClientRect();
    return {
      docScroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      pageScroll: (() => {
        const p = document.querySelector('.cc-connect-page')!;
        return p.scrollWidth - p.clientWidth;
      })(),
      cut: cut.map((el) => el.textContent),
      card: { left: card.left, right: card.right },
    };
  });
  expect(report.docScroll, 'no horizontal scroll').toBeLessThanOrEqual(0);
  expect(report.pageScroll, 'nothing wider than the page').toBeLessThanOrEqual(0);
  expect(report.cut, 'no text cut off').toEqual([]);
  expect(report.card.left).toBeGreaterThanOrEqual(0);
  expect(report.card.right).toBeLessThanOrEqual(width + 0.5);
}

// The current card in every language and size, checked and pictured.
async function picture(name: string, ready: string) {
  for (const locale of LOCALES) {
    await useLocale(page, locale);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.locator(ready).waitFor();
      await page.waitForTimeout(200);
      await checkLayout(size.width);
      await checkText(page, locale, ['[data-testid=cc-connect-user-id]']);
      await matchReference(page, `social-${name}-${locale}-${size.width}x${size.height}.png`, []);
    }
  }
  await useLocale(page, 'zh-CN');
  await page.setViewportSize(SIZES[0]);
}

describe('social platforms page', () => {
  it('installs, pairs WeChat through the QR code, allow-lists the user and disconnects', async () => {
    const primary = page.locator('[data-testid=cc-connect-primary]');
    await expect.poll(() => primary.getAttribute('data-action')).toBe('install');
    await picture('install', '[data-testid=cc-connect-card-connect]');
    await primary.click();
    await expect.poll(() => primary.getAttribute('data-action'), { timeout: 60_000 }).toBe('connect');

    switches({ setup: { awaitScan: true } });
    await primary.click();
    await page.locator('[data-testid=cc-connect-qr]').waitFor({ timeout: 60_000 });
    await picture('qr', '[data-testid=cc-connect-qr]');

    writeFileSync(path.join(runtimeDir(), 'fake-scanned'), '1');
    await page.locator('[data-testid=cc-connect-card-identity]').waitFor({ timeout: 60_000 });
    await expect.poll(() => page.locator('[data-testid=cc-connect-window]').isDisabled(), { timeout: 30_000 }).toBe(true);
    await picture('identity', '[data-testid=cc-connect-card-identity]');

    await page.fill('[data-testid=cc-connect-user-id]', ' wxid_me ');
    await page.click('[data-testid=cc-connect-confirm]');
    await page.locator('[data-testid=cc-connect-card-connected]').waitFor({ timeout: 60_000 });
    await picture('connected', '[data-testid=cc-connect-card-connected]');

    await page.click('[data-testid=cc-connect-disconnect]');
    await page.locator('[data-testid=cc-connect-card-connect]').waitFor({ timeout: 60_000 });
    await expect.poll(() => primary.getAttribute('data-action')).toBe('connect');
  }, 600_000);

  it('shows the raw code of a failing setup', async () => {
    switches({ setup: { exit: 1 } });
    await page.click('[data-testid=cc-connect-primary]');
    const code = page.locator('[data-testid=cc-connect-error-code]');
    await expect.poll(() => code.textContent(), { timeout: 60_000 }).toBe('im_runtime_setup_failed');
    await page.click('.cc-connect-card__error summary');
    await picture('error', '[data-testid=cc-connect-error-code]');
  }, 300_000);
});
