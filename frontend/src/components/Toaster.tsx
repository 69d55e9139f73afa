// The toast stack, newest on top. A fault toast shows only the catalogue's
// texts, the code and, where the code shows one, the short reference; never
// anything of the original rejection. Toasts of one fault code (or one
// message) show as one row with a count, at most a few rows at once, and the
// stack takes the corner of the page where it covers none of the page's
// controls (the lower left one when that is free).

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { presentFault, formatSupportReference } from '../lib/faultPresentation';
import { executeFaultAction } from '../lib/faultReport';
import { appVersion } from '../shell';
import { useToastStore, type ToastItem } from '../stores/toastStore';
import { Icon } from './Icon';

export const TOAST_LIFETIME_MS = 5_000;
// Rows shown at once; older ones are counted in a line under them.
export const MAX_TOAST_ROWS = 3;

const KIND_GLYPH = { success: 'check', info: 'bell', error: 'x' } as const;

async function copyDetails(toast: ToastItem): Promise<boolean> {
  if (!navigator.clipboard) return false;
  const version = await appVersion().catch(() => 'unknown');
  const platform = navigator.platform || 'desktop';
  await navigator.clipboard.writeText(formatSupportReference(toast.fault, { appVersion: version, platform }));
  return true;
}

const isPersistent = (toast: ToastItem) =>
  toast.fault !== undefined && presentFault(toast.fault, { hasActionHandler: toast.onAction !== undefined }).surface === 'persistent';

interface ToastGroup {
  key: string;
  // Oldest first; the newest is the one shown.
  items: ToastItem[];
}

export function groupToasts(toasts: ToastItem[]): ToastGroup[] {
  const groups = new Map<string, ToastGroup>();
  for (const toast of toasts) {
    const key = toast.fault ? `fault:${toast.fault.code}` : `${toast.kind}:${toast.message}`;
    const group = groups.get(key);
    if (group) group.items.push(toast);
    else groups.set(key, { key, items: [toast] });
  }
  // The group that last grew counts as the newest.
  return [...groups.values()].sort((a, b) => toasts.indexOf(a.items.at(-1)!) - toasts.indexOf(b.items.at(-1)!));
}

// Every toast that is not persistent closes by itself, shown or not; a merged
// push keeps its id and so does not restart the time.
function useLifetimes(toasts: ToastItem[], dismiss: (id: string) => void) {
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const live = new Set(toasts.map((t) => t.id));
    for (const [id, timer] of timers.current) {
      if (!live.has(id)) {
        clearTimeout(timer);
        timers.current.delete(id);
      }
    }
    for (const toast of toasts) {
      if (timers.current.has(toast.id) || isPersistent(toast)) continue;
      timers.current.set(
        toast.id,
        setTimeout(() => {
          timers.current.delete(toast.id);
          dismiss(toast.id);
        }, TOAST_LIFETIME_MS),
      );
    }
  }, [toasts, dismiss]);
  useEffect(() => {
    const all = timers.current;
    return () => all.forEach((timer) => clearTimeout(timer));
  }, []);
}

type Corner = 'bottom-left' | 'bottom-right' | 'top-right';
const CORNERS: Corner[] = ['bottom-left', 'bottom-right', 'top-right'];
const GAP = 16;
const CONTROLS = ['input:not([type=hidden])', 'textarea', 'select', 'button', 'a[href]', 'label', '[role=button]', '[role=checkbox]', '[contenteditable=true]']
  .map((c) => `main ${c}`)
  .join(', ');

// Covering the control the user is working in counts far more than any other.
const FOCUS_WEIGHT = 100;

// The corner whose stack would cover none of the page's controls, else the
// one that covers the least of them.
function freeCorner(stack: HTMLElement): Corner {
  const { width, height } = stack.getBoundingClientRect();
  const railRight = document.querySelector('.rail')?.getBoundingClientRect().right ?? 0;
  const topbarBottom = document.querySelector('.topbar')?.getBoundingClientRect().bottom ?? 0;
  const [vw, vh] = [document.documentElement.clientWidth, document.documentElement.clientHeight];
  const place = (corner: Corner) => {
    const left = corner === 'bottom-left' ? railRight + GAP : vw - GAP - width;
    const top = corner === 'top-right' ? topbarBottom + GAP : vh - GAP - height;
    return { left, top, right: left + width, bottom: top + height };
  };
  const active = document.activeElement;
  const controls = [...document.querySelectorAll(CONTROLS)]
    .filter((e) => !stack.contains(e))
    .map((e) => ({ box: e.getBoundingClientRect(), weight: active && e.contains(active) ? FOCUS_WEIGHT : 1 }))
    .filter(({ box }) => box.width > 0 && box.height > 0);
  let best: Corner = CORNERS[0];
  let least = Infinity;
  for (const corner of CORNERS) {
    const r = place(corner);
    const covered = controls.reduce(
      (sum, { box: b, weight }) =>
        sum + weight * Math.max(0, Math.min(r.right, b.right) - Math.max(r.left, b.left)) * Math.max(0, Math.min(r.bottom, b.bottom) - Math.max(r.top, b.top)),
      0,
    );
    if (covered === 0) return corner;
    if (covered < least) [best, least] = [corner, covered];
  }
  return best;
}

