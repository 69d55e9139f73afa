// The composer: text, attachments, the "+" menu with files and plugins, the
// thinking switch, the permission select, the model picker slot, stop and
// send. It comes fixed at the bottom, centred on the start screen, or
// embedded in another page's panel.

import { useCallback, useEffect, useRef, useState, type Dispatch, type PointerEvent as ReactPointerEvent, type ReactNode, type SetStateAction } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { useChat } from '../../hooks/useChat';
import { usePluginMarket } from '../../hooks/usePluginMarket';
import {
  agentPluginIsSelected,
  agentPluginSelectionId,
  setAgentPluginSelected,
  type UnifiedPlugin,
} from '../../lib/agentPluginSelection';
import { cn } from '../../lib/cn';
import { logClientFault } from '../../lib/faultReport';
import { listenFileDrop, openDialog } from '../../shell';
import {
  DEFAULT_CHAT_MODEL_SETTINGS,
  useChatStore,
  type ChatFileReference,
  type ChatModelSettings,
  type ChatReasoningMode,
  type ModelRoute,
  type PermissionMode,
} from '../../stores/chatStore';
import { pushFault, pushToast } from '../../stores/toastStore';
import { Icon } from '../Icon';
import { PluginArtwork } from '../PluginArtwork';
import {
  addAttachments,
  clampInputHeight,
  CompositionGuard,
  MAX_ATTACHMENT_MB,
  MAX_COMPOSER_ATTACHMENTS,
  MIN_CENTERED_INPUT_HEIGHT,
  MIN_INPUT_HEIGHT,
  pathKey,
  sendButtonState,
} from './composerRules';

export interface ChatComposerProps {
  text: string;
  setText(text: string): void;
  onSubmitted?(sessionId: string, text: string): void;
  embedded?: boolean;
  centered?: boolean;
  messagePrefix?: string;
  messageFileReferences?: ChatFileReference[];
  controls: ComposerControls;
  routeReady: boolean;
  route: ModelRoute | null;
  modelPicker?: ReactNode;
  onRequestRoute(): void;
  onFocus?(): void;
  chips?: ReactNode;
  workflowBar?: ReactNode;
}

// What the composer sends with: input height, model settings, plugins and
// permission mode, each with its setter; the chat view keeps them across
// conversations.
export interface ComposerControls {
  inputHeight: number;
  setInputHeight(h: number): void;
  settings: ChatModelSettings;
  setSettings: Dispatch<SetStateAction<ChatModelSettings>>;
  selectedPlugins: UnifiedPlugin[];
  setSelectedPlugins(p: UnifiedPlugin[]): void;
  permissionMode: PermissionMode;
  setPermissionMode(mode: PermissionMode): void;
}

export function useComposerControls(initialSettings: ChatModelSettings = DEFAULT_CHAT_MODEL_SETTINGS): ComposerControls {
  const [inputHeight, setInputHeight] = useState(MIN_INPUT_HEIGHT);
  const [settings, setSettings] = useState<ChatModelSettings>(initialSettings);
  const [selectedPlugins, setSelectedPlugins] = useState<UnifiedPlugin[]>([]);
  const [permissionMode, setPermissionMode] = useState<PermissionMode>('full_access');
  return { inputHeight, setInputHeight, settings, setSettings, selectedPlugins, setSelectedPlugins, permissionMode, setPermissionMode };
}

export const PERMISSION_MODES: Array<[PermissionMode, string]> = [
  ['full_access', 'chat.permissionFullAccess'],
  ['auto_review', 'chat.permissionAutoReview'],
  ['default', 'chat.permissionDefault'],
  ['custom', 'chat.permissionCustom'],
];

const BROWSER_PLUGIN = 'playwright';

function isReadyMcp(p: UnifiedPlugin): boolean {
  return p.mcp?.status === 'enabled' || (p.id === BROWSER_PLUGIN && p.connectionState === 'connected');
}

