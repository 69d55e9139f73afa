// The text rules of an assistant reply, as plain functions: the Sources cut,
// claim numbers, hidden fences, math normalisation, the choice of road, the
// page's block parser with its dense-paragraph split, and links with local
// file references. The component only draws what these return.

export interface ChatInlineText {
  type: 'text' | 'strong' | 'code';
  text: string;
}

export type ChatContentBlock =
  | { type: 'heading'; level: number; segments: ChatInlineText[] }
  | { type: 'paragraph'; segments: ChatInlineText[] }
  | { type: 'blockquote'; segments: ChatInlineText[] }
  | { type: 'ordered_list'; items: ChatInlineText[][] }
  | { type: 'unordered_list'; items: ChatInlineText[][] }
  | { type: 'code_block'; language?: string; code: string }
  | { type: 'table'; headers: string[]; rows: string[][] }
  | { type: 'hr' };

export interface ReplySource {
  title: string;
  url: string;
}

// ---- Sources section ----

const SOURCES_HEADING = /^(?:\*\*|__)?(?:来源|Sources)[ \t]*[:：](?:\*\*|__)?[ \t]*$/m;
const SOURCE_LINK_LINE = /^-\s*\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)$/i;
const SOURCE_COLON_LINE = /^-\s*(.+?)[:：]\s*(https?:\/\/\S+)$/i;

export function splitSources(text: string): { body: string; sources: ReplySource[] } {
  const heading = SOURCES_HEADING.exec(text);
  if (!heading) return { body: text, sources: [] };
  const sources: ReplySource[] = [];
  for (const raw of text.slice(heading.index + heading[0].length).split('\n')) {
    const line = raw.trim();
    const match = SOURCE_LINK_LINE.exec(line) ?? SOURCE_COLON_LINE.exec(line);
    if (match) sources.push({ title: match[1].trim(), url: match[2] });
  }
  if (sources.length === 0) return { body: text, sources };
  return { body: text.slice(0, heading.index).trimEnd(), sources };
}

// ---- Claim numbers ----

export interface NumberedClaim {
  text: string;
}

export function numberClaims(body: string, claims: readonly NumberedClaim[] | undefined): string {
  if (!claims) return body;
  let out = body;
  claims.forEach((claim, index) => {
    const text = claim.text;
    if (!text) return;
    const first = out.indexOf(text);
    if (first < 0 || out.indexOf(text, first + 1) >= 0) return;
    const end = first + text.length;
    out = `${out.slice(0, end)} [${index + 1}]${out.slice(end)}`;
  });
  return out;
}

// ---- Hidden fences ----

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const HIDDEN_INFO = /^\s*orvane-(?:inquiry|workflow)/i;

