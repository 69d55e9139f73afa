// The prompt shortcuts of the start screen with the real back end and agent
// (the scene of agentScene.ts): the three picker levels with their chips and
// card images from the asset map, the composed prompt reaching the model
// when sent, the provenance manifest, and a picture of every level.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { archiveAll, openChat, providerRequests, READY_MS, script, useAgentScene, watchReply } from './agentScene';
import { LOCALES, picture, SIZES, type Size } from './chatPictures';
import { inside, overlap } from './pictures';

useAgentScene();

const cases = LOCALES.flatMap((locale) => SIZES.map((size) => ({ locale, size })));

const row = (page: Page) => page.locator('[data-testid=prompt-picker-row]');
const chips = (page: Page) => page.locator('.prompt-chip').allInnerTexts();

// Every card image of the row came from the asset map at its full size.
async function imagesLoaded(page: Page): Promise<void> {
  const sizes = () =>
    page.$$eval('.prompt-card img', (images) =>
      images.map((i) => ((i as HTMLImageElement).complete ? `${(i as HTMLImageElement).naturalWidth}x${(i as HTMLImageElement).naturalHeight}` : 'loading')),
    );
  await expect.poll(async () => (await sizes()).every((s) => s !== 'loading')).toBe(true);
  expect(new Set(await sizes())).toEqual(new Set(['1500x900']));
}

// The docked row sits inside the view, below the composer and apart from it.
async function pickerPlaced(page: Page, size: Size): Promise<void> {
  const picker = (await page.locator('[data-testid=prompt-picker]').boundingBox())!;
  const composer = (await page.locator('.composer__surface').boundingBox())!;
  expect(inside(picker, size.width, size.height), 'picker inside the viewport').toBe(true);
  expect(overlap(picker, composer), 'picker and composer apart').toBe(false);
  expect(picker.y).toBeGreaterThan(composer.y + composer.height);
}

async function level(page: Page, name: string, locale: string, size: Size): Promise<void> {
  await imagesLoaded(page);
  await pickerPlaced(page, size);
  await picture(page, `prompt-${name}`, locale, size);
}

describe.each(cases)('prompt picker in $locale at $size.width×$size.height', ({ locale, size }) => {
  const zh = locale === 'zh-CN';
  it(
    'shows modes, categories and templates with their chips and writes the chosen prompt',
    async () => {
      await archiveAll();
      const { page } = await openChat(size, locale);
      expect(await page.locator('[data-testid=prompt-picker]').count()).toBe(0);
      await page.click('[data-testid=composer-input]');
      expect(await row(page).getAttribute('aria-label')).toBe(zh ? '选择场景' : 'Choose a workspace');
      expect(await row(page).locator('.prompt-card').allInnerTexts()).toEqual(['Office', 'Coding', 'Design']);
      await level(page, 'modes', locale, size);

      await page.click('.prompt-card[data-card-id=office]');
      expect(await row(page).getAttribute('aria-label')).toBe(zh ? '选择任务分类' : 'Choose a task category');
      expect(await chips(page)).toEqual([zh ? '日常办公' : 'Daily Work']);
      await level(page, 'categories', locale, size);

      await page.click('.prompt-card[data-card-id=scene-101-financial-services]');
      expect(await row(page).getAttribute('aria-label')).toBe(zh ? '选择提示词模板' : 'Choose a prompt template');
      await level(page, 'templates', locale, size);

      await page.click('.prompt-card[data-card-id=scene-101-prompt-1]');
      const text = await page.inputValue('[data-testid=composer-input]');
      expect(text.startsWith(zh ? '一、目标\n完成以下任务：\n\n请为【目标公司】' : '1. Goal\nComplete the following task:\n\nBuild a comparable company analysis for [target company]')).toBe(true);
      expect(text).toContain(zh ? '\n\n六、验收标准\n数字勾稽一致' : '\n\n6. Acceptance Criteria\nFigures reconcile');
      expect(await chips(page)).toEqual(zh ? ['日常办公', '金融服务', '可比公司分析'] : ['Daily Work', 'Financial Services', 'Comparable Company Analysis']);
      await level(page, 'selected', locale, size);
      await page.close();
    },
    READY_MS,
  );
});

describe('a chosen prompt', () => {
  it('is sent as it stands and the selection ends with the send', async () => {
    await archiveAll();
    await script([{ content: ['On it.'] }]);
    const { page } = await openChat(SIZES[0], 'en-US');
    await page.click('[data-testid=composer-input]');
    await page.click('.prompt-card[data-card-id=code]');
    await page.click('.prompt-card[data-card-id=scene-107-daily-development]');
    await page.click('.prompt-card[data-card-id=scene-107-prompt-3]');
    const prompt = await page.inputValue('[data-testid=composer-input]');
    expect(prompt).toContain('Help me fix this bug: [Bug description].');
    await page.press('[data-testid=composer-input]', 'Enter');
    await watchReply(page, 'On it.');
    const asked = (await providerRequests()).at(-1)!.body.messages.filter((m: { role: string }) => m.role === 'user').at(-1).content;
    expect(typeof asked === 'string' ? asked : asked.map((part: { text?: string }) => part.text ?? '').join('')).toContain(prompt);
    // Back on a new empty conversation: no chips, no draft coming back.
    await page.click('[data-testid=new-conversation]');
    await page.getByRole('menuitem', { name: 'Plain conversation' }).click();
    await page.locator('[data-testid=chat-start]').waitFor();
    expect(await chips(page)).toEqual([]);
    expect(await page.inputValue('[data-testid=composer-input]')).toBe('');
    await page.close();
  }, READY_MS);

  it('serves the cards under their names with a manifest that says they were drawn by the build', async () => {
    const { page } = await openChat(SIZES[0], 'zh-CN');
    const manifest = await page.evaluate(async () => (await fetch('/assets/prompt-cards/OPENVERSE-SOURCES.json')).json());
    expect(manifest.count).toBe(110);
    expect(manifest.images).toHaveLength(110);
    expect(manifest.origin).toMatch(/^Drawn for Orvane at build time/);
    for (const image of manifest.images) {
      expect(Object.keys(image).sort()).toEqual(['creator', 'filename', 'label_en', 'label_zh', 'source', 'title']);
      expect(image).toMatchObject({ creator: 'Orvane', source: 'generated' });
    }
    const card = await page.evaluate(async () => {
      const answer = await fetch('/assets/prompt-cards/prompt-card-l3-scene-121-prompt-3.png');
      return { type: answer.headers.get('content-type'), head: [...new Uint8Array(await answer.arrayBuffer()).slice(0, 4)] };
    });
    expect(card).toEqual({ type: 'image/png', head: [0x89, 0x50, 0x4e, 0x47] });
    await page.close();
  }, READY_MS);
});
