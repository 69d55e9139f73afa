// Rules of the message view as plain functions: the greeting by hour, which
// messages are drawn, the duration text, and the summary of files a reply
// says it generated.

import type { AgentRunSummary } from '../../lib/agentActivity';
import type { ChatMessage } from '../../stores/chatStore';

export function greetingKey(hour: number): string {
  if (hour < 5) return 'chat.greetingLateNight';
  if (hour < 12) return 'chat.greetingMorning';
  if (hour < 18) return 'chat.greetingAfternoon';
  return 'chat.greetingEvening';
}

const TOOL_MARKUP = '<｜｜DSML｜｜tool_calls>';

export function isHiddenMessage(message: ChatMessage): boolean {
  if (message.role === 'tool_call' || message.messageKind === 'assistant_clarification') return true;
  return message.role === 'assistant' && message.content.trimStart().startsWith(TOOL_MARKUP);
}

// "1m 5s" from a minute on, "42s" below; seconds rounded, at least 1.
export function formatDuration(ms: number): string {
  const total = Math.max(1, Math.round(ms / 1000));
  return total >= 60 ? `${Math.floor(total / 60)}m ${total % 60}s` : `${total}s`;
}

export function displayDurationMs(
  message: ChatMessage,
  run: AgentRunSummary | undefined,
  running: boolean,
  now: number,
): number | null {
  const sinceStart = run?.startedAt ? now - Date.parse(run.startedAt) : null;
  const fromRun = typeof run?.durationMs === 'number' ? run.durationMs : null;
  if (running) return fromRun ?? (sinceStart !== null && Number.isFinite(sinceStart) ? sinceStart : null);
  const value = message.durationMs ?? fromRun ?? sinceStart;
  return value !== null && Number.isFinite(value) ? value : null;
}

const EXTENSIONS = 'pdf|pptx|docx|xlsx|csv|txt|md|json|zip|png|jpg|jpeg';
const MENTION = new RegExp(`(已生成|生成了|文件位于|保存到|输出到|created|generated|saved)[\\s\\S]{0,120}?\\.(${EXTENSIONS})\\b`, 'i');
const FILE_LINK = /file:\/\/\/[^\s\])]+/gi;
const DRIVE_PATH = new RegExp(`[A-Za-z]:[\\\\/][^\\s"'\`<>|*?]*?\\.(?:${EXTENSIONS})\\b`, 'gi');
const POSIX_PATH = new RegExp(`/(?:[\\w .()\\-\\u4e00-\\u9fff]+/)*[\\w .()\\-\\u4e00-\\u9fff]+\\.(?:${EXTENSIONS})\\b`, 'gi');
const RELATIVE_PATH = new RegExp(`(?:[\\w.()\\-\\u4e00-\\u9fff]+[\\\\/])*[\\w.()\\-\\u4e00-\\u9fff]+\\.(?:${EXTENSIONS})\\b`, 'gi');
const LEADING = /^[\s"'`“”‘’]+/;
const TRAILING = /[\s"'`“”‘’.,;:)\]。，；：）】]+$/;
export const MAX_SUMMARY_FILES = 8;
export const SUMMARY_LINKS = 4;

function cleanCandidate(raw: string): string {
  let path = raw.trim().replace(LEADING, '').replace(TRAILING, '');
  if (/^file:\/\//i.test(path)) {
    try {
      path = decodeURIComponent(path.replace(/^file:\/\//i, ''));
    } catch {
      path = path.replace(/^file:\/\//i, '');
    }
    if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
  }
  return path;
}

export const isAbsolutePath = (path: string) => path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);

// The files a finished reply says it generated, in the order mentioned: at
// most 8 paths, and the count of all distinct ones (nine mentioned files read
// "+5" beside four links).
export function generatedFileSummary(text: string): { files: string[]; total: number } {
  const all = distinctFiles(text);
  return { files: all.slice(0, MAX_SUMMARY_FILES), total: all.length };
}

export const generatedFiles = (text: string) => generatedFileSummary(text).files;

function distinctFiles(text: string): string[] {
  if (!MENTION.test(text)) return [];
  const found: Array<{ at: number; path: string }> = [];
  const taken: Array<[number, number]> = [];
  const collect = (pattern: RegExp) => {
    for (const m of text.matchAll(pattern)) {
      const start = m.index ?? 0;
      const end = start + m[0].length;
      if (taken.some(([a, b]) => start < b && end > a)) continue;
      taken.push([start, end]);
      found.push({ at: start, path: cleanCandidate(m[0]) });
    }
  };
  collect(FILE_LINK);
  collect(DRIVE_PATH);
  collect(POSIX_PATH);
  collect(RELATIVE_PATH);
  const files: string[] = [];
  for (const { path } of found.sort((a, b) => a.at - b.at)) {
    if (path && !files.includes(path)) files.push(path);
  }
  return files;
}

// Absolute paths stay as they are; relative ones join the working folder.
export function resolveInFolder(path: string, folder: string | null): string {
  if (isAbsolutePath(path) || !folder) return path;
  const windows = /^[A-Za-z]:/.test(folder) && folder.includes('\\');
  const sep = windows ? '\\' : '/';
  return `${folder.replace(/[\\/]+$/, '')}${sep}${path}`;
}

export function lastPathSegment(path: string): string {
  return path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? path;
}