function closesFence(line: string, fence: string): boolean {
  const trimmed = line.trim();
  return trimmed.length >= fence.length && /^(`+|~+)$/.test(trimmed) && trimmed[0] === fence[0];
}

// Drops the fenced payload blocks the reply carries for the page, up to their
// closing fence or the end of the text; other fences are kept whole.
export function removeHiddenFences(text: string): string {
  const out: string[] = [];
  let fence: string | null = null;
  let hidden = false;
  for (const line of text.split('\n')) {
    if (fence) {
      if (closesFence(line, fence)) {
        if (!hidden) out.push(line);
        fence = null;
        hidden = false;
      } else if (!hidden) out.push(line);
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open && !(open[1][0] === '`' && open[2].includes('`'))) {
      fence = open[1];
      hidden = HIDDEN_INFO.test(open[2]);
      if (hidden) continue;
    }
    out.push(line);
  }
  return out.join('\n');
}

// ---- Math normalisation ----

function isSingleDollar(line: string, i: number): boolean {
  return line[i] === '$' && line[i - 1] !== '$' && line[i + 1] !== '$';
}

// The index of the closing single dollar on this line, or -1.
function closingDollar(line: string, from: number): number {
  for (let j = from; j < line.length; j++) {
    if (line[j] === '\\') j++;
    else if (line[j] === '$') {
      if (isSingleDollar(line, j)) return j;
      while (line[j + 1] === '$') j++;
    }
  }
  return -1;
}

// The characters the line rule reads; the text between them is copied whole.
const MATH_SIGN = /[`\\$]/g;

function normalizeMathLine(line: string): string {
  let out = '';
  let i = 0;
  while (i < line.length) {
    MATH_SIGN.lastIndex = i;
    const sign = MATH_SIGN.exec(line);
    if (!sign) return out + line.slice(i);
    out += line.slice(i, sign.index);
    i = sign.index;
    const c = line[i];
    if (c === '`') {
      let k = 1;
      while (line[i + k] === '`') k++;
      const run = '`'.repeat(k);
      let close = line.indexOf(run, i + k);
      while (close >= 0 && (line[close + k] === '`' || line[close - 1] === '`')) {
        let end = close;
        while (line[end] === '`') end++;
        close = line.indexOf(run, end);
      }
      if (close < 0) return out + line.slice(i);
      out += line.slice(i, close + k);
      i = close + k;
      continue;
    }
    if (c === '\\') {
      const next = line[i + 1];
      if (next === '[' || next === ']') out += '\n$$\n';
      else if (next === '(' || next === ')') out += '$$';
      else out += c + (next ?? '');
      i += 2;
      continue;
    }
    if (!isSingleDollar(line, i)) {
      while (line[i] === '$') out += line[i++];
      continue;
    }
    const close = closingDollar(line, i + 1);
    const expr = close > 0 ? line.slice(i + 1, close) : '';
    if (expr && !/^\s/.test(expr) && !/\s$/.test(expr)) {
      out += `$$${expr}$$`;
      i = close + 1;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

// Single-dollar pairs and \( \) \[ \] become the double-dollar math the
// renderer reads; code (fenced and inline) is left alone.
export function normalizeAssistantMathMarkdown(text: string): string {
  const unified = text.replace(/\r\n/g, '\n');
  // Without a dollar or a backslash no line changes (a streamed reply is
  // normalised again at every frame).
  if (!unified.includes('$') && !unified.includes('\\')) return unified;
  const lines = unified.split('\n');
  let fence: string | null = null;
  return lines
    .map((line) => {
      if (fence) {
        if (closesFence(line, fence)) fence = null;
        return line;
      }
      const open = FENCE_OPEN.exec(line);
      if (open) {
        fence = open[1];
        return line;
      }
      return normalizeMathLine(line);
    })
    .join('\n');
}

// ---- Road ----

const MARKDOWN_SIGNS = [
  /^[ \t]*\$\$/m,
  /~~[^~\n]+~~/,
  /!\[[^\]\n]*\]\([^)\n]+\)/,
  /^[ \t]*(?:[-*+]|\d+[.)])[ \t]+\[[ xX]\]/m,
  /^[ \t]{2,}(?:[-*+]|\d+[.)])[ \t]/m,
  /(?<!\*)\*(?!\*)[^*\n]+(?<!\*)\*(?!\*)/,
  /(?<!_)_(?!_)[^_\n]+(?<!_)_(?!_)/,
];

export type Road = 'markdown' | 'blocks';

export interface PreparedReply {
  body: string; // after the Sources cut, claim numbers and hidden fences
  markdown: string; // the body with math normalised
  road: Road;
  sources: ReplySource[];
}

export function prepareReply(content: string, claims?: readonly NumberedClaim[]): PreparedReply {
  const { body: cut, sources } = splitSources(content);
  const body = removeHiddenFences(numberClaims(cut, claims));
  const markdown = normalizeAssistantMathMarkdown(body);
  const trimmed = body.trim();
  const road: Road = trimmed && (markdown !== body || MARKDOWN_SIGNS.some((sign) => sign.test(body))) ? 'markdown' : 'blocks';
  return { body, markdown, road, sources };
}

// Top-level Markdown blocks, so a streamed delta re-parses only the last.
// A cut falls on a blank line followed by an unindented line, outside fences
// and display math; texts with reference definitions or footnotes, which
// reach across blocks, stay whole.
export function markdownChunks(text: string): string[] {
  if (/^\s{0,3}\[[^\]]+\]:/m.test(text) || text.includes('[^')) return [text];
  const chunks: string[] = [];
  const lines = text.split('\n');
  let start = 0;
  let fence: string | null = null;
  let math = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      if (closesFence(line, fence)) fence = null;
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open) {
      fence = open[1];
      continue;
    }
    if (/^\s*\$\$/.test(line) && (line.match(/\$\$/g) ?? []).length % 2 === 1) math = !math;
    if (!math && line.trim() === '' && i + 1 < lines.length && /^\S/.test(lines[i + 1]) && i > start) {
      chunks.push(lines.slice(start, i).join('\n'));
      start = i + 1;
    }
  }
  chunks.push(lines.slice(start).join('\n'));
  return chunks.filter((c) => c.trim() !== '');
}

// Copy and export leave out the hidden payload blocks; Sources stay.
export function visibleReplyText(content: string): string {
  return removeHiddenFences(content.replace(/\r\n/g, '\n'));
}

// ---- Inline spans ----

