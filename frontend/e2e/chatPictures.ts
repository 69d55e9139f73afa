// Pictures of chat screens: each is checked for what a person would object
// to (horizontal scroll, the list, composer and send button outside the
// viewport or overlapping, stray catalogue keys, Chinese in the English
// screens outside the conversation's own text), kept with the test output
// and compared with its reference picture in e2e/reference
// (ORVANE_UPDATE_REFERENCES=1 rewrites them).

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
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff00-\uffef]/;
const RAW_KEY = /\b(?:chat|desktopFaults|nav|plugins|settings|shell|topbar|common|inquiry|llmProviders)\.[A-Za-z][\w.]*[A-Za-z]\b/;

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}
const inside = (b: Box, w: number, h: number) => b.x >= 0 && b.y >= 0 && b.x + b.width <= w + 0.5 && b.y + b.height <= h + 0.5;
const overlap = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// What a person looking at the screen would object to.
export async function checkLayout(page: Page, locale: string, size: Size): Promise<void> {
  const scroll = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, w: window.innerWidth }));
  expect(scroll.sw, 'no horizontal scroll').toBeLessThanOrEqual(scroll.w);
  const list = await page.locator('[data-testid=chat-sidebar]').boundingBox();
  const composer = await page.locator('.composer__surface').boundingBox();
  const send = await page.locator('[data-testid=send-button]').boundingBox();
  for (const [name, box] of [['list', list], ['composer', composer], ['send', send]] as const) {
    expect(box, name).not.toBeNull();
    expect(inside(box!, size.width, size.height), `${name} inside the viewport`).toBe(true);
  }
  expect(overlap(list!, composer!), 'list and composer apart').toBe(false);
  expect(inside(send!, composer!.x + composer!.width, composer!.y + composer!.height), 'send inside the composer').toBe(true);
  const text = await page.evaluate(() => {
    const clone = document.body.cloneNode(true) as HTMLElement;
    // The conversation's own text is whatever the user wrote.
    clone.querySelectorAll('.chat-message__body, .chat-bubble').forEach((e) => e.remove());
    return clone.innerText;
  });
  expect(text).not.toMatch(RAW_KEY);
  if (locale === 'en-US') expect(text.match(new RegExp(CJK.source, 'g')) ?? [], 'no Chinese in English').toEqual([]);
}

// Clocks, ages and ids change from run to run (a fault's line carries its incident's reference).
function masks(page: Page): Locator[] {
  return [page.locator('.session-row__meta'), page.locator('[data-mask=clock]'), page.locator('.llm-status'), page.locator('.agent-run-fault__code')];
}

export async function picture(page: Page, name: string, locale: string, size: Size): Promise<void> {
  await checkLayout(page, locale, size);
  await page.evaluate(() => document.fonts.ready);
  const file = `chat-${name}-${locale}-${size.width}x${size.height}.png`;
  const shot = await page.screenshot({ mask: masks(page), animations: 'disabled', caret: 'hide' });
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
export async function useLocale(page: Page, locale: string): Promise<void> {
  await page.waitForTimeout(300);
  if ((await page.getAttribute('html', 'lang')) !== locale) {
    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => page.getAttribute('html', 'lang')).toBe(locale);
  }
}
