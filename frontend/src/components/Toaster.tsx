// The toast stack, newest on top. A fault toast shows only the catalogue's
// texts, the code and, where the code shows one, the short reference; never
// anything of the original rejection. Toasts of one fault code (or one
// message) show as one row with a count, at most a few rows at once, and the
// stack takes the corner of the page where it covers none of the page's
// controls (the lower left one when that is free).

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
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
// one that covers the least of them; and whether that one still covers the
// control the user is working in.
function freeCorner(stack: HTMLElement): { corner: Corner; coversFocus: boolean } {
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
  let best = { corner: CORNERS[0], coversFocus: false };
  let least = Infinity;
  for (const corner of CORNERS) {
    const r = place(corner);
    const overlap = (b: DOMRect) => Math.max(0, Math.min(r.right, b.right) - Math.max(r.left, b.left)) * Math.max(0, Math.min(r.bottom, b.bottom) - Math.max(r.top, b.top));
    const covered = controls.reduce((sum, { box, weight }) => sum + weight * overlap(box), 0);
    if (covered === 0) return { corner, coversFocus: false };
    if (covered < least) {
      least = covered;
      best = { corner, coversFocus: controls.some(({ box, weight }) => weight > 1 && overlap(box) > 0) };
    }
  }
  return best;
}

// Follows the page: scrolling, resizing, focus and screens that change under
// the stack, measured again a moment after the last change (a streaming reply
// changes the page many times a second). Where every corner would cover the
// control the user is working in, the stack shows fewer rows, down to one
// line that counts them.
const SETTLE_MS = 120;
const FEWER_ROWS = [MAX_TOAST_ROWS, 1, 0];

function usePlacement(stack: RefObject<HTMLElement | null>, shown: boolean, toasts: ToastItem[]): { corner: Corner; rows: number } {
  const [place, setPlace] = useState<{ corner: Corner; rows: number }>({ corner: 'bottom-left', rows: MAX_TOAST_ROWS });
  const [changes, setChanges] = useState(0);
  useLayoutEffect(() => {
    if (!stack.current) return;
    const { corner, coversFocus } = freeCorner(stack.current);
    const fewer = FEWER_ROWS[FEWER_ROWS.indexOf(place.rows) + 1];
    if (coversFocus && fewer !== undefined) setPlace({ corner, rows: fewer });
    else if (corner !== place.corner) setPlace({ corner, rows: place.rows });
  }, [stack, toasts, place, changes]);
  // Every change starts again from the full stack.
  const again = useCallback(() => {
    setPlace((p) => (p.rows === MAX_TOAST_ROWS ? p : { ...p, rows: MAX_TOAST_ROWS }));
    setChanges((n) => n + 1);
  }, []);
  useEffect(again, [toasts, again]);
  useEffect(() => {
    if (!shown) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = () => {
      clearTimeout(timer);
      timer = setTimeout(again, SETTLE_MS);
    };
    // The stack's own rows coming and going are no change of the page.
    const observer = new MutationObserver((records) => {
      if (!records.every((r) => stack.current?.contains(r.target))) later();
    });
    observer.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', later);
    window.addEventListener('scroll', later, true);
    document.addEventListener('focusin', later);
    document.addEventListener('focusout', later);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
      window.removeEventListener('resize', later);
      window.removeEventListener('scroll', later, true);
      document.removeEventListener('focusin', later);
      document.removeEventListener('focusout', later);
    };
  }, [stack, shown, again]);
  return place;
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
  const stack = useRef<HTMLElement>(null);
  const { corner, rows } = usePlacement(stack, toasts.length > 0, toasts);
  const groups = groupToasts(toasts);
  const shown = rows === 0 ? [] : groups.slice(-rows);
  const hidden = groups.slice(0, groups.length - shown.length).reduce((sum, g) => sum + g.items.length, 0);
  if (toasts.length === 0) return null;
  return (
    <section ref={stack} className={`toaster toaster--${corner}`} aria-label={t('toast.notifications')} data-corner={corner} data-rows={rows}>
      {/* The first child lies lowest: the older toasts' count under the rows. */}
      {hidden > 0 && (
        <div className="toast toast--more" data-testid="toast-more">
          <span className="toast__text">{t(shown.length > 0 ? 'toast.more' : 'toast.all', { count: hidden })}</span>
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