const INLINE = /\*\*(.+?)\*\*|__(.+?)__|`([^`]+)`/g;

export function parseInline(text: string): ChatInlineText[] {
  const out: ChatInlineText[] = [];
  let last = 0;
  for (const match of text.matchAll(INLINE)) {
    if (match.index > last) out.push({ type: 'text', text: text.slice(last, match.index) });
    if (match[3] !== undefined) out.push({ type: 'code', text: match[3] });
    else out.push({ type: 'strong', text: (match[1] ?? match[2]).trim() });
    last = match.index + match[0].length;
  }
  if (last < text.length) out.push({ type: 'text', text: text.slice(last) });
  return out;
}

// ---- Dense paragraphs ----

const WIDE = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const CLOSERS = new Set(['"', "'", '”', '’', '」', '』', '】', '）', ')', ']']);

// Below U+1100 no character is wide and each UTF-16 unit is one character.
const NARROW_ONLY = /^[\u0000-\u10ff]*$/;

export function readingUnits(text: string): number {
  if (NARROW_ONLY.test(text)) return text.length;
  let units = 0;
  for (const ch of text) units += WIDE.test(ch) ? 2 : 1;
  return units;
}

const SPACE = /\s/;
const isSpace = (c: string | undefined) => c !== undefined && SPACE.test(c);

// Walks UTF-16 units: every mark it reads is a single unit, so no cut falls
// inside a surrogate pair.
export function splitSentences(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const wideEnd = c === '。' || c === '！' || c === '？';
    const latinEnd = (c === '.' || c === '!' || c === '?') && (i + 1 === text.length || isSpace(text[i + 1]) || CLOSERS.has(text[i + 1]));
    if (!wideEnd && !latinEnd) {
      i++;
      continue;
    }
    let end = i + 1;
    while (end < text.length && CLOSERS.has(text[end])) end++;
    // A Latin end mark counts only before white space or the end, closers included.
    if (!wideEnd && end < text.length && !isSpace(text[end])) {
      i = end;
      continue;
    }
    // With the blank that follows it, so that the sentences join again as written.
    while (end < text.length && isSpace(text[end])) end++;
    out.push(text.slice(start, end));
    start = i = end;
  }
  if (start < text.length) out.push(text.slice(start));
  return out;
}

export function splitDenseParagraph(text: string): string[] {
  if (readingUnits(text) < 320) return [text];
  const sentences = splitSentences(text);
  if (sentences.length < 3) return [text];
  const groups: string[][] = [];
  let current: string[] = [];
  let units = 0;
  for (const sentence of sentences) {
    const size = readingUnits(sentence);
    if (current.length > 0 && (current.length >= 3 || units + size > 280)) {
      groups.push(current);
      current = [];
      units = 0;
    }
    current.push(sentence);
    units += size;
  }
  if (current.length) groups.push(current);
  if (groups.length === 1) return [text];
  return groups.map((group) => group.join('').trimEnd());
}

// ---- Block parser ----

const RULE = /^([-*_])\1{2,}$/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const BULLET = /^[-*+]\s+(.*)$/;
const NUMBERED = /^\d+[.)]\s+(.*)$/;
const SEPARATOR_CELL = /^:?-{2,}:?$/;
const HIDDEN_LANGUAGES = new Set(['orvane-inquiry', 'orvane-workflow']);

function looksLikeRow(line: string): boolean {
  const t = line.trim();
  return t.length > 2 && t.startsWith('|') && t.endsWith('|');
}

export function splitCells(row: string): string[] {
  const inner = row.trim().slice(1, -1);
  const cells: string[] = [];
  let cell = '';
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (c === '\\' && (inner[i + 1] === '|' || inner[i + 1] === '\\')) cell += inner[++i];
    else if (c === '|') {
      cells.push(cell.trim());
      cell = '';
    } else cell += c;
  }
  cells.push(cell.trim());
  return cells;
}

export function parseBlocks(text: string): ChatContentBlock[] {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  const blocks: ChatContentBlock[] = [];
  let paragraph: string[] = [];
  const flush = () => {
    const joined = paragraph.join('\n').trim();
    paragraph = [];
    if (joined) for (const part of splitDenseParagraph(joined)) blocks.push({ type: 'paragraph', segments: parseInline(part) });
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) {
      flush();
      continue;
    }
    if (RULE.test(line)) {
      flush();
      blocks.push({ type: 'hr' });
      continue;
    }
    if (line.startsWith('>')) {
      flush();
      const quote: string[] = [];
      while (i < lines.length && lines[i].trim().startsWith('>')) quote.push(lines[i++].trim().replace(/^> ?/, ''));
      i--;
      const joined = quote.join('\n').trim();
      if (joined) blocks.push({ type: 'blockquote', segments: parseInline(joined) });
      continue;
    }
    if (line.startsWith('```')) {
      flush();
      const language = line.slice(3).trim() || undefined;
      const code: string[] = [];
      while (++i < lines.length && !lines[i].trim().startsWith('```')) code.push(lines[i]);
      if (!language || !HIDDEN_LANGUAGES.has(language.toLowerCase())) blocks.push({ type: 'code_block', language, code: code.join('\n') });
      continue;
    }
    if (looksLikeRow(line) && i + 1 < lines.length && looksLikeRow(lines[i + 1]) && splitCells(lines[i + 1]).every((c) => SEPARATOR_CELL.test(c))) {
      flush();
      const headers = splitCells(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && looksLikeRow(lines[i])) rows.push(splitCells(lines[i++]));
      i--;
      blocks.push({ type: 'table', headers, rows });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      blocks.push({ type: 'heading', level: heading[1].length, segments: parseInline(heading[2].trim()) });
      continue;
    }
    const listKind = BULLET.test(line) ? 'unordered_list' : NUMBERED.test(line) ? 'ordered_list' : null;
    if (listKind) {
      flush();
      const pattern = listKind === 'unordered_list' ? BULLET : NUMBERED;
      const items: ChatInlineText[][] = [];
      while (i < lines.length) {
        const item = pattern.exec(lines[i].trim());
        if (!item) break;
        items.push(parseInline(item[1]));
        i++;
      }
      i--;
      blocks.push({ type: listKind, items });
      continue;
    }
    paragraph.push(lines[i]);
  }
  flush();
  if (blocks.length === 0) {
    const whole = removeHiddenFences(text).trim();
    if (whole) blocks.push({ type: 'paragraph', segments: parseInline(whole) });
  }
  return blocks;
}