function pluginStatusKey(p: UnifiedPlugin, selected: boolean): string | null {
  if (p.sourceKind === 'mcp' && p.id === BROWSER_PLUGIN && p.connectionState) return `plugins.browserChrome.states.${p.connectionState}`;
  if (p.sourceKind === 'mcp' && !isReadyMcp(p)) return 'chat.addMenu.pluginConfigure';
  if (p.sourceKind === 'bundle' && (!p.enabled || !p.skillNames?.length)) return 'chat.addMenu.pluginConfigure';
  return selected ? 'chat.addMenu.pluginOn' : null;
}

export function ChatComposer(props: ChatComposerProps) {
  const { controls } = props;
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { sendMessage, cancelStream } = useChat();
  const market = usePluginMarket();
  const isStreaming = useChatStore((s) => s.isStreaming);
  const currentSessionId = useChatStore((s) => s.currentSessionId);
  const [menuOpen, setMenuOpen] = useState(false);
  const [attachments, setAttachmentsState] = useState<ChatFileReference[]>([]);
  const mirror = useRef<ChatFileReference[]>([]);
  const [dragging, setDragging] = useState(false);
  const [plugins, setPlugins] = useState<UnifiedPlugin[]>([]);
  const [pluginsLoading, setPluginsLoading] = useState(false);
  const pluginLoad = useRef<Promise<void> | null>(null);
  const lastReasoning = useRef<ChatReasoningMode>(controls.settings.reasoningMode === 'disabled' ? 'medium' : controls.settings.reasoningMode);
  const guard = useRef(new CompositionGuard());
  const menuRef = useRef<HTMLDivElement>(null);
  const dragStart = useRef<{ y: number; h: number } | null>(null);

  const setAttachments = useCallback((next: ChatFileReference[]) => {
    mirror.current = next;
    setAttachmentsState(next);
  }, []);
  const appendAttachments = useCallback(
    (files: ChatFileReference[]) => {
      const free = Math.max(0, MAX_COMPOSER_ATTACHMENTS - mirror.current.length);
      setAttachments([...mirror.current, ...files.slice(0, free)]);
    },
    [setAttachments],
  );
  const add = useCallback(
    (paths: string[]) => addAttachments(paths, () => mirror.current, appendAttachments),
    [appendAttachments],
  );

  // A change of conversation starts with no attachments.
  useEffect(() => setAttachments([]), [currentSessionId, setAttachments]);

  // The window's file drops; the subscription may finish after unmount.
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    listenFileDrop((event) => {
      if (!live) return;
      if (event.type === 'enter' || event.type === 'over') setDragging(true);
      else {
        setDragging(false);
        if (event.type === 'drop') void add(event.paths);
      }
    }).then(
      (unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      },
      (rejection) => logClientFault('error', rejection, { operation: 'chat.attachments.drag_drop.listen', sourceKind: 'shell_event' }),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [add]);

  const loadPlugins = useCallback(() => {
    if (pluginLoad.current) return pluginLoad.current;
    setPluginsLoading(true);
    const run = (async () => {
      try {
        // The managed browser's row carries its connector's state already.
        const list = (await market.listUnified()).filter((p) => p.installed);
        setPlugins(list);
        market.hydrateIcons(list).then(setPlugins, () => {});
      } catch (rejection) {
        logClientFault('error', rejection, { operation: 'chat.plugins.list', sourceKind: 'shell_ipc' });
        pushToast(t('chat.addMenu.pluginLoadFailed'), 'error');
      } finally {
        setPluginsLoading(false);
      }
    })();
    pluginLoad.current = run;
    return run;
  }, [market, t]);

  const openMenu = () => {
    if (menuOpen) return closeMenu();
    setMenuOpen(true);
    void loadPlugins();
  };
  const closeMenu = () => {
    setMenuOpen(false);
    pluginLoad.current = null;
  };

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: PointerEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) closeMenu();
    };
    window.addEventListener('pointerdown', onDown);
    return () => window.removeEventListener('pointerdown', onDown);
  });

  const chooseFiles = async () => {
    closeMenu();
    try {
      const paths = await openDialog({ multiple: true, title: t('chat.addMenu.addFiles') });
      await add(paths);
    } catch (rejection) {
      pushFault(rejection);
    }
  };

  const togglePlugin = (p: UnifiedPlugin) => {
    const opensDetail = p.sourceKind === 'mcp' ? !isReadyMcp(p) : !p.enabled || !p.skillNames?.length;
    if (opensDetail) {
      closeMenu();
      navigate(`/plugins/${p.routeId}`);
      return;
    }
    controls.setSelectedPlugins(setAgentPluginSelected(controls.selectedPlugins, p, !agentPluginIsSelected(controls.selectedPlugins, p)));
  };

  const busy = isStreaming;
  const button = sendButtonState(props.text, busy, currentSessionId !== null);

  const submit = async () => {
    if (!props.routeReady || !props.route) {
      props.onRequestRoute();
      return;
    }
    const typed = props.text.trim();
    if (!typed) return;
    const files = [...(props.messageFileReferences ?? []), ...mirror.current];
    const prefix = props.messagePrefix?.trim();
    const content = prefix ? `${prefix}\n\n${typed}` : typed;
    props.setText('');
    const sessionId = await sendMessage(content, controls.settings, {
      fileReferences: files.length ? files : undefined,
      modelRoute: props.route,
      preferredPluginIds: controls.selectedPlugins.map(agentPluginSelectionId),
      permissionMode: controls.permissionMode,
    });
    if (!sessionId) return;
    const sent = new Set(files.map((f) => pathKey(f.path)));
    setAttachments(mirror.current.filter((f) => !sent.has(pathKey(f.path))));
    props.onSubmitted?.(sessionId, typed);
  };

  const thinkingOn = controls.settings.reasoningMode !== 'disabled';
  const toggleThinking = () => {
    closeMenu();
    if (thinkingOn) {
      lastReasoning.current = controls.settings.reasoningMode;
      controls.setSettings({ ...controls.settings, reasoningMode: 'disabled' });
    } else {
      controls.setSettings({ ...controls.settings, reasoningMode: lastReasoning.current });
    }
  };

  const startResize = (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    dragStart.current = { y: e.clientY, h: controls.inputHeight };
    const move = (ev: PointerEvent) => {
      if (dragStart.current) controls.setInputHeight(clampInputHeight(dragStart.current.h + (dragStart.current.y - ev.clientY)));
    };
    const up = () => {
      dragStart.current = null;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const minHeight = props.centered ? MIN_CENTERED_INPUT_HEIGHT : 24;
  return (
    <div
      className={cn('composer', props.centered && 'composer--centered', props.embedded && 'composer--embedded')}
      data-testid="composer"
    >
      {!props.embedded && props.workflowBar}
      <div className="composer__surface">
        {!props.centered && (
          <div className="composer__resize" role="separator" aria-label={t('chat.resizeComposer')} onPointerDown={startResize} />
        )}
        {props.chips}
        {(controls.selectedPlugins.length > 0 || attachments.length > 0) && (
          <div className="composer__chips">
            {controls.selectedPlugins.map((p) => (
              <span key={p.routeId} className="composer-chip composer-chip--plugin">
                <PluginArtwork plugin={p} size={14} />
                <span>{p.name}</span>
                <button type="button" aria-label={t('chat.addMenu.pluginRemove', { name: p.name })} onClick={() => togglePlugin(p)}>
                  <Icon name="x" size={12} />
                </button>
              </span>
            ))}
            {attachments.map((f) => (
              <span key={f.path} className="composer-chip" data-testid="attachment-chip">
                <Icon name="file" size={14} />
                <span className="composer-chip__name">{f.filename}</span>
                <button
                  type="button"
                  aria-label={t('chat.addMenu.removeFile', { name: f.filename })}
                  onClick={() => setAttachments(mirror.current.filter((x) => pathKey(x.path) !== pathKey(f.path)))}
                >
                  <Icon name="x" size={12} />
                </button>
              </span>
            ))}
          </div>
        )}
        <textarea
          className="composer__input"
          data-testid="composer-input"
          placeholder={t('chat.inputPlaceholder')}
          value={props.text}
          style={{ height: Math.max(minHeight, controls.inputHeight), minHeight }}
          onChange={(e) => props.setText(e.target.value)}
          onFocus={props.onFocus}
          onClick={props.onFocus}
          onBlur={() => guard.current.clear()}
          onCompositionStart={() => guard.current.start()}
          onCompositionEnd={() => guard.current.end(performance.now())}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            const verdict = guard.current.enter(
              { isComposing: e.nativeEvent.isComposing, keyCode: e.keyCode, shiftKey: e.shiftKey },
              performance.now(),
            );
            if (verdict === 'ignore') return;
            e.preventDefault();
            if (verdict === 'send' && !button.disabled) void submit();
          }}
        />
        <div className="composer__tools">
          <div className="composer__menu-anchor" ref={menuRef}>
            <button
              type="button"
              className="composer__tool"
              aria-label={t('chat.addMenu.label')}
              aria-expanded={menuOpen}
              data-testid="composer-plus"
              onClick={openMenu}
            >
              <Icon name="plus" size={16} />
            </button>
            {menuOpen && (
              <div className="composer-menu" role="menu" data-testid="composer-menu">
                <div className="composer-menu__section">{t('chat.addMenu.sectionAdd')}</div>
                <button type="button" role="menuitem" className="composer-menu__item" onClick={() => void chooseFiles()}>
                  <Icon name="paperclip" size={14} />
                  {t('chat.addMenu.addFiles')}
                </button>
                <div className="composer-menu__section">{t('chat.addMenu.sectionPlugins')}</div>
                {pluginsLoading ? (
                  <div className="composer-menu__note">{t('chat.addMenu.pluginLoading')}</div>
                ) : plugins.length === 0 ? (
                  <button
                    type="button"
                    className="composer-menu__item composer-menu__note"
                    onClick={() => {
                      closeMenu();
                      navigate('/plugins');
                    }}
                  >
                    {t('chat.addMenu.pluginEmpty')}
                  </button>
                ) : (
                  plugins.map((p) => {
                    const selected = agentPluginIsSelected(controls.selectedPlugins, p);
                    const status = pluginStatusKey(p, selected);
                    return (
                      <button
                        key={p.routeId}
                        type="button"
                        role="menuitem"
                        className={cn('composer-menu__item', selected && 'composer-menu__item--selected')}
                        onClick={() => togglePlugin(p)}
                      >
                        <PluginArtwork plugin={p} size={18} />
                        <span className="composer-menu__text">
                          <span>{p.name}</span>
                          <small>{p.description || p.provider}</small>
                        </span>
                        {status && <span className="composer-menu__status">{t(status)}</span>}
                      </button>
                    );
                  })
                )}
              </div>
            )}
          </div>
          <button
            type="button"
            className={cn('composer__tool composer__think', thinkingOn && 'composer__think--on')}
            aria-pressed={thinkingOn}
            aria-label={t(thinkingOn ? 'chat.thinkDisable' : 'chat.thinkEnable')}
            data-testid="thinking-toggle"
            onClick={toggleThinking}
          >
            <Icon name="sparkle" size={14} />
            {t('chat.think')}
          </button>
          <span className="composer__gap" />
          <select
            className="composer__permission"
            aria-label={t('chat.permissionMode')}
            value={controls.permissionMode}
            data-testid="permission-select"
            onChange={(e) => controls.setPermissionMode(e.target.value as PermissionMode)}
          >
            {PERMISSION_MODES.map(([mode, key]) => (
              <option key={mode} value={mode}>
                {t(key)}
              </option>
            ))}
          </select>
          {props.modelPicker}
          {busy && currentSessionId && (
            <button type="button" className="btn btn--secondary btn--sm" data-testid="stop-button" onClick={() => void cancelStream()}>
              {t('chat.stopGenerating')}
            </button>
          )}
          <button
            type="button"
            className="btn btn--primary btn--sm composer__send"
            data-testid="send-button"
            disabled={button.disabled}
            onClick={() => void submit()}
          >
            {t(button.labelKey)}
          </button>
        </div>
      </div>
      {!props.centered && <p className="composer__footer">{t('chat.footer')}</p>}
      {dragging && (
        <div className="composer-drop" data-testid="drop-overlay">
          <strong>{t('chat.addMenu.dropHint')}</strong>
          <span>{t('chat.addMenu.dropLimits', { max: MAX_COMPOSER_ATTACHMENTS, size: MAX_ATTACHMENT_MB })}</span>
        </div>
      )}
    </div>
  );
}
