// The neutral document model of the page's exports: blocks from the chat's
// structured content or from Markdown text, answer and artifact documents,
// and their file names. Writers (writers.ts) only read what this builds.

export type ExportFormat = 'pdf' | 'docx' | 'xlsx' | 'pptx';
export const EXPORT_FORMATS: readonly ExportFormat[] = ['pdf', 'docx', 'xlsx', 'pptx'];

export const MIME_TYPES: Record<ExportFormat, string> = {
  pdf: 'application/pdf',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
};

export type ExportBlock =
  | { type: 'heading'; level: number; text: string }
  | { type: 'paragraph'; text: string }
  | { type: 'ordered_list'; items: string[] }
  | { type: 'unordered_list'; items: string[] }
  | { type: 'code_block'; language?: string; code: string }
  | { type: 'table'; headers: string[]; rows: string[][] };

export interface ExportSegmentInput {
  type?: string;
  text?: string;
  href?: string;
}

export interface ExportContentBlockInput {
  type?: string;
  level?: number;
  segments?: ExportSegmentInput[];
  items?: ExportSegmentInput[][];
  language?: string;
  code?: string;
  headers?: string[];
  rows?: string[][];
}

export interface ExportChatMessage {
  id?: string;
  role: 'user' | 'assistant' | 'system' | 'tool' | 'tool_call';
  content: string;
  createdAt?: string;
  contentBlocks?: ExportContentBlockInput[];
}

export interface ExportDocument {
  title: string;
  blocks: ExportBlock[];
  sourceMessage?: ExportChatMessage;
  createdAt: string;
  // The page's own line under the title ("Generated …"), in its language.
  generatedNote?: string;
}

export interface ExportTable {
  headers: string[];
  rows: string[][];
}

export interface ArtifactDocument {
  kind: 'document' | 'spreadsheet' | 'presentation';
  title: string;
  summary?: string;
  sections?: { title: string; paragraphs: string[]; bullets: string[]; table?: ExportTable }[];
  worksheets?: { name: string; headers: string[]; rows: string[][] }[];
  slides?: { title: string; bullets: string[]; notes?: string; table?: ExportTable }[];
  createdAt?: string;
}

export interface GeneratedExportFile {
  blob: Blob;
  filename: string;
  mimeType: string;
  format: ExportFormat;
}

export function checkFormat(format: string): ExportFormat {
  if (!(EXPORT_FORMATS as readonly string[]).includes(format)) throw new Error(`Unsupported export format: ${format}`);
  return format as ExportFormat;
}

const segmentsText = (segments: ExportSegmentInput[] | undefined) => (segments ?? []).map((s) => s?.text ?? '').join('');

export function blocksFromStructured(input: readonly ExportContentBlockInput[] | undefined): ExportBlock[] {
  const blocks: ExportBlock[] = [];
  for (const b of input ?? []) {
    switch (b?.type) {
      case 'heading':
        blocks.push({ type: 'heading', level: b.level ?? 2, text: segmentsText(b.segments) });
        break;
      case 'paragraph':
        blocks.push({ type: 'paragraph', text: segmentsText(b.segments) });
        break;
      case 'ordered_list':
      case 'unordered_list':
        blocks.push({ type: b.type, items: (b.items ?? []).map(segmentsText) });
        break;
      case 'code_block':
        blocks.push({ type: 'code_block', ...(b.language ? { language: b.language } : {}), code: b.code ?? '' });
        break;
      case 'table':
        blocks.push({ type: 'table', headers: b.headers ?? [], rows: b.rows ?? [] });
        break;
    }
  }
  return blocks.filter((b) => {
    switch (b.type) {
      case 'table':
        return b.headers.length > 0;
      case 'ordered_list':
      case 'unordered_list':
        return b.items.length > 0;
      case 'code_block':
        return b.code.trim() !== '';
      default:
        return b.text.trim() !== '';
    }
  });
}

const ROW = (line: string) => line.length > 2 && line.startsWith('|') && line.endsWith('|');
const SEPARATOR = /^:?-{3,}:?$/;
const cells = (line: string) => line.slice(1, -1).split('|').map((c) => c.trim());

export function normalizeText(text: string): string {
  return text.replace(/\0/g, '').replace(/\r\n/g, '\n').trim();
}

