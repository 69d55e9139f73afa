// The four document writers, each imported on first use, so the page's entry
// chunk carries none of them. Every writer takes the neutral model of
// model.ts and returns the file's bytes.

import cjkFontUrl from '../../../generated/NotoSansSC-Regular.otf?url';
import { artifactToDocument, blockLines, sheetName, type ArtifactDocument, type ExportBlock, type ExportDocument } from './model';

// Characters the PDF writer's built-in Latin face has no glyph for: Han,
// kana, Hangul, CJK punctuation and symbols, full-width forms.
const NEEDS_CJK_FONT =
  /[\u1100-\u11FF\u2E80-\u2FDF\u3000-\u33FF\u3400-\u4DBF\u4E00-\u9FFF\uA960-\uA97F\uAC00-\uD7FF\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFFEF]|[\u{20000}-\u{3FFFF}]/u;

export function documentNeedsCjkFont(document: ExportDocument): boolean {
  return NEEDS_CJK_FONT.test(document.title) || document.blocks.some((b) => blockLines(b).some((line) => NEEDS_CJK_FONT.test(line)));
}

export const CJK_FONT_FAMILY = 'SourceHanSansSC';
const CJK_FONT_FILE = 'NotoSansSC-Regular.otf';
let cjkFont: Promise<string> | null = null;

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// Fetched once per page life; a failed fetch is tried again next time.
function loadCjkFont(fetchFont: typeof fetch): Promise<string> {
  cjkFont ??= (async () => {
    const answer = await fetchFont(cjkFontUrl);
    if (!answer.ok) throw new Error(`cjk font: ${answer.status}`);
    return bytesToBase64(new Uint8Array(await answer.arrayBuffer()));
  })();
  cjkFont.catch(() => (cjkFont = null));
  return cjkFont;
}

type PdfNode = Record<string, unknown>;

function pdfBlock(b: ExportBlock): PdfNode {
  switch (b.type) {
    case 'heading':
      return { text: b.text, fontSize: 14, bold: true, margin: [0, 10, 0, 6] };
    case 'paragraph':
      return { text: b.text, margin: [0, 4, 0, 8] };
    case 'ordered_list':
      return { ol: b.items, margin: [0, 4, 0, 8] };
    case 'unordered_list':
      return { ul: b.items, margin: [0, 4, 0, 8] };
    case 'code_block':
      return { text: b.code, fontSize: 9, color: '#333333', margin: [0, 4, 0, 8] };
    case 'table': {
      const width = Math.max(b.headers.length, ...b.rows.map((r) => r.length));
      const pad = (row: string[]) => Array.from({ length: width }, (_, i) => row[i] ?? '');
      return {
        table: { headerRows: 1, widths: Array(width).fill('*'), body: [pad(b.headers), ...b.rows.map(pad)] },
        margin: [0, 4, 0, 10],
      };
    }
  }
}

export async function writePdf(document: ExportDocument, fetchFont: typeof fetch = fetch): Promise<Uint8Array> {
  const [{ default: pdfMake }, { default: vfs }] = await Promise.all([import('pdfmake/build/pdfmake'), import('pdfmake/build/vfs_fonts')]);
  pdfMake.addVirtualFileSystem(vfs);
  const fonts: Record<string, Record<string, string>> = {
    Roboto: { normal: 'Roboto-Regular.ttf', bold: 'Roboto-Medium.ttf', italics: 'Roboto-Italic.ttf', bolditalics: 'Roboto-MediumItalic.ttf' },
  };
  let font = 'Roboto';
  if (documentNeedsCjkFont(document)) {
    // Without the face such a text would be saved unreadable: no fallback.
    pdfMake.addVirtualFileSystem({ [CJK_FONT_FILE]: await loadCjkFont(fetchFont) });
    fonts[CJK_FONT_FAMILY] = { normal: CJK_FONT_FILE, bold: CJK_FONT_FILE, italics: CJK_FONT_FILE, bolditalics: CJK_FONT_FILE };
    font = CJK_FONT_FAMILY;
  }
  pdfMake.setFonts(fonts);
  const definition = {
    pageSize: 'A4',
    defaultStyle: { font, fontSize: 10 },
    content: [{ text: document.title, fontSize: 18, bold: true, margin: [0, 0, 0, 12] }, ...document.blocks.map(pdfBlock)],
  };
  const buffer: Uint8Array = await pdfMake.createPdf(definition as never).getBuffer();
  return new Uint8Array(buffer);
}