// ---- Back-end blocks ----

function plainText(segments: unknown): string {
  return Array.isArray(segments) ? segments.map((s) => (typeof s?.text === 'string' ? s.text : '')).join('') : '';
}

function holdsMarkdown(block: Record<string, unknown>): boolean {
  const spans = [block.segments, ...(Array.isArray(block.items) ? block.items : [])].flatMap((s) => (Array.isArray(s) ? s : []));
  if (spans.some((s) => s?.type === 'text' && typeof s.text === 'string' && (s.text.includes('**') || s.text.includes('__')))) return true;
  if (block.type !== 'paragraph') return false;
  const text = plainText(block.segments).trim();
  return text.startsWith('>') || RULE.test(text) || /\|\s*:?-{2,}:?\s*\|/.test(text);
}

// The blocks the block road draws: parsed from the body unless it is empty,
// then the back end's own, cut at their Sources block.
export function blocksToDraw(body: string, contentBlocks: unknown[] | undefined, hasTrueSources: boolean): ChatContentBlock[] {
  if (body.trim() || !contentBlocks?.length || hasTrueSources) return parseBlocks(body);
  const records = contentBlocks.filter((b): b is Record<string, unknown> => typeof b === 'object' && b !== null);
  if (records.some(holdsMarkdown)) return parseBlocks(body);
  const cut = records.findIndex((b) => /^(?:来源|Sources)[:：]?/.test(plainText(b.segments).trim()));
  return (cut >= 0 ? records.slice(0, cut) : records) as unknown as ChatContentBlock[];
}

// ---- Links and local references ----

const EXTENSIONS =
  'ai|csv|doc|docx|gif|heic|html|jpeg|jpg|json|key|md|mov|mp3|mp4|numbers|pages|pdf|png|ppt|pptx|rs|svg|toml|ts|tsx|txt|webp|xls|xlsx|yaml|yml|zip';
const FOLDERS = 'Users|Volumes|tmp|private|var|opt|Applications|Library|home|mnt|media|srv';
const PREFIX = `(?:/(?:${FOLDERS})/|[A-Za-z]:[\\\\/])`;
const ALTERNATIVES = [
  String.raw`\[([^\]\n]*)\]\(([^)\n]+)\)`,
  String.raw`(?:https?://|file:///)[^\s<>\])]+`,
  String.raw`(?:localhost|\d{1,3}(?:\.\d{1,3}){3}|\[::1\]):\d{2,5}(?:/[^\s<>\])]*)?`,
  `${PREFIX}[^\\n<>"'\`]*?\\.(?:${EXTENSIONS})(?![A-Za-z0-9])(?::\\d+(?::\\d+)?)?`,
  `${PREFIX}[^\\s<>"'\`]*/?`,
];
const LINK_SCAN = new RegExp(ALTERNATIVES.join('|'), 'gi');
const WHOLE_LINK = new RegExp(`^(?:${ALTERNATIVES.join('|')})$`, 'i');
const TRAILING_PUNCT = /[.,;:!?，。！？；：、]+$/;
const LOCAL_ADDRESS = /^(?:localhost|\d{1,3}(?:\.\d{1,3}){3}|\[::1\]):\d{2,5}(?:\/|$)/i;
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
const DRIVE = /^[A-Za-z]:[\\/]/;
const LINE_SUFFIX = /:([1-9]\d*)(?::([1-9]\d*))?$/;
const RELATIVE_NAME = /\.[A-Za-z0-9][A-Za-z0-9._+-]{0,31}$/;

