// The frame of every page after start-up: the navigation rail with the
// account block, the top bar (the window's drag handle, the connection pill,
// the language switch), an optional resizable sidebar, the main area and an
// optional resizable right panel. Pane widths live as long as the page.

import { useCallback, useEffect, useRef, useState, type CSSProperties, type MouseEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { NavLink, useLocation } from 'react-router';
import { cn } from '../lib/cn';
import { currentPlatform } from '../lib/platform';
import { startWindowDrag } from '../shell';
import { useAppStore } from '../stores/appStore';
import { AccountMenu } from './AccountMenu';
import { Icon, type IconName } from './Icon';
import { LanguageSwitch } from './LanguageSwitch';
import { UpdateControl } from '../updater/UpdateControl';

export type ActiveKey = 'chat' | 'social' | 'workflows' | 'plugins' | 'adapter' | 'skills' | 'toolPlugins' | 'settings';

const PREFIX_KEYS: Array<[string, ActiveKey]> = [
  ['/chat', 'chat'],
  ['/social-platforms', 'social'],
  ['/workflows', 'workflows'],
  ['/plugins', 'plugins'],
  ['/adapters', 'adapter'],
  ['/skills', 'skills'],
  ['/tool-plugins', 'toolPlugins'],
];

export function activeKeyForPath(pathname: string): ActiveKey {
  return PREFIX_KEYS.find(([prefix]) => pathname.startsWith(prefix))?.[1] ?? 'settings';
}

export function clampWidth(width: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, width));
}

interface RailItem {
  key: string;
  icon: IconName;
  label: string;
  to: string;
  activeFor: ActiveKey[];
  monochrome?: boolean;
}

const RAIL_ITEMS: RailItem[] = [
  { key: 'chat', icon: 'chat', label: 'nav.chat', to: '/chat', activeFor: ['chat'] },
  { key: 'social', icon: 'whatsapp', label: 'settings.socialPlatforms', to: '/social-platforms', activeFor: ['social'], monochrome: true },
  { key: 'workflows', icon: 'workflow', label: 'nav.workflowBuilder', to: '/workflows/builder', activeFor: ['workflows'] },
  { key: 'plugins', icon: 'plug', label: 'nav.plugins', to: '/plugins', activeFor: ['plugins', 'adapter', 'skills', 'toolPlugins'] },
];

export function Rail({ active, onChatClick }: { active: ActiveKey; onChatClick?: () => void }) {
  const { t } = useTranslation();
  return (
    <nav className={cn('rail', currentPlatform() === 'macos' && 'rail--mac-safe-area')} aria-label={t('shell.navigation')}>
      <div className="rail__items">
        {RAIL_ITEMS.map((item) => {
          const isActive = item.activeFor.includes(active);
          return (
            <NavLink
              key={item.key}
              to={item.to}
              aria-label={t(item.label)}
              title={t(item.label)}
              aria-current={isActive ? 'page' : undefined}
              data-testid={`rail-${item.key}`}
              className={cn(
                'rail__item',
                isActive && 'rail__item--active',
                item.monochrome && 'rail__item--monochrome-brand',
              )}
              onClick={item.key === 'chat' ? onChatClick : undefined}
            >
              <Icon name={item.icon} size={20} />
            </NavLink>
          );
        })}
      </div>
      <AccountMenu />
    </nav>
  );
}

const INTERACTIVE = 'button, a, input, textarea, select, [role="button"], [data-no-drag]';

export function TopBar({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);

  useEffect(() => {
    const { setConnectionStatus } = useAppStore.getState();
    const update = () => setConnectionStatus(navigator.onLine ? 'connected' : 'disconnected');
    update();
    window.addEventListener('online', update);
    window.addEventListener('offline', update);
    return () => {
      window.removeEventListener('online', update);
      window.removeEventListener('offline', update);
    };
  }, []);

  const onMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (currentPlatform() !== 'macos' || e.button !== 0) return;
    if ((e.target as Element).closest(INTERACTIVE)) return;
    startWindowDrag().catch(() => {});
  };

  const label =
    status === 'connected' ? 'topbar.networkConnected' : status === 'connecting' ? 'topbar.networkConnecting' : 'topbar.networkOffline';
  return (
    <header className="topbar" onMouseDown={onMouseDown}>
      <div className="topbar__spacer" />
      {children}
      <UpdateControl />
      <span
        className={cn('llm-status', status === 'connecting' && 'llm-status--warn', status === 'disconnected' && 'llm-status--err')}
        data-testid="connection-pill"
      >
        Orvane · {t(label)}
      </span>
      <LanguageSwitch />
    </header>
  );
}