export function blocksFromMarkdown(text: string): ExportBlock[] {
  const normalized = normalizeText(text);
  const lines = normalized.split('\n');
  const blocks: ExportBlock[] = [];
  let paragraph: string[] = [];
  let code: { language?: string; lines: string[] } | null = null;
  const flush = () => {
    const joined = paragraph.join('\n').trim();
    paragraph = [];
    if (joined) blocks.push({ type: 'paragraph', text: joined });
  };
  const addItem = (type: 'ordered_list' | 'unordered_list', item: string) => {
    const last = blocks[blocks.length - 1];
    if (last?.type === type) last.items.push(item);
    else blocks.push({ type, items: [item] });
  };
  for (let i = 0; i < lines.length; i++) {
    const raw = lines[i];
    const line = raw.trim();
    if (code) {
      if (line.startsWith('```')) {
        blocks.push({ type: 'code_block', ...(code.language ? { language: code.language } : {}), code: code.lines.join('\n') });
        code = null;
      } else code.lines.push(raw);
      continue;
    }
    if (line.startsWith('```')) {
      flush();
      code = { language: line.slice(3).trim() || undefined, lines: [] };
      continue;
    }
    if (!line) {
      flush();
      continue;
    }
    const next = lines[i + 1]?.trim() ?? '';
    if (ROW(line) && ROW(next) && cells(next).every((c) => SEPARATOR.test(c))) {
      flush();
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && ROW(lines[i].trim())) rows.push(cells(lines[i++].trim()));
      i--;
      blocks.push({ type: 'table', headers: cells(line), rows });
      continue;
    }
    const heading = /^(#{1,6})\s+(.+)$/.exec(line);
    if (heading) {
      flush();
      blocks.push({ type: 'heading', level: heading[1].length, text: heading[2].trim() });
      continue;
    }
    const ordered = /^\d+[.)]\s+(.+)$/.exec(line);
    const bullet = /^[-*]\s+(.+)$/.exec(line);
    if (ordered || bullet) {
      flush();
      addItem(ordered ? 'ordered_list' : 'unordered_list', (ordered ?? bullet)![1]);
      continue;
    }
    paragraph.push(raw);
  }
  flush();
  if (code) blocks.push({ type: 'code_block', ...(code.language ? { language: code.language } : {}), code: code.lines.join('\n') });
  if (blocks.length === 0 && normalized) blocks.push({ type: 'paragraph', text: normalized });
  return blocks;
}

const cut = (text: string, n: number) => [...text].slice(0, n).join('');

export function buildExportDocument(input: {
  title?: string;
  message?: ExportChatMessage;
  content?: string;
  contentBlocks?: ExportContentBlockInput[];
  generatedNote?: string;
}): ExportDocument {
  const content = input.content ?? input.message?.content ?? '';
  let blocks = blocksFromStructured(input.contentBlocks ?? input.message?.contentBlocks);
  if (blocks.length === 0) blocks = blocksFromMarkdown(content);
  const first = blocks.find((b) => b.type === 'heading' || b.type === 'paragraph') as { text: string } | undefined;
  const title = input.title?.trim() || (first ? cut(first.text, 80) : '') || 'Orvane export';
  return {
    title,
    blocks,
    ...(input.message ? { sourceMessage: input.message } : {}),
    ...(input.generatedNote ? { generatedNote: input.generatedNote } : {}),
    createdAt: new Date().toISOString(),
  };
}