export type TextPiece = { kind: 'text'; text: string } | { kind: 'link'; label: string; target: string };

export interface LocalReference {
  path: string;
  line?: number;
  column?: number;
}

function isAbsoluteLocal(path: string): boolean {
  return path.startsWith('/') || DRIVE.test(path);
}

function joinToRoot(root: string, relative: string): string {
  const suffix = LINE_SUFFIX.exec(relative);
  const path = suffix ? relative.slice(0, suffix.index) : relative;
  const sep = DRIVE.test(root) && root.includes('\\') ? '\\' : '/';
  const joined = `${root}${sep}${path.replace(/^[\\/]+/, '')}`.replace(/[\\/]+/g, sep);
  return joined + (suffix ? suffix[0] : '');
}

export function normalizeTarget(raw: string, root?: string): string {
  let target = raw.trim().replace(/^[<"'`“‘]+/, '').replace(/[>"'`”’]+$/, '');
  if (LOCAL_ADDRESS.test(target)) return `http://${target}`;
  if (root && !isAbsoluteLocal(target) && !SCHEME.test(target)) {
    const suffix = LINE_SUFFIX.exec(target);
    const path = suffix ? target.slice(0, suffix.index) : target;
    if (RELATIVE_NAME.test(path)) target = joinToRoot(root, target);
  }
  return target;
}

export function localReference(target: string): LocalReference | null {
  let path = target;
  if (/^file:\/\//i.test(path)) {
    path = path.replace(/^file:\/\//i, '');
    try {
      path = decodeURIComponent(path);
    } catch {
      // an undecodable address stays as written
    }
    if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
  }
  if (!isAbsoluteLocal(path)) return null;
  const suffix = LINE_SUFFIX.exec(path);
  if (!suffix) return { path };
  return { path: path.slice(0, suffix.index), line: Number(suffix[1]), ...(suffix[2] ? { column: Number(suffix[2]) } : {}) };
}

export function linkPieces(text: string, root?: string): TextPiece[] {
  const out: TextPiece[] = [];
  let last = 0;
  const push = (piece: TextPiece) => {
    const prev = out[out.length - 1];
    if (piece.kind === 'text' && prev?.kind === 'text') prev.text += piece.text;
    else if (piece.kind === 'link' || piece.text) out.push(piece);
  };
  for (const match of text.matchAll(LINK_SCAN)) {
    push({ kind: 'text', text: text.slice(last, match.index) });
    if (match[2] !== undefined) {
      push({ kind: 'link', label: match[1].trim() || match[2], target: normalizeTarget(match[2], root) });
      last = match.index + match[0].length;
      continue;
    }
    const trailing = TRAILING_PUNCT.exec(match[0]);
    const core = trailing ? match[0].slice(0, trailing.index) : match[0];
    if (core) push({ kind: 'link', label: core, target: normalizeTarget(core, root) });
    push({ kind: 'text', text: trailing ? trailing[0] : core ? '' : match[0] });
    last = match.index + match[0].length;
  }
  push({ kind: 'text', text: text.slice(last) });
  return out;
}

// The target an inline code span opens when its whole text is one, else null.
export function codeTarget(text: string, root?: string): string | null {
  const t = text.trim();
  if (!t) return null;
  if (WHOLE_LINK.test(t) || isAbsoluteLocal(t) || LOCAL_ADDRESS.test(t)) return normalizeTarget(t, root);
  if (root && !SCHEME.test(t) && !/\s/.test(t)) {
    const target = normalizeTarget(t, root);
    if (target !== t) return target;
  }
  return null;
}

// ---- Export title ----

export function exportTitle(content: string): string {
  const flat = content.trim().replace(/\s+/g, ' ');
  if (!flat) return 'Orvane export';
  const chars = [...flat];
  return chars.length > 48 ? `${chars.slice(0, 48).join('')}...` : flat;
}