export async function writeDocx(document: ExportDocument): Promise<Uint8Array> {
  const docx = await import('docx');
  const { Paragraph, HeadingLevel } = docx;
  const children: (InstanceType<typeof docx.Paragraph> | InstanceType<typeof docx.Table>)[] = [
    new Paragraph({ text: document.title, heading: HeadingLevel.TITLE }),
  ];
  for (const b of document.blocks) {
    switch (b.type) {
      case 'heading':
        children.push(new Paragraph({ text: b.text, heading: b.level <= 1 ? HeadingLevel.HEADING_1 : HeadingLevel.HEADING_2 }));
        break;
      case 'paragraph':
        children.push(new Paragraph({ text: b.text }));
        break;
      case 'ordered_list':
        for (const item of b.items) children.push(new Paragraph({ text: item, numbering: { reference: 'default-numbering', level: 0 } }));
        break;
      case 'unordered_list':
        for (const item of b.items) children.push(new Paragraph({ text: item, bullet: { level: 0 } }));
        break;
      case 'code_block':
        children.push(new Paragraph({ text: b.code }));
        break;
      case 'table':
        children.push(
          new docx.Table({
            rows: [b.headers, ...b.rows].map(
              (row) => new docx.TableRow({ children: row.map((cell) => new docx.TableCell({ children: [new Paragraph({ text: cell })] })) }),
            ),
          }),
        );
        break;
    }
  }
  const file = new docx.Document({
    numbering: {
      config: [
        {
          reference: 'default-numbering',
          levels: [{ level: 0, format: docx.LevelFormat.DECIMAL, text: '%1.', alignment: docx.AlignmentType.START }],
        },
      ],
    },
    sections: [{ children }],
  });
  return new Uint8Array(await docx.Packer.toArrayBuffer(file));
}

async function workbook() {
  const module = await import('exceljs');
  const ExcelJS = (module as unknown as { default?: typeof module }).default ?? module;
  return new ExcelJS.Workbook();
}

type Book = Awaited<ReturnType<typeof workbook>>;
const bookBytes = async (book: Book) => new Uint8Array((await book.xlsx.writeBuffer()) as ArrayBuffer);
const tablesOf = (document: ExportDocument) => document.blocks.filter((b): b is Extract<ExportBlock, { type: 'table' }> => b.type === 'table');

export async function writeXlsx(document: ExportDocument): Promise<Uint8Array> {
  const book = await workbook();
  const tables = tablesOf(document);
  if (tables.length) {
    tables.forEach((t, i) => {
      const sheet = book.addWorksheet(`Table ${i + 1}`.slice(0, 31));
      sheet.addRows([t.headers, ...t.rows]);
    });
    return bookBytes(book);
  }
  const sheet = book.addWorksheet('Content');
  sheet.addRow(['Type', 'Content', 'Extra']);
  for (const b of document.blocks) {
    if (b.type === 'heading' || b.type === 'paragraph') sheet.addRow([b.type, b.text, '']);
    else if (b.type === 'ordered_list' || b.type === 'unordered_list') b.items.forEach((item, i) => sheet.addRow([b.type, item, String(i + 1)]));
    else if (b.type === 'code_block') sheet.addRow(['code_block', b.code, b.language ?? '']);
  }
  return bookBytes(book);
}

