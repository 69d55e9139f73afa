// The body of one assistant reply: reasoning, the reply on the block road or
// the Markdown road, the action row (copy, rating, the four exports, the
// Sources popover, true sources, time) and the true-source drawer. It keeps
// no stored state; the rating goes out through `onFeedbackChange`.

import { lazy, Suspense, useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { blobToBase64, buildExportDocument, generateExportBlob, type ExportFormat } from '../../../shared-ui/src/export';
import { formatTime } from '../../lib/formatTime';
import { invokeCommand } from '../../lib/invokeCommand';
import { pushFault, pushToast } from '../../stores/toastStore';
import { Icon } from '../Icon';
import { ReplyBlocks } from './ReplyBlocks';
import { openTarget } from './replyLinks';
import { blocksToDraw, exportTitle, prepareReply, visibleReplyText, type ReplySource } from './replyText';
import { TrueSourceDrawer, type TrueSourceBundleSummary } from './TrueSourceDrawer';

const MarkdownReply = lazy(() => import('./MarkdownReply'));

const COPIED_MS = 1600;
const EXPORTS: { format: ExportFormat; icon: 'filePdf' | 'fileWord' | 'fileExcel' | 'filePowerpoint'; color: string }[] = [
  { format: 'pdf', icon: 'filePdf', color: '#d33b2f' },
  { format: 'docx', icon: 'fileWord', color: '#2f6bd6' },
  { format: 'xlsx', icon: 'fileExcel', color: '#258a4b' },
  { format: 'pptx', icon: 'filePowerpoint', color: '#c65a24' },
];

export interface AssistantMessageBodyProps {
  content: string;
  localPathRoot?: string;
  reasoningContent?: string;
  contentBlocks?: unknown[];
  time?: string;
  feedback?: 'up' | 'down';
  streaming?: boolean;
  // The reader stopped the reply: it ends where it was cut.
  stopped?: boolean;
  showActions?: boolean;
  footerBeforeActions?: ReactNode;
  onFeedbackChange?: (rating: 'up' | 'down' | null) => void;
  trueSourceSummary?: TrueSourceBundleSummary;
}

const HIDDEN_LANGUAGE = /^orvane-(?:inquiry|workflow)/i;

// Code spans become plain text for the export writers; the hidden payload
// blocks stay out, as they do of the text.
function plainBlocks(blocks: unknown[] | undefined): unknown[] | undefined {
  const plain = (s: unknown) => (s && typeof s === 'object' && (s as { type?: string }).type === 'code' ? { ...s, type: 'text' } : s);
  const shown = blocks?.filter((b) => !(b && typeof b === 'object' && (b as { type?: string }).type === 'code_block' && HIDDEN_LANGUAGE.test(String((b as { language?: string }).language ?? ''))));
  return shown?.map((b) => {
    if (!b || typeof b !== 'object') return b;
    const r = b as { segments?: unknown[]; items?: unknown[][] };
    return { ...r, ...(r.segments ? { segments: r.segments.map(plain) } : {}), ...(r.items ? { items: r.items.map((i) => (Array.isArray(i) ? i.map(plain) : i)) } : {}) };
  });
}

// While streaming, the newest text at most once per frame: a burst of deltas
// within one frame is parsed and drawn once, as the eye would see it anyway.
// Outside streaming, undefined (the caller draws the deferred text).
function useOncePerFrame(value: string, on: boolean): string | undefined {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  latest.current = value;
  const frame = useRef(0);
  useEffect(() => {
    if (!on || frame.current) return;
    frame.current = window.requestAnimationFrame(() => {
      frame.current = 0;
      setShown(latest.current);
    });
  }, [value, on]);
  useEffect(() => () => window.cancelAnimationFrame(frame.current), []);
  if (!on) return undefined;
  // The first streamed text shows at once; later ones wait for the frame.
  return shown === '' ? value : shown;
}

interface CopiedCode {
  index: number | null; // block-road code block, or null for the Markdown road's
  code: string | null;
}
const NOTHING_COPIED: CopiedCode = { index: null, code: null };

function useResetFlag<T>(empty: T): [T, (value: T) => void] {
  const [value, setValue] = useState<T>(empty);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const mark = useCallback(
    (next: T) => {
      setValue(next);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setValue(empty), COPIED_MS);
    },
    [empty],
  );
  return [value, mark];
}

