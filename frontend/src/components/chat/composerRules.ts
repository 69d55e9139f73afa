// Rules of the composer as plain functions and one small class: the send
// button, the input-method guard, and adding attachments through the back
// end's preflight check with its limits and notices.

import { t } from '../../i18n';
import { invokeCommand } from '../../lib/invokeCommand';
import type { ChatFileReference } from '../../stores/chatStore';
import { pushFault, pushToast } from '../../stores/toastStore';

export const MAX_COMPOSER_ATTACHMENTS = 9;
export const MAX_ATTACHMENT_MB = 50;
export const IME_GUARD_MS = 80;
export const MIN_INPUT_HEIGHT = 24;
export const MIN_CENTERED_INPUT_HEIGHT = 48;
export const MAX_INPUT_HEIGHT = 260;

export const clampInputHeight = (h: number) => Math.min(MAX_INPUT_HEIGHT, Math.max(MIN_INPUT_HEIGHT, h));

export function sendButtonState(text: string, busy: boolean, hasSession: boolean): { labelKey: string; disabled: boolean } {
  const blank = text.trim() === '';
  const labelKey = busy ? (blank ? 'chat.thinking' : 'chat.queueSend') : 'chat.send';
  return { labelKey, disabled: blank || (busy && !hasSession) };
}

// Enter confirms an input-method candidate during a composition and, in some
// web views, once more right after it ended; neither Enter is a send.
export class CompositionGuard {
  private composing = false;
  private until = 0;

  start(): void {
    this.composing = true;
    this.until = 0;
  }

  end(now: number): void {
    this.composing = false;
    this.until = now + IME_GUARD_MS;
  }

  clear(): void {
    this.composing = false;
    this.until = 0;
  }

  // 'send', 'ignore' (let the key through) or 'swallow' (also no line break).
  enter(event: { isComposing?: boolean; keyCode?: number; shiftKey?: boolean }, now: number): 'send' | 'ignore' | 'swallow' {
    if (event.shiftKey) return 'ignore';
    if (this.composing || event.isComposing || event.keyCode === 229) return 'ignore';
    if (now < this.until) return 'swallow';
    return 'send';
  }
}

export const pathKey = (path: string) => path.replaceAll('\\', '/');
const lastSegment = (path: string) => pathKey(path).replace(/\/+$/, '').split('/').pop() ?? path;

interface PreflightResult {
  inputPath?: string;
  accepted?: boolean;
  path?: string;
  filename?: string;
  mimeType?: string;
  errorCode?: string;
}

const REASONS = new Set(['not_found', 'unreadable', 'not_regular_file', 'file_too_large', 'unsupported_type', 'image_unsupported', 'too_many_files']);

// Adds the paths to the pending list read by `pending` and written by
// `append`; both see the list at the moment they run.
export async function addAttachments(
  paths: string[],
  pending: () => ChatFileReference[],
  append: (files: ChatFileReference[]) => void,
): Promise<void> {
  if (paths.length === 0) return;
  const held = new Set(pending().map((f) => pathKey(f.path)));
  const fresh: string[] = [];
  for (const path of paths) {
    const key = pathKey(path);
    if (held.has(key)) continue;
    held.add(key);
    fresh.push(path);
  }
  if (fresh.length === 0) {
    pushToast(t('chat.addMenu.duplicateFiles'), 'info');
    return;
  }
  let results: PreflightResult[];
  try {
    const answer = await invokeCommand<unknown>('chat_preflight_attachments', { paths: fresh });
    results = Array.isArray(answer) ? (answer as PreflightResult[]) : [];
  } catch (rejection) {
    pushFault(rejection);
    return;
  }
  let limitShown = false;
  let imageShown = false;
  const accepted: ChatFileReference[] = [];
  for (const r of results) {
    if (r.accepted && r.path && r.filename && r.mimeType) {
      accepted.push({ path: r.path, filename: r.filename, mimeType: r.mimeType });
      continue;
    }
    if (r.accepted) continue;
    const code = r.errorCode && REASONS.has(r.errorCode) ? r.errorCode : 'unreadable';
    if (code === 'too_many_files') {
      if (!limitShown) pushToast(t('chat.addMenu.tooManyFiles', { max: MAX_COMPOSER_ATTACHMENTS }), 'info');
      limitShown = true;
    } else if (code === 'image_unsupported') {
      if (!imageShown) pushToast(t('chat.addMenu.imageUnsupported'), 'info');
      imageShown = true;
    } else {
      const name = lastSegment(r.inputPath ?? r.path ?? '');
      pushToast(t('chat.addMenu.fileRejected', { name, reason: t(`chat.addMenu.errors.${code}`) }), 'info');
    }
  }
  const now = pending();
  const keys = new Set(now.map((f) => pathKey(f.path)));
  const unique = accepted.filter((f) => {
    const key = pathKey(f.path);
    if (keys.has(key)) return false;
    keys.add(key);
    return true;
  });
  const free = Math.max(0, MAX_COMPOSER_ATTACHMENTS - now.length);
  if (unique.length > free && !limitShown) pushToast(t('chat.addMenu.tooManyFiles', { max: MAX_COMPOSER_ATTACHMENTS }), 'info');
  if (free > 0 && unique.length > 0) append(unique.slice(0, free));
}
