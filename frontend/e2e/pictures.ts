// Pictures of screens a person looks at: the sizes and languages every screen
// is taken in, the text checks (stray catalogue keys, Chinese in the English
// screens), and the comparison with each picture's reference in e2e/reference
// (ORVANE_UPDATE_REFERENCES=1 rewrites them). Each picture is also kept with
// the test output.

import { expect } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import { SCREENSHOT_DIR } from './harness';

const here = path.dirname(fileURLToPath(import.meta.url));
const REFERENCE_DIR = path.join(here, 'reference');
const UPDATE = process.env.ORVANE_UPDATE_REFERENCES === '1';
// Share of differing pixels a picture may have against its reference.
const TOLERANCE = 0.01;

export const SIZES = [
  { width: 1280, height: 800 },
  { width: 960, height: 600 },
];
export const LOCALES = ['zh-CN', 'en-US'] as const;
export type Size = (typeof SIZES)[number];
export type Locale = (typeof LOCALES)[number];
// Chinese characters and punctuation; the full-width bar "｜" joins labels in both languages.
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff00-\uff5b\uff5d-\uffef]/;
const RAW_KEY = /\b(?:accountMenu|auth|chat|desktopFaults|nav|plugins|settings|llmProviders|updater|shell|topbar|common|inquiry|imRuntime|pathChooser|workflows|nodes|promotion)\.[A-Za-z][\w.]*[A-Za-z]\b/;

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}
export const inside = (b: Box, w: number, h: number) => b.x >= 0 && b.y >= 0 && b.x + b.width <= w + 0.5 && b.y + b.height <= h + 0.5;
export const overlap = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// The visible text, less what the user wrote themselves (`own`), holds no
// catalogue key and, in English, no Chinese.
export async function checkText(page: Page, locale: string, own: string[] = []): Promise<void> {
  const text = await page.evaluate((selectors) => {
    const clone = document.body.cloneNode(true) as HTMLElement;
    for (const selector of selectors) clone.querySelectorAll(selector).forEach((e) => e.remove());
    // A detached copy is not laid out, so its text runs one element into the
    // next ("chat." + "Install" reads as a key): a space after each element.
    clone.querySelectorAll('*').forEach((e) => e.after(' '));
    return clone.innerText;
  }, own);
  expect(text).not.toMatch(RAW_KEY);
  if (locale === 'en-US') expect(text.match(new RegExp(CJK.source, 'g')) ?? [], 'no Chinese in English').toEqual([]);
}

// Takes the picture (with `masks` over what changes from run to run) and
// compares it with its reference.
export async function matchReference(page: Page, file: string, masks: Locator[]): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  // Pictures (the prompt cards, say) arrive after the screen on a busy machine.
  await page.waitForFunction(() => [...document.images].every((image) => image.complete), undefined, { timeout: 30_000 });
  const shot = await page.screenshot({ mask: masks, animations: 'disabled', caret: 'hide' });
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await writeFile(path.join(SCREENSHOT_DIR, file), shot);
  const reference = path.join(REFERENCE_DIR, file);
  if (UPDATE || !existsSync(reference)) {
    expect(UPDATE, `reference ${file} missing; run with ORVANE_UPDATE_REFERENCES=1`).toBe(true);
    await mkdir(REFERENCE_DIR, { recursive: true });
    await writeFile(reference, shot);
    return;
  }
  const want = PNG.sync.read(await readFile(reference));
  const got = PNG.sync.read(shot);
  expect([got.width, got.height]).toEqual([want.width, want.height]);
  const differing = pixelmatch(want.data, got.data, undefined, want.width, want.height, { threshold: 0.1 });
  expect(differing / (want.width * want.height), `${file} against its reference`).toBeLessThanOrEqual(TOLERANCE);
}

// The language is a stored setting: switch whenever the last test left the other one.
// A page applies the stored one a moment after it loads or changes route, so
// the first call on a document and address waits that moment; later calls
// there find the language this one left.
export async function useLocale(page: Page, locale: string): Promise<void> {
  const known = await page.evaluate(() => {
    const seen = (window as any).__orvaneLocaleAt === location.href;
    (window as any).__orvaneLocaleAt = location.href;
    return seen;
  });
  if (!known) await page.waitForTimeout(300);
  if ((await page.getAttribute('html', 'lang')) !== locale) {
    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => page.getAttribute('html', 'lang')).toBe(locale);
  }
}

// One screen in every size and language: `before` runs first each time (to
// scroll, or to open a dialog that `after` closes again), then the text checks (less the user's own text, `own`) and
// the reference picture `${name}-<locale>-<w>x<h>.png`. Ends at the first
// size, in Chinese.
export async function pictureSet(
  page: Page,
  name: string,
  {
    own = [],
    masks = [],
    before,
    after,
  }: { own?: string[]; masks?: string[]; before?: () => Promise<void>; after?: () => Promise<void> } = {},
): Promise<void> {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      await before?.();
      const docScroll = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      expect(docScroll, 'no horizontal scroll').toBeLessThanOrEqual(0);
      await checkText(page, locale, own);
      await matchReference(page, `${name}-${locale}-${size.width}x${size.height}.png`, masks.map((m) => page.locator(m)));
      await after?.();
    }
  }
  await page.setViewportSize(SIZES[0]);
  await useLocale(page, 'zh-CN');
}