async function writeClipboard(text: string): Promise<boolean> {
  if (!navigator.clipboard) return false;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// Open while the user looks at it: a press outside it, Escape, or the
// true-source drawer opening closes it, so it never stays behind the drawer.
function SourcesPopover({ sources, open, onOpenChange }: { sources: ReplySource[]; open: boolean; onOpenChange(open: boolean): void }) {
  const { t } = useTranslation();
  const root = useRef<HTMLDetailsElement>(null);
  useEffect(() => {
    if (!open) return;
    const press = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) onOpenChange(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onOpenChange(false);
    };
    document.addEventListener('pointerdown', press, true);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('keydown', key);
    };
  }, [open, onOpenChange]);
  return (
    <details
      ref={root}
      className="reply-sources"
      data-testid="reply-sources"
      open={open}
      onToggle={(event) => {
        if (event.currentTarget.open !== open) onOpenChange(event.currentTarget.open);
      }}
    >
      <summary className="reply-action reply-action--text">{t('chat.sources')}</summary>
      <div className="reply-sources__panel">
        {sources.map((s, i) => (
          <a
            key={i}
            className="reply-sources__link"
            href={s.url}
            title={s.url}
            onClick={(event) => {
              event.preventDefault();
              openTarget(s.url);
            }}
          >
            {s.title}
          </a>
        ))}
      </div>
    </details>
  );
}

