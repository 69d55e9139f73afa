// A small card over text selected inside readable content, offering copy and
// a three-part plain-language explanation from the back end's assistant.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { logClientFault } from '../lib/faultReport';
import { invokeCommand } from '../lib/invokeCommand';
import {
  explainRequest,
  INTERACTIVE_SELECTOR,
  menuAnchor,
  normalizeSelectionText,
  readExplanation,
  SELECTABLE_SELECTOR,
  type Explanation,
} from '../lib/selectionText';
import { pushToast } from '../stores/toastStore';
import { Icon } from './Icon';

type Status = 'idle' | 'loading' | 'ready' | 'error';

interface MenuState {
  text: string;
  left: number;
  top: number;
  status: Status;
  explanation: Explanation | null;
}

function elementOf(node: Node | null): Element | null {
  return node instanceof Element ? node : (node?.parentElement ?? null);
}

function isInteractive(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(INTERACTIVE_SELECTOR) !== null;
}

function readSelection(): { text: string; left: number; top: number } | null {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const start = elementOf(selection.anchorNode)?.closest(SELECTABLE_SELECTOR);
  const end = elementOf(selection.focusNode)?.closest(SELECTABLE_SELECTOR);
  if (!start || start !== end) return null;
  const text = normalizeSelectionText(selection.toString());
  if (!text) return null;
  const box = selection.getRangeAt(0).getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return null;
  return { text, ...menuAnchor(box, window.innerWidth) };
}

export function GlobalSelectionMenu() {
  const { t } = useTranslation();
  const [menu, setMenu] = useState<MenuState | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const loading = menu?.status === 'loading';
  const loadingRef = useRef(false);
  loadingRef.current = loading;

  const close = useCallback((clearSelection: boolean) => {
    setMenu(null);
    if (clearSelection) window.getSelection()?.removeAllRanges();
  }, []);

  const refresh = useCallback(() => {
    const found = readSelection();
    if (!found) {
      if (!loadingRef.current) setMenu(null);
      return;
    }
    setMenu({ ...found, status: 'idle', explanation: null });
  }, []);

  useEffect(() => {
    const inCard = (e: Event) => card.current?.contains(e.target as Node) ?? false;
    const onPointerUp = (e: PointerEvent) => {
      if (inCard(e)) return;
      if (isInteractive(e.target)) {
        if (!loadingRef.current) setMenu(null);
        return;
      }
      setTimeout(refresh, 0);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (e.key === 'Escape') return close(true);
      if (isInteractive(document.activeElement)) return;
      setTimeout(refresh, 0);
    };
    const onPointerDown = (e: PointerEvent) => {
      if (inCard(e) || loadingRef.current) return;
      close(!isInteractive(e.target));
    };
    const onScroll = () => {
      if (loadingRef.current) return;
      const selection = window.getSelection();
      if (selection && !selection.isCollapsed) close(true);
      else setMenu(null);
    };
    document.addEventListener('pointerup', onPointerUp);
    document.addEventListener('keyup', onKeyUp);
    document.addEventListener('pointerdown', onPointerDown);
    window.addEventListener('scroll', onScroll, true);
    return () => {
      document.removeEventListener('pointerup', onPointerUp);
      document.removeEventListener('keyup', onKeyUp);
      document.removeEventListener('pointerdown', onPointerDown);
      window.removeEventListener('scroll', onScroll, true);
    };
  }, [close, refresh]);

  if (!menu) return null;

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(menu.text);
      close(true);
    } catch (error) {
      logClientFault('error', error, { operation: 'clipboard.selection.copy', sourceKind: 'browser_api' });
      pushToast(t('toast.copyFailed'));
    }
  };

  const explain = async () => {
    const text = menu.text;
    setMenu((m) => (m ? { ...m, status: 'loading' } : m));
    try {
      const answer = await invokeCommand('assistant_fallback_process', { request: explainRequest(text) });
      setMenu((m) => (m && m.text === text ? { ...m, status: 'ready', explanation: readExplanation(answer) } : m));
    } catch (fault) {
      logClientFault('error', fault, { operation: 'selection.explain', sourceKind: 'shell_ipc' });
      setMenu((m) => (m && m.text === text ? { ...m, status: 'error' } : m));
    }
  };

  const sections: Array<[keyof Explanation, string]> = [
    ['origin', 'selectionExplain.origin'],
    ['principle', 'selectionExplain.principle'],
    ['example', 'selectionExplain.example'],
  ];
  return (
    <div
      ref={card}
      className="selection-menu-card"
      role="dialog"
      aria-label={t('selectionExplain.dialogLabel')}
      style={{ left: menu.left, top: menu.top }}
      data-selection-menu-ignore="true"
    >
      <div className="selection-menu-card__buttons">
        <button type="button" className="btn btn--ghost btn--sm" onClick={() => void copy()}>
          <Icon name="copy" size={14} />
          {t('selectionExplain.copy')}
        </button>
        <button type="button" className="btn btn--ghost btn--sm" disabled={loading} onClick={() => void explain()}>
          <Icon name={loading ? 'clock' : 'search'} size={14} />
          {loading ? t('selectionExplain.explaining') : t('selectionExplain.explain')}
        </button>
        <button type="button" className="btn btn--ghost btn--sm" aria-label={t('selectionExplain.close')} onClick={() => close(true)}>
          <Icon name="x" size={14} />
        </button>
      </div>
      <p className="selection-menu-card__text">{menu.text}</p>
      {menu.status === 'ready' &&
        menu.explanation &&
        sections.map(([field, label]) => (
          <section key={field} className="selection-menu-card__section">
            <h4>{t(label)}</h4>
            <p>{menu.explanation![field] || t('selectionExplain.empty')}</p>
          </section>
        ))}
      {menu.status === 'error' && <p className="selection-menu-card__error">{t('selectionExplain.error')}</p>}
    </div>
  );
}
