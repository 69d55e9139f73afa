// Pictures of chat screens: each is checked for what a person would object
// to (horizontal scroll, the list, composer and send button outside the
// viewport or overlapping, stray catalogue keys, Chinese in the English
// screens outside the conversation's own text), kept with the test output
// and compared with its reference picture in e2e/reference
// (ORVANE_UPDATE_REFERENCES=1 rewrites them).

import { expect } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { checkText, inside, matchReference, overlap, type Size } from './pictures';

export { LOCALES, SIZES, useLocale, type Size } from './pictures';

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
  // The conversation's own text is whatever the user wrote.
  await checkText(page, locale, ['.chat-message__body', '.chat-bubble']);
}

// Clocks, ages and ids change from run to run (a fault's line carries its
// incident's reference, a conversation's folder its id).
function masks(page: Page): Locator[] {
  return [
    page.locator('.session-row__meta'),
    page.locator('[data-mask=clock]'),
    page.locator('[data-mask=path]'),
    page.locator('.llm-status'),
    page.locator('.fault-notice__code'),
  ];
}

export async function picture(page: Page, name: string, locale: string, size: Size): Promise<void> {
  await checkLayout(page, locale, size);
  await matchReference(page, `chat-${name}-${locale}-${size.width}x${size.height}.png`, masks(page));
}