// Follows the page: scrolling, resizing, focus and screens that change under
// the stack, measured again a moment after the last change (a streaming reply
// changes the page many times a second).
const SETTLE_MS = 120;

function useCorner(stack: RefObject<HTMLElement | null>, shown: boolean, toasts: ToastItem[]): Corner {
  const [corner, setCorner] = useState<Corner>('bottom-left');
  useLayoutEffect(() => {
    if (stack.current) setCorner(freeCorner(stack.current));
  }, [stack, toasts]);
  useEffect(() => {
    if (!shown) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const again = () => {
      clearTimeout(timer);
      timer = setTimeout(() => stack.current && setCorner(freeCorner(stack.current)), SETTLE_MS);
    };
    const observer = new MutationObserver(again);
    observer.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', again);
    window.addEventListener('scroll', again, true);
    document.addEventListener('focusin', again);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
      window.removeEventListener('resize', again);
      window.removeEventListener('scroll', again, true);
      document.removeEventListener('focusin', again);
    };
  }, [stack, shown]);
  return corner;
}

function ToastRow({ group }: { group: ToastGroup }) {
  const { t } = useTranslation();
  const dismiss = useToastStore((s) => s.dismissToast);
  const [copied, setCopied] = useState(false);
  const toast = group.items.at(-1)!;
  const count = group.items.length;
  const presentation = toast.fault ? presentFault(toast.fault, { hasActionHandler: toast.onAction !== undefined }) : null;

  return (
    <div
      className={`toast toast--${toast.kind}`}
      role={toast.kind === 'error' ? 'alert' : 'status'}
      data-kind={toast.kind}
      data-code={presentation?.code}
      data-count={count}
      data-testid="toast"
    >
      <Icon name={KIND_GLYPH[toast.kind]} size={16} className="toast__glyph" />
      <div className="toast__body">
        {presentation ? (
          <>
            <div className="toast__title">
              {presentation.title}
              {/* Shown from two on, so the text needs no singular. */}
              {count > 1 && <span className="toast__count">{t('toast.repeated', { count })}</span>}
            </div>
            <div className="toast__text">{presentation.body}</div>
            <div className="toast__meta">
              {t('desktopFaults.labels.errorCode')}: {presentation.code}
            </div>
            {presentation.showIncident && (
              <div className="toast__meta">
                {t('desktopFaults.labels.reference')}: {presentation.shortIncidentId}
              </div>
            )}
            <div className="toast__actions">
              {presentation.showIncident && (
                <button
                  type="button"
                  className="btn btn--ghost btn--sm"
                  onClick={() => void copyDetails(toast).then((ok) => ok && setCopied(true), () => {})}
                >
                  {copied ? t('desktopFaults.labels.copied') : t('desktopFaults.labels.copyDetails')}
                </button>
              )}
              {presentation.action && (
                <button
                  type="button"
                  className="btn btn--secondary btn--sm"
                  onClick={() => {
                    // The newest incident's own handler; the others keep theirs.
                    const done = executeFaultAction(presentation.action!, {
                      onAction: toast.onAction,
                      fault: toast.fault,
                      context: toast.context,
                    });
                    if (done) dismiss(toast.id);
                  }}
                >
                  {presentation.actionLabel}
                </button>
              )}
            </div>
          </>
        ) : (
          <div className="toast__text">
            {toast.message}
            {count > 1 && <span className="toast__count">{t('toast.repeated', { count })}</span>}
          </div>
        )}
      </div>
      <button type="button" className="toast__close" aria-label={t('common.close')} onClick={() => group.items.forEach((item) => dismiss(item.id))}>
        ×
      </button>
    </div>
  );
}

export function Toaster() {
  const { t } = useTranslation();
  const toasts = useToastStore((s) => s.toasts);
  const dismiss = useToastStore((s) => s.dismissToast);
  useLifetimes(toasts, dismiss);
  const groups = groupToasts(toasts);
  const shown = groups.slice(-MAX_TOAST_ROWS);
  const hidden = groups.slice(0, -MAX_TOAST_ROWS).reduce((sum, g) => sum + g.items.length, 0);
  const stack = useRef<HTMLElement>(null);
  const corner = useCorner(stack, toasts.length > 0, toasts);
  if (toasts.length === 0) return null;
  return (
    <section ref={stack} className={`toaster toaster--${corner}`} aria-label={t('toast.notifications')} data-corner={corner}>
      {/* The first child lies lowest: the older toasts' count under the rows. */}
      {hidden > 0 && (
        <div className="toast toast--more" data-testid="toast-more">
          <span className="toast__text">{t('toast.more', { count: hidden })}</span>
          <button type="button" className="btn btn--ghost btn--sm" onClick={() => toasts.forEach((item) => dismiss(item.id))}>
            {t('toast.closeAll')}
          </button>
        </div>
      )}
      {shown.map((group) => (
        <ToastRow key={group.key} group={group} />
      ))}
    </section>
  );
}