export interface WindowShellProps {
  active?: ActiveKey;
  secondary?: ReactNode;
  right?: ReactNode;
  children: ReactNode;
  topbarRight?: ReactNode;
  secondaryDefaultWidth?: number;
  secondaryMinWidth?: number;
  secondaryMaxWidth?: number;
  rightWidth?: number;
  rightMinWidth?: number;
  rightMaxWidth?: number;
  onChatRailClick?: () => void;
}

// The edge of a side pane that a drag widens or narrows.
function Resizer({ className, label, onMouseDown }: { className: string; label: string; onMouseDown(e: MouseEvent): void }) {
  return <div className={className} role="separator" aria-orientation="vertical" aria-label={label} onMouseDown={onMouseDown} />;
}

interface Drag {
  pane: 'secondary' | 'right';
  startX: number;
  startWidth: number;
}

export function WindowShell({
  active,
  secondary,
  right,
  children,
  topbarRight,
  secondaryDefaultWidth = 240,
  secondaryMinWidth = 220,
  secondaryMaxWidth = 420,
  rightWidth: rightDefaultWidth = 320,
  rightMinWidth = 280,
  rightMaxWidth = 520,
  onChatRailClick,
}: WindowShellProps) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const key = active ?? activeKeyForPath(pathname);
  const [secondaryWidth, setSecondaryWidth] = useState(secondaryDefaultWidth);
  const [rightWidth, setRightWidth] = useState(rightDefaultWidth);
  const [drag, setDrag] = useState<Drag | null>(null);
  const bounds = useRef({ secondaryMinWidth, secondaryMaxWidth, rightMinWidth, rightMaxWidth });
  bounds.current = { secondaryMinWidth, secondaryMaxWidth, rightMinWidth, rightMaxWidth };

  useEffect(() => {
    if (!drag) return;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = 'col-resize';
    body.userSelect = 'none';
    const onMove = (e: globalThis.MouseEvent) => {
      const dx = e.clientX - drag.startX;
      const b = bounds.current;
      if (drag.pane === 'secondary') setSecondaryWidth(clampWidth(drag.startWidth + dx, b.secondaryMinWidth, b.secondaryMaxWidth));
      else setRightWidth(clampWidth(drag.startWidth - dx, b.rightMinWidth, b.rightMaxWidth));
    };
    const onUp = () => setDrag(null);
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    };
  }, [drag]);

  const startDrag = useCallback(
    (pane: Drag['pane']) => (e: MouseEvent) => {
      e.preventDefault();
      setDrag({ pane, startX: e.clientX, startWidth: pane === 'secondary' ? secondaryWidth : rightWidth });
    },
    [secondaryWidth, rightWidth],
  );

  const style = { '--secondary-w': `${secondaryWidth}px`, '--right-w': `${rightWidth}px` } as CSSProperties;
  return (
    <div
      className={cn(
        'window',
        `window--${key}`,
        secondary !== undefined && 'window--with-secondary',
        right !== undefined && 'window--with-right',
        drag && 'window--resizing',
      )}
      style={style}
      data-testid="window-shell"
    >
      <Rail active={key} onChatClick={onChatRailClick} />
      <TopBar>{topbarRight}</TopBar>
      {secondary !== undefined && (
        <aside className="secondary-shell">
          {secondary}
          <Resizer className="secondary-resizer" label={t('shell.resizeSidebar')} onMouseDown={startDrag('secondary')} />
        </aside>
      )}
      <main className="main">{children}</main>
      {right !== undefined && (
        <aside className="right-shell">
          <Resizer className="right-resizer" label={t('shell.resizeRightSidebar')} onMouseDown={startDrag('right')} />
          {right}
        </aside>
      )}
    </div>
  );
}
