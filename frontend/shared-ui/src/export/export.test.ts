import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import {
  artifactToDocument,
  blocksFromMarkdown,
  buildArtifactDocument,
  buildExportDocument,
  documentNeedsCjkFont,
  filenameForExport,
  generateArtifactBlob,
  generateExportBlob,
  type ExportDocument,
} from '.';
import { writePdf } from './writers';

const FONT = path.resolve(import.meta.dirname, '../../../generated/NotoSansSC-Regular.otf');
const doc = (title: string, blocks: ExportDocument['blocks'] = []): ExportDocument => ({ title, blocks, createdAt: '2026-01-02T03:04:05Z' });

async function zipText(blob: Blob, name: string): Promise<string> {
  const zip = await JSZip.loadAsync(await blob.arrayBuffer());
  return (await zip.file(name)?.async('string')) ?? '';
}

async function zipNames(blob: Blob): Promise<string[]> {
  return Object.keys((await JSZip.loadAsync(await blob.arrayBuffer())).files);
}

describe('file names', () => {
  it.each([
    ['\\/:*?"<>|', 'pdf', 'orvane-export.pdf'],
    ['  Quarterly  report: Q1/Q2 ', 'docx', 'Quarterly-report-Q1-Q2.docx'],
    ['-a-', 'xlsx', 'a.xlsx'],
    ['x'.repeat(100), 'pptx', `${'x'.repeat(60)}.pptx`],
    ['中文标题', 'pdf', '中文标题.pdf'],
  ] as const)('%j as %s', (title, format, name) => {
    expect(filenameForExport(doc(title), format)).toBe(name);
  });
});

describe('blocks', () => {
  it('reads Markdown into plain blocks', () => {
    const text = '# Head\r\nline **one**\nline two\n\n1. a\n\n2) b\n- c\n* d\n```py\nx = 1\n```\n| h1 | h2 |\n|:---|---:|\n| 1 | 2 |\n```\nopen';
    expect(blocksFromMarkdown(text)).toEqual([
      { type: 'heading', level: 1, text: 'Head' },
      { type: 'paragraph', text: 'line **one**\nline two' },
      { type: 'ordered_list', items: ['a', 'b'] },
      { type: 'unordered_list', items: ['c', 'd'] },
      { type: 'code_block', language: 'py', code: 'x = 1' },
      { type: 'table', headers: ['h1', 'h2'], rows: [['1', '2']] },
      { type: 'code_block', code: 'open' },
    ]);
  });

  it('a two-dash separator is paragraph text, not a table', () => {
    expect(blocksFromMarkdown('| a |\n|--|\n| 1 |')).toEqual([{ type: 'paragraph', text: '| a |\n|--|\n| 1 |' }]);
  });

  it('structured blocks that are all blank fall back to the text', () => {
    const document = buildExportDocument({
      message: {
        role: 'assistant',
        content: 'Body text',
        contentBlocks: [{ type: 'paragraph', segments: [{ type: 'text', text: '  ' }] }, { type: 'ordered_list', items: [] }, { type: 'image' }],
      },
    });
    expect(document.blocks).toEqual([{ type: 'paragraph', text: 'Body text' }]);
    expect(document.title).toBe('Body text');
  });

  it('structured blocks win and give the title', () => {
    const document = buildExportDocument({
      content: 'ignored',
      contentBlocks: [
        { type: 'heading', segments: [{ type: 'text', text: 'Plan' }] },
        { type: 'unordered_list', items: [[{ type: 'strong', text: 'a' }, { type: 'link', text: 'b', href: 'https://x' }]] },
        { type: 'code_block', code: '   ' },
      ],
    });
    expect(document.blocks).toEqual([
      { type: 'heading', level: 2, text: 'Plan' },
      { type: 'unordered_list', items: ['ab'] },
    ]);
    expect(document.title).toBe('Plan');
    expect(buildExportDocument({}).title).toBe('Orvane export');
  });

  it('an unknown format fails by name', async () => {
    await expect(generateExportBlob(doc('t'), 'odt')).rejects.toThrow('Unsupported export format: odt');
    await expect(generateArtifactBlob({ kind: 'document', title: 't' }, 'odt')).rejects.toThrow('Unsupported export format: odt');
  });
});

describe('artifacts', () => {
  it.each([
    ['pptx wins', ['docx', 'pptx'], 'presentation'],
    ['xlsx next', ['pdf', 'xlsx'], 'spreadsheet'],
    ['else a document', ['pdf'], 'document'],
  ])('%s', (_name, formats, kind) => {
    expect(buildArtifactDocument({ content: 'x', formats }).kind).toBe(kind);
  });

  it('a presentation of only code is one slide with the whole content', () => {
    const artifact = buildArtifactDocument({ request: 'Make slides', content: '```js\nx()\n```', formats: ['pptx'] });
    expect(artifact.title).toBe('Make slides');
    expect(artifact.slides).toEqual([{ title: 'Make slides', bullets: ['```js\nx()\n```'] }]);
  });

  it('a presentation starts slides at headings and keeps the last table', () => {
    const artifact = buildArtifactDocument({ content: 'intro\n# One\n- a\n| h |\n|---|\n| 1 |\n\n| k |\n|---|\n| 2 |', formats: ['pptx'] });
    expect(artifact.title).toBe('One');
    expect(artifact.slides).toEqual([
      { title: 'One', bullets: ['intro'] },
      { title: 'One', bullets: ['a'], table: { headers: ['k'], rows: [['2']] } },
    ]);
  });

  it('a spreadsheet without tables is one sheet 内容', () => {
    const artifact = buildArtifactDocument({ content: '# T\n- a\n- b\n```\nc\n```', formats: ['xlsx'] });
    expect(artifact.worksheets).toEqual([
      { name: '内容', headers: ['类型', '内容'], rows: [['heading', 'T'], ['unordered_list', 'a\nb'], ['code', 'c']] },
    ]);
  });

  it('a document is one section per block and reads back as blocks', () => {
    const artifact = buildArtifactDocument({ request: 'r', content: 'p\n- a\n```sh\nls\n```', formats: ['docx'] });
    expect(artifact.sections?.map((s) => s.title)).toEqual(['正文', '要点', 'sh']);
    expect(artifactToDocument(artifact).blocks).toEqual([
      { type: 'paragraph', text: 'r' },
      { type: 'heading', level: 2, text: '正文' },
      { type: 'paragraph', text: 'p' },
      { type: 'heading', level: 2, text: '要点' },
      { type: 'unordered_list', items: ['a'] },
      { type: 'heading', level: 2, text: 'sh' },
      { type: 'paragraph', text: 'ls' },
    ]);
  });
});

