// Rendered replies from the real agent (the scene of agentScene.ts): the
// Markdown and block roads with math, tables, code, local paths and Sources
// under the served content-security policy, the four export formats saved
// through the scripted save dialogs and read back, and their pictures.

import { afterAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import JSZip from 'jszip';
import { archiveAll, execution, openChat, READY_MS, script, send, useAgentScene } from './agentScene';
import { LOCALES, picture, SIZES } from './chatPictures';

const EXPORT_FORMATS = ['pdf', 'docx', 'xlsx', 'pptx'] as const;
const saved = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-saved-'));
// Where the scripted save dialogs put each export, one per format in this order.
const savedFile = (format: string) => path.join(saved, `answer.${format}`);

useAgentScene(async (root) => {
  await mkdir(saved, { recursive: true });
  const answers = path.join(root, 'save-answers.txt');
  await writeFile(answers, EXPORT_FORMATS.map((f) => `${savedFile(f)}\n`).join(''));
  return { ORVANE_HEADLESS_SAVE_ANSWERS: answers };
});
afterAll(() => rm(saved, { recursive: true, force: true }));

const cases = LOCALES.flatMap((locale) => SIZES.map((size) => ({ locale, size })));

// Replies drawn from Markdown: one per locale with a heading, a table, code,
// math, a local path and a Sources section; the same without math takes the
// block road.
const rich = {
  'zh-CN': {
    ask: '写一份季度报告',
    heading: '季度报告',
    reply: (math: boolean) =>
      [
        '## 季度报告',
        math ? '本季度面积公式为 $x^2 + y^2$，收入稳定。' : '本季度收入稳定。',
        '',
        '| 项目 | 数值 |',
        '|:---|---:|',
        '| 收入 | 100 |',
        '| 成本 | 60 |',
        '',
        '```ts',
        'const margin = 100 - 60;',
        '```',
        '',
        '明细见 `/home/dev/report.md:3`。',
        '',
        'Sources:',
        '- [Orvane 文档](https://example.com/docs)',
        '- 年报：https://example.com/annual',
      ].join('\n'),
    claim: '收入稳定。',
  },
  'en-US': {
    ask: 'Write a quarterly report',
    heading: 'Quarterly report',
    reply: (math: boolean) =>
      [
        '## Quarterly report',
        math ? 'The area is $x^2 + y^2$ and revenue is stable.' : 'Revenue is stable.',
        '',
        '| Item | Value |',
        '|:---|---:|',
        '| Revenue | 100 |',
        '| Cost | 60 |',
        '',
        '```ts',
        'const margin = 100 - 60;',
        '```',
        '',
        'Details in `/home/dev/report.md:3`.',
        '',
        'Sources:',
        '- [Orvane docs](https://example.com/docs)',
        '- Annual report: https://example.com/annual',
      ].join('\n'),
    claim: 'Revenue is stable.',
  },
} as const;

// The reply text in small pieces, as a provider streams it.
const pieces = (text: string) => text.match(/[\s\S]{1,24}/g) ?? [];
const violations = (page: Page) => page.evaluate(() => (window as any).__policyViolations as unknown[]);

async function unzipText(file: string, entry: string): Promise<string> {
  const zip = await JSZip.loadAsync(await readFile(file));
  const found = zip.file(entry);
  if (!found) throw new Error(`${file} has no ${entry}; it holds ${Object.keys(zip.files).join(', ')}`);
  return found.async('string');
}

describe('rendered replies', () => {
  it('draws Markdown with math and the block road without it, links a local path, and breaks no policy', async () => {
    const w = rich['zh-CN'];
    await script([{ content: pieces(w.reply(true)), pauseMs: 20 }, { content: pieces(w.reply(false)), pauseMs: 20 }]);
    const wire = await openChat(SIZES[0], 'zh-CN', { probe: false });
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    const body = page.locator('[data-testid=assistant-body]').last();
    await expect.poll(() => body.getAttribute('data-road')).toBe('markdown');
    await body.locator('.katex').first().waitFor();
    expect(await body.locator('.katex').count()).toBe(1);
    expect(await body.locator('.reply-heading').first().innerText()).toBe(w.heading);
    expect(await body.locator('table th').allInnerTexts()).toEqual(['项目', '数值']);
    expect(await body.locator('[data-testid=code-panel] pre').innerText()).toBe('const margin = 100 - 60;');
    expect(await body.locator('.reply-code__language').innerText()).toBe('ts');
    expect(await body.innerText()).not.toContain('example.com');
    // The math faces come from the asset map.
    const katexFaces = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.includes('KaTeX') && f.status === 'loaded').length;
    });
    expect(katexFaces).toBeGreaterThan(0);

    await page.locator('[data-testid=reply-sources] summary').last().click();
    expect(await page.locator('[data-testid=reply-sources] .reply-sources__link').allInnerTexts()).toEqual(['Orvane 文档', '年报']);

    // The path does not exist: both of the back end's openers refuse it, and the first refusal shows.
    const link = body.locator('a.reply-link--code');
    expect(await link.getAttribute('title')).toBe('/home/dev/report.md:3');
    const mark = wire.invokes.length;
    await link.click();
    // Only the openers: the ended run's artifact refresh may land in this window too.
    const openers = () => wire.since(mark).filter((i) => i.cmd.startsWith('open_'));
    await expect.poll(() => openers().map((i) => [i.cmd, i.args])).toEqual([
      ['open_local_reference', { path: '/home/dev/report.md', line: 3 }],
      ['open_local_path', { path: '/home/dev/report.md' }],
    ]);
    await page.locator('.toast').first().waitFor();

    await send(page, '不要公式');
    await wire.settled(await execution(wire, 1));
    await expect.poll(() => body.getAttribute('data-road')).toBe('blocks');
    expect(await body.locator('table th').allInnerTexts()).toEqual(['项目', '数值']);
    expect(await body.locator('[data-testid=code-panel] pre').innerText()).toBe('const margin = 100 - 60;');
    expect(await body.locator('a.reply-link--code').getAttribute('title')).toBe('/home/dev/report.md:3');
    expect(await violations(page)).toEqual([]);
    await page.close();
  }, READY_MS);

  it('saves the reply in each format and the files read back', async () => {
    const w = rich['zh-CN'];
    await script([{ content: [w.reply(true)] }]);
    const wire = await openChat(SIZES[0], 'zh-CN', { probe: false });
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    for (const format of EXPORT_FORMATS) {
      const mark = wire.invokes.length;
      await page.locator(`[data-testid=reply-actions] button[data-format=${format}]`).last().click();
      await expect.poll(() => wire.since(mark).find((i) => i.cmd === 'export_save_files' && wire.answers.has(i.id)), { timeout: 120_000 }).toBeTruthy();
      const call = wire.since(mark).find((i) => i.cmd === 'export_save_files')!;
      expect(call.args.files).toHaveLength(1);
      expect(Object.keys(call.args.files[0]).sort()).toEqual(['bytesBase64', 'filename']);
      expect(call.args.files[0].filename).toMatch(new RegExp(`^##-季度报告-本季度面积公式为-\\$x\\^2-\\+-y\\^2\\$，收入稳定。-[^/]*\\.${format}$`));
      expect(wire.answers.get(call.id)!.value).toBe(true);
      // The save is told, with the file's name.
      await page.locator('[data-testid=toast]', { hasText: `已导出“${call.args.files[0].filename}”。` }).waitFor({ timeout: 10_000 });
    }
    const pdf = savedFile('pdf');
    expect(execFileSync('pdffonts', [pdf], { encoding: 'utf8' })).toMatch(/NotoSansCJK\S*\s.*\syes\s/);
    const text = execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' });
    for (const part of ['季度报告', '收入', 'const margin = 100 - 60;']) expect(text).toContain(part);
    const docx = await unzipText(savedFile('docx'), 'word/document.xml');
    for (const part of ['季度报告', '<w:tbl>', '收入', 'const margin = 100 - 60;']) expect(docx, docx.slice(0, 4000)).toContain(part);
    expect(await unzipText(savedFile('xlsx'), 'xl/workbook.xml')).toMatch(/<sheet [^>]*name="Table 1"/);
    expect(await unzipText(savedFile('xlsx'), 'xl/sharedStrings.xml')).toContain('收入');
    const slides = await unzipText(savedFile('pptx'), 'ppt/slides/slide2.xml');
    expect(slides).toContain('季度报告');
    expect(await violations(page)).toEqual([]);
    await page.close();
  }, READY_MS);
});