export function filenameStem(title: string): string {
  const stem = title
    .trim()
    .replace(/[\\/:*?"<>|]+/g, ' ')
    .replace(/\s+/g, '-')
    .replace(/^-+|-+$/g, '');
  return cut(stem, 60) || 'orvane-export';
}

export const filenameForExport = (document: ExportDocument, format: ExportFormat) => `${filenameStem(document.title)}.${format}`;
export const filenameForArtifact = (artifact: ArtifactDocument, format: ExportFormat) => `${filenameStem(artifact.title)}.${format}`;

export function buildArtifactDocument(input: { title?: string; request?: string; content: string; formats: readonly string[] }): ArtifactDocument {
  const blocks = blocksFromMarkdown(input.content);
  const heading = blocks.find((b) => b.type === 'heading') as { text: string } | undefined;
  const title = input.title?.trim() || heading?.text || cut(input.request?.trim() ?? '', 60) || 'Orvane artifact';
  const kind = input.formats.includes('pptx') ? 'presentation' : input.formats.includes('xlsx') ? 'spreadsheet' : 'document';
  const base = { kind, title, ...(input.request !== undefined ? { summary: input.request } : {}), createdAt: new Date().toISOString() } as const;
  const tables = blocks.filter((b): b is Extract<ExportBlock, { type: 'table' }> => b.type === 'table');
  if (kind === 'spreadsheet') {
    if (tables.length)
      return { ...base, worksheets: tables.map((t, i) => ({ name: `表 ${i + 1}`, headers: t.headers, rows: t.rows })) };
    const rows = blocks.flatMap((b): string[][] => {
      if (b.type === 'heading' || b.type === 'paragraph') return [[b.type, b.text]];
      if (b.type === 'ordered_list' || b.type === 'unordered_list') return [[b.type, b.items.join('\n')]];
      if (b.type === 'code_block') return [[b.language || 'code', b.code]];
      return [];
    });
    return { ...base, worksheets: [{ name: '内容', headers: ['类型', '内容'], rows }] };
  }
  if (kind === 'presentation') {
    const slides: NonNullable<ArtifactDocument['slides']> = [];
    const current = () => {
      if (!slides.length) slides.push({ title, bullets: [] });
      return slides[slides.length - 1];
    };
    for (const b of blocks) {
      if (b.type === 'heading') slides.push({ title: b.text, bullets: [] });
      else if (b.type === 'paragraph') current().bullets.push(b.text);
      else if (b.type === 'ordered_list' || b.type === 'unordered_list') current().bullets.push(...b.items);
      else if (b.type === 'table') current().table = { headers: b.headers, rows: b.rows };
    }
    if (!slides.length) slides.push({ title, bullets: [normalizeText(input.content)] });
    return { ...base, slides };
  }
  const sections = blocks.map((b) => {
    switch (b.type) {
      case 'heading':
        return { title: b.text, paragraphs: [], bullets: [] };
      case 'paragraph':
        return { title: '正文', paragraphs: [b.text], bullets: [] };
      case 'ordered_list':
      case 'unordered_list':
        return { title: '要点', paragraphs: [], bullets: b.items };
      case 'table':
        return { title: '表格', paragraphs: [], bullets: [], table: { headers: b.headers, rows: b.rows } };
      case 'code_block':
        return { title: b.language || '代码', paragraphs: [b.code], bullets: [] };
    }
  });
  return { ...base, sections };
}

// The artifact as an answer-like document, for the PDF and DOCX writers and
// the fallback sheet and slides.
export function artifactToDocument(artifact: ArtifactDocument): ExportDocument {
  const blocks: ExportBlock[] = [];
  const table = (t?: ExportTable) => {
    if (t) blocks.push({ type: 'table', headers: t.headers, rows: t.rows });
  };
  if (artifact.summary?.trim()) blocks.push({ type: 'paragraph', text: artifact.summary });
  for (const s of artifact.sections ?? []) {
    blocks.push({ type: 'heading', level: 2, text: s.title });
    for (const p of s.paragraphs) if (p.trim()) blocks.push({ type: 'paragraph', text: p });
    if (s.bullets.length) blocks.push({ type: 'unordered_list', items: s.bullets });
    table(s.table);
  }
  for (const w of artifact.worksheets ?? []) {
    blocks.push({ type: 'heading', level: 2, text: w.name });
    table(w);
  }
  for (const s of artifact.slides ?? []) {
    blocks.push({ type: 'heading', level: 2, text: s.title });
    if (s.bullets.length) blocks.push({ type: 'unordered_list', items: s.bullets });
    if (s.notes?.trim()) blocks.push({ type: 'paragraph', text: s.notes });
    table(s.table);
  }
  const title = artifact.title || 'Orvane artifact';
  if (!blocks.length) blocks.push({ type: 'paragraph', text: artifact.summary || title });
  return { title, blocks, createdAt: artifact.createdAt ?? new Date().toISOString() };
}

// A block as lines of plain text (slides and fallback sheets).
export function blockLines(b: ExportBlock): string[] {
  switch (b.type) {
    case 'heading':
    case 'paragraph':
      return [b.text];
    case 'ordered_list':
      return b.items.map((item, i) => `${i + 1}. ${item}`);
    case 'unordered_list':
      return b.items.map((item) => `- ${item}`);
    case 'code_block':
      return [b.code];
    case 'table':
      return [b.headers, ...b.rows].map((row) => row.join(' | '));
  }
}

export function sheetName(name: string, index: number): string {
  return cut(name.replace(/[\\/?*[\]:]/g, ' ').trim(), 31) || `Sheet ${index + 1}`;
}