describe('writers', () => {
  const seven = doc('Seven', [
    { type: 'heading', level: 1, text: 'H' },
    { type: 'paragraph', text: 'P1' },
    { type: 'ordered_list', items: ['a', 'b'] },
    { type: 'paragraph', text: 'P2' },
    { type: 'ordered_list', items: ['c'] },
    { type: 'code_block', code: 'x = 1' },
    { type: 'unordered_list', items: ['u'] },
  ]);

  it('seven blocks make a deck of five slides', async () => {
    const file = await generateExportBlob(seven, 'pptx');
    expect(file.mimeType).toBe('application/vnd.openxmlformats-officedocument.presentationml.presentation');
    expect((await zipNames(file.blob)).filter((n) => /^ppt\/slides\/slide\d+\.xml$/.test(n))).toHaveLength(5);
    expect(await zipText(file.blob, 'ppt/slides/slide3.xml')).toContain('1. a');
  });

  it('two ordered lists share one numbering definition', async () => {
    const file = await generateExportBlob(seven, 'docx');
    const body = await zipText(file.blob, 'word/document.xml');
    const numbering = await zipText(file.blob, 'word/numbering.xml');
    const ids = [...body.matchAll(/<w:numId w:val="(\d+)"\/>/g)].map((m) => m[1]);
    expect(ids.length).toBeGreaterThanOrEqual(3);
    expect(numbering).toContain('%1.');
    expect(body).toContain('Title');
  });

  it('an answer without tables is one sheet Content', async () => {
    const file = await generateExportBlob(seven, 'xlsx');
    expect(await zipText(file.blob, 'xl/workbook.xml')).toMatch(/<sheet [^>]*name="Content"/);
    const strings = await zipText(file.blob, 'xl/sharedStrings.xml');
    for (const text of ['Type', 'Content', 'Extra', 'ordered_list', 'code_block']) expect(strings).toContain(`>${text}<`);
  });

  it('tables make one sheet each', async () => {
    const file = await generateExportBlob(doc('T', [{ type: 'table', headers: ['a'], rows: [['1']] }, { type: 'table', headers: ['b'], rows: [] }]), 'xlsx');
    const book = await zipText(file.blob, 'xl/workbook.xml');
    expect([...book.matchAll(/<sheet [^>]*name="([^"]+)"/g)].map((m) => m[1])).toEqual(['Table 1', 'Table 2']);
  });

  it.each([
    ['Han', '中文', true],
    ['kana only', 'かな', true],
    ['Hangul', '한국어', true],
    ['CJK punctuation', 'a、b', true],
    ['full-width forms', 'ＡＢＣ', true],
    ['Latin and Cyrillic', 'Hello мир — ok', false],
  ])('%s needs the CJK face: %s', (_name, text, needed) => {
    expect(documentNeedsCjkFont(doc('t', [{ type: 'paragraph', text }]))).toBe(needed);
  });

  it('a PDF that needs the CJK face fails when it cannot be fetched', async () => {
    const failing = (async () => new Response('', { status: 404 })) as unknown as typeof fetch;
    await expect(writePdf(doc('标题'), failing)).rejects.toThrow();
  });

  it('a Chinese PDF embeds the Noto CJK face and keeps its text', async () => {
    const font = readFileSync(FONT);
    const fetchFont = (async () => new Response(font)) as unknown as typeof fetch;
    const bytes = await writePdf(doc('报告', [{ type: 'paragraph', text: '你好，世界 かな' }]), fetchFont);
    const dir = mkdtempSync(path.join(tmpdir(), 'orvane-pdf-'));
    const file = path.join(dir, 'a.pdf');
    writeFileSync(file, bytes);
    expect(execFileSync('pdffonts', [file], { encoding: 'utf8' })).toMatch(/NotoSansCJK.*yes/);
    expect(execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' })).toContain('你好，世界');
  }, 120_000);

  it('a Latin PDF never fetches the face', async () => {
    const never = (async () => {
      throw new Error('fetched');
    }) as unknown as typeof fetch;
    const bytes = await writePdf(doc('Report', [{ type: 'paragraph', text: 'Plain' }]), never);
    expect(new TextDecoder().decode(bytes.slice(0, 5))).toBe('%PDF-');
  });
});