const trueSources = (locale: keyof typeof rich) => ({
  sourceCount: 2,
  claimCount: 2,
  verifiedClaimCount: 1,
  claims: [
    {
      claimId: 'c1',
      text: rich[locale].claim,
      verdict: 'supported',
      references: [
        {
          referenceId: 'r1',
          title: locale === 'zh-CN' ? '年度报告' : 'Annual report',
          publisher: 'Orvane',
          authorityLevel: locale === 'zh-CN' ? '官方' : 'Official',
          locatorKind: 'page',
          locator: '12',
          checkedAt: '2026-01-05',
          publicUrl: 'https://example.com/annual',
          excerpt: locale === 'zh-CN' ? '收入与上季度持平。' : 'Revenue matched the last quarter.',
        },
      ],
    },
    {
      claimId: 'c2',
      text: 'x^2 + y^2',
      verdict: 'source_changed',
      references: [{ referenceId: 'r2', title: '', publisher: '', authorityLevel: 'web', locatorKind: 'url', locator: 'example.com', checkedAt: '2026-01-04' }],
    },
  ],
});

describe.each(cases)('rendered reply pictures in $locale at $size.width×$size.height', ({ locale, size }) => {
  it('shows a Markdown reply with its Sources popover open', async () => {
    const w = rich[locale];
    await script([{ content: [w.reply(true)] }]);
    await archiveAll();
    const wire = await openChat(size, locale, { probe: false });
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    await page.locator('[data-testid=assistant-body] .katex').first().waitFor();
    await page.locator('[data-testid=reply-sources] summary').click();
    const panel = await page.locator('.reply-sources__panel').boundingBox();
    expect(panel && panel.y >= 0 && panel.x + panel.width <= size.width).toBe(true);
    // The reply grew after it arrived (formulas, sources, its action bar):
    // the list has followed it to its end.
    const list = page.locator('.chat-live__list');
    await expect.poll(() => list.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight)).toBeLessThanOrEqual(1);
    await picture(page, 'markdown-reply', locale, size);
    expect(await violations(page)).toEqual([]);
    await page.close();
  }, READY_MS);

  it('shows the true-source drawer', async () => {
    const w = rich[locale];
    await script([{ content: [w.reply(false)] }]);
    await archiveAll();
    const wire = await openChat(size, locale);
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    await page.evaluate((summary) => (window as any).__orvaneProbe.patchLastReply({ trueSourceSummary: summary }), trueSources(locale));
    // The Sources popover open first: the drawer takes its place, nothing stays behind it.
    await page.locator('[data-testid=reply-sources] summary').last().click();
    await page.locator('.reply-sources__panel').last().waitFor();
    await page.locator('[data-testid=reply-actions] .reply-action--text', { hasText: /2/ }).click();
    const drawer = page.locator('[data-testid=true-sources] [role=dialog]');
    await drawer.waitFor();
    expect(await page.locator('[data-testid=reply-sources][open]').count()).toBe(0);
    const box = await drawer.boundingBox();
    expect(box!.width).toBeLessThanOrEqual(Math.min(520, size.width * 0.92) + 0.5);
    expect(box!.x + box!.width).toBeLessThanOrEqual(size.width + 0.5);
    expect(await page.locator('[data-testid=assistant-body]').last().innerText()).toContain(`${w.claim} [1]`);
    await picture(page, 'true-sources', locale, size);
    await page.close();
  }, READY_MS);
});