export async function writeArtifactXlsx(artifact: ArtifactDocument): Promise<Uint8Array> {
  const book = await workbook();
  if (artifact.worksheets?.length) {
    artifact.worksheets.forEach((w, i) => book.addWorksheet(sheetName(w.name, i)).addRows([w.headers, ...w.rows]));
    return bookBytes(book);
  }
  const sheet = book.addWorksheet('Content');
  sheet.addRow(['Section', 'Content']);
  for (const b of artifactToDocument(artifact).blocks) {
    if (b.type === 'heading' || b.type === 'paragraph') sheet.addRow([b.type, b.text]);
    else if (b.type === 'ordered_list' || b.type === 'unordered_list') for (const item of b.items) sheet.addRow([b.type, item]);
    else if (b.type === 'table') for (const line of blockLines(b)) sheet.addRow([line]);
    else sheet.addRow([b.type, b.code]);
  }
  return bookBytes(book);
}

async function deck() {
  const module = await import('pptxgenjs');
  const PptxGenJS = module.default;
  const pptx = new PptxGenJS();
  pptx.layout = 'LAYOUT_WIDE';
  return pptx;
}

type Deck = Awaited<ReturnType<typeof deck>>;
const deckBytes = async (pptx: Deck) => new Uint8Array((await pptx.write({ outputType: 'arraybuffer' })) as ArrayBuffer);

function titleSlide(pptx: Deck, title: string) {
  const slide = pptx.addSlide();
  slide.addText(title, { x: 0.6, y: 0.8, w: 12, h: 0.7, fontSize: 28, bold: true });
  return slide;
}

export async function writePptx(document: ExportDocument): Promise<Uint8Array> {
  const pptx = await deck();
  const first = titleSlide(pptx, document.title);
  if (document.generatedNote)
    first.addText(document.generatedNote, { x: 0.6, y: 1.7, w: 12, h: 0.35, fontSize: 12, color: '666666' });
  const chunks = document.blocks.map((b) => blockLines(b).join('\n')).filter((c) => c.trim() !== '');
  for (let i = 0; i < chunks.length; i += 2) {
    pptx.addSlide().addText(chunks.slice(i, i + 2).join('\n\n'), { x: 0.65, y: 0.55, w: 12, h: 6.4, fontSize: 16, valign: 'top', fit: 'shrink' });
  }
  return deckBytes(pptx);
}

export async function writeArtifactPptx(artifact: ArtifactDocument): Promise<Uint8Array> {
  const pptx = await deck();
  const title = artifact.title || 'Orvane artifact';
  const first = titleSlide(pptx, title);
  if (artifact.summary)
    first.addText(artifact.summary, { x: 0.6, y: 1.75, w: 12, h: 1.2, fontSize: 16, color: '555555', fit: 'shrink' });
  type Page = { title: string; bullets: string[]; notes?: string; table?: { headers: string[]; rows: string[][] } };
  const pages: Page[] = artifact.slides?.length
    ? artifact.slides
    : artifactToDocument(artifact).blocks.flatMap((b): Page[] => {
        if (b.type === 'heading') return [{ title: b.text, bullets: [] }];
        if (b.type === 'paragraph') return [{ title, bullets: [b.text] }];
        if (b.type === 'ordered_list' || b.type === 'unordered_list') return [{ title, bullets: b.items }];
        return [];
      });
  for (const page of pages) {
    const slide = pptx.addSlide();
    slide.addText(page.title, { x: 0.6, y: 0.45, w: 12, h: 0.5, fontSize: 22, bold: true });
    const lines = [
      ...page.bullets.map((b) => `• ${b}`),
      ...(page.notes ? [page.notes] : []),
      ...(page.table ? blockLines({ type: 'table', ...page.table }) : []),
    ];
    slide.addText(lines.join('\n') || ' ', { x: 0.75, y: 1.2, w: 11.6, h: 5.8, fontSize: 16, valign: 'top', fit: 'shrink' });
  }
  return deckBytes(pptx);
}