export function AssistantMessageBody({
  content,
  localPathRoot,
  reasoningContent,
  contentBlocks,
  time,
  feedback,
  streaming = false,
  stopped = false,
  showActions = true,
  footerBeforeActions,
  onFeedbackChange,
  trueSourceSummary,
}: AssistantMessageBodyProps) {
  const { t } = useTranslation();
  const deferred = useDeferredValue(content);
  const text = useOncePerFrame(content, streaming) ?? deferred;
  const root = localPathRoot || undefined;
  const claims = trueSourceSummary?.claims;
  const prepared = useMemo(() => prepareReply(text, claims), [text, claims]);
  const hasTrueSources = (trueSourceSummary?.sourceCount ?? 0) > 0;
  const blocks = useMemo(
    () => (prepared.road === 'blocks' ? blocksToDraw(prepared.body, contentBlocks, !!trueSourceSummary) : []),
    [prepared, contentBlocks, trueSourceSummary],
  );
  const [copied, markCopied] = useResetFlag(false);
  const [copiedCode, markCopiedCode] = useResetFlag<CopiedCode>(NOTHING_COPIED);
  const [exporting, setExporting] = useState<ExportFormat | null>(null);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [sourcesOpen, setSourcesOpen] = useState(false);
  const reasoningRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (streaming && reasoningRef.current) reasoningRef.current.scrollTop = reasoningRef.current.scrollHeight;
  }, [streaming, reasoningContent]);

  const hasBody = prepared.body.trim() !== '' || (prepared.road === 'blocks' && blocks.length > 0) || !!contentBlocks?.length;

  const copyAll = async () => {
    if (await writeClipboard(visibleReplyText(content))) markCopied(true);
  };
  const copyCode = useCallback(
    async (index: number | null, code: string) => {
      if (await writeClipboard(code)) markCopiedCode({ index, code });
    },
    [markCopiedCode],
  );
  const copyMarkdownCode = useCallback((code: string) => void copyCode(null, code), [copyCode]);
  const copyBlockCode = useCallback((index: number, code: string) => void copyCode(index, code), [copyCode]);
  const exportAs = async (format: ExportFormat) => {
    setExporting(format);
    try {
      const visible = visibleReplyText(content);
      const document = buildExportDocument({
        title: exportTitle(visible),
        message: { role: 'assistant', content: visible, contentBlocks: plainBlocks(contentBlocks) as never },
        generatedNote: t('chat.exportGenerated', { time: formatTime(Date.now()) }),
      });
      const file = await generateExportBlob(document, format);
      const saved = await invokeCommand('export_save_files', { files: [{ filename: file.filename, bytesBase64: await blobToBase64(file.blob) }] });
      // False: the user closed the save dialog, which needs no notice.
      if (saved === true) pushToast(t('chat.exportSaved', { file: file.filename }), 'success');
    } catch (rejection) {
      pushFault(rejection);
    } finally {
      setExporting(null);
    }
  };

  return (
    <div className="reply">
      {reasoningContent && (
        <div className="reply-reasoning">
          <div className="reply-reasoning__label">{t('chat.reasoning')}</div>
          <div ref={reasoningRef} className={streaming ? 'reply-reasoning__text reply-reasoning__text--live' : 'reply-reasoning__text'} data-outside-text>
            {reasoningContent}
          </div>
        </div>
      )}
      <div className="chat-message__body reply-body" data-testid="assistant-body" data-road={prepared.road} data-outside-text>
        {prepared.road === 'markdown' ? (
          <Suspense fallback={<p className="reply-paragraph reply-paragraph--lines">{prepared.body}</p>}>
            <MarkdownReply
              markdown={prepared.markdown}
              streaming={streaming}
              root={root}
              copiedCode={copiedCode.index === null ? copiedCode.code : null}
              onCopyCode={copyMarkdownCode}
            />
          </Suspense>
        ) : (
          <ReplyBlocks blocks={blocks} root={root} copiedIndex={copiedCode.index} onCopyCode={copyBlockCode} />
        )}
      </div>
      {streaming && <span className="reply-caret" aria-hidden="true" />}
      {stopped && (
        <div className="reply-stopped" data-testid="reply-stopped">
          <Icon name="pause" size={12} />
          {t('chat.replyStopped')}
        </div>
      )}
      {hasBody && footerBeforeActions}
      {hasBody && showActions && (
        <div className="reply-actions" data-testid="reply-actions">
          <button type="button" className="reply-action" aria-label={copied ? t('chat.copied') : t('chat.copyResponse')} title={t('chat.copyResponse')} onClick={() => void copyAll()}>
            <Icon name={copied ? 'check' : 'copy'} size={14} />
            {copied && <span className="reply-action__note">{t('chat.copied')}</span>}
          </button>
          {(['up', 'down'] as const).map((rating) => {
            const active = feedback === rating;
            const label = rating === 'up' ? (active ? t('chat.feedbackLiked') : t('chat.feedbackLike')) : active ? t('chat.feedbackDisliked') : t('chat.feedbackDislike');
            return (
              <button
                key={rating}
                type="button"
                className={`reply-action${active ? ` reply-action--${rating}` : ''}`}
                aria-pressed={active}
                aria-label={label}
                title={label}
                onClick={() => onFeedbackChange?.(active ? null : rating)}
              >
                <Icon name={rating === 'up' ? 'thumbUp' : 'thumbDown'} size={14} />
              </button>
            );
          })}
          <span className="reply-actions__group" role="group" aria-label={t('chat.exportResponse')}>
            {EXPORTS.map(({ format, icon, color }) => {
              const label = t('chat.exportAs', { format: format.toUpperCase() });
              return (
                <button
                  key={format}
                  type="button"
                  className="reply-action"
                  data-format={format}
                  aria-label={label}
                  title={label}
                  disabled={exporting !== null}
                  style={{ color, opacity: exporting && exporting !== format ? 0.5 : undefined }}
                  onClick={() => void exportAs(format)}
                >
                  <Icon name={icon} size={15} />
                </button>
              );
            })}
          </span>
          {prepared.sources.length > 0 && <SourcesPopover sources={prepared.sources} open={sourcesOpen} onOpenChange={setSourcesOpen} />}
          {hasTrueSources && (
            <button
              type="button"
              className="reply-action reply-action--text"
              aria-label={t('chat.trueSources.open', { count: trueSourceSummary!.sourceCount })}
              onClick={() => {
                setSourcesOpen(false);
                setDrawerOpen(true);
              }}
            >
              <Icon name="shield" size={14} />
              {t('chat.trueSources.label', { count: trueSourceSummary!.sourceCount })}
            </button>
          )}
          {time && (
            <span className="reply-actions__time" data-mask="clock">
              {time}
            </span>
          )}
        </div>
      )}
      {drawerOpen && trueSourceSummary && <TrueSourceDrawer summary={trueSourceSummary} onClose={() => setDrawerOpen(false)} />}
    </div>
  );
}
