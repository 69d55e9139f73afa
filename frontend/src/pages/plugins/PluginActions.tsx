// What a plugin's row and its detail page share: the state badge and the
// main action (install, configure, connect, update, enable) with the dialog
// it opens. Every change goes through
// runOperation, so the row stays busy while it runs, wherever the user is.

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Dialog, DialogActions } from '../../components/Dialog';
import { FaultNotice } from '../../components/FaultNotice';
import { pluginCommands as commands } from '../../hooks/usePluginMarket';
import { cn } from '../../lib/cn';
import { detailPath, isRow, MCP_BROWSER_ID, text, texts, type CatalogItem, type Row } from '../../lib/pluginCatalog';
import { pushToast } from '../../stores/toastStore';
import { browserStateTone } from './parts';
import { runOperation, showMcpAnswer, usePluginStore } from './pluginStore';
import { ShownText } from '../../components/ShownText';

const STATE_CHIP: Record<CatalogItem['state'], string> = {
  not_installed: '',
  installed: 'chip--info',
  enabled: 'chip--success',
  disabled: '',
  needs_config: 'chip--warn',
  failed: 'chip--danger',
  unavailable: '',
};

export function StateBadge({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const failure = usePluginStore((s) => (item.sourceKind === 'mcp' ? s.mcpFailures[item.id] : undefined));
  const running = usePluginStore((s) => s.running[item.routeId]);
  if (running) return <span className="chip chip--brand chip--dot" data-testid="plugin-state" data-state="running">{t(`plugins.running.${running}`)}</span>;
  // The managed browser reads as its connector's state, the same as its card.
  const browser = item.sourceKind === 'mcp' && item.id === MCP_BROWSER_ID ? item.connectionState : null;
  return (
    <span className="plugin-state">
      <span
        className={cn('chip chip--dot', browser ? browserStateTone(browser) : STATE_CHIP[item.state])}
        data-testid="plugin-state"
        data-state={browser ?? item.state}
      >
        {browser ? t(`plugins.browserChrome.states.${browser}`) : t(`plugins.state.${item.state}`)}
        {item.state === 'failed' && failure ? ` · ${failure}` : ''}
      </span>
      {item.updateAvailable && <span className="chip chip--brand">{t('plugins.state.updateAvailable')}</span>}
    </span>
  );
}

// Preflight first; the readiness messages and, when the bundle needs action,
// the acknowledgement of its risks, then the install.
function BundleInstallDialog({ item, onClose }: { item: CatalogItem; onClose(): void }) {
  const { t } = useTranslation();
  const [readiness, setReadiness] = useState<Row | null>(null);
  const [fault, setFault] = useState<unknown>(null);
  const [acknowledged, setAcknowledged] = useState(false);
  useEffect(() => {
    commands.bundlePreflight(item.id).then(setReadiness, setFault);
  }, [item.id]);
  const status = readiness ? text(readiness.status) : null;
  const messages = readiness ? texts(readiness.messages) : [];
  const install = () => {
    onClose();
    void runOperation(item.routeId, 'install', () => commands.bundleInstall(item.id, acknowledged), { retry: true }).then((done) => done && pushToast(t('plugins.bundle.installed', { name: item.name }), 'success'));
  };
  return (
    <Dialog title={t('plugins.bundle.installTitle', { name: item.name })} onClose={onClose} testId="bundle-install-dialog">
      {fault ? (
        <FaultNotice fault={fault} testId="bundle-preflight-fault" report="action" />
      ) : !readiness ? (
        <p className="chat-dialog__text">{t('plugins.bundle.preflighting')}</p>
      ) : (
        <>
          <p className="chat-dialog__text">{t(`plugins.bundle.readiness.${status ?? 'ready'}`)}</p>
          {messages.length > 0 && (
            <ul className="plugins-notes">
              {messages.map((m) => (
                <ShownText as="li" key={m} text={m} />
              ))}
            </ul>
          )}
          {status === 'needs_action' && (
            <label className="plugins-check">
              <input type="checkbox" checked={acknowledged} onChange={(e) => setAcknowledged(e.target.checked)} data-testid="bundle-acknowledge" />
              {t('plugins.bundle.acknowledge')}
            </label>
          )}
        </>
      )}
      <DialogActions
        onCancel={onClose}
        label={t('plugins.actions.install')}
        onConfirm={install}
        disabled={!readiness || status === 'blocked' || (status === 'needs_action' && !acknowledged)}
        testId="bundle-install-confirm"
      />
    </Dialog>
  );
}

interface Action {
  key: string;
  run(): void;
}

// The one action a row offers for its state, or none (the row opens the
// detail page for everything else).
function useMainAction(item: CatalogItem, openBundleInstall: () => void): Action | null {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const configure = () => navigate(`${detailPath(item.routeId)}?section=configure`);
  const op = (key: string, work: () => Promise<unknown>, done?: () => void) => ({
    key,
    run: () => void runOperation(item.routeId, key, work, { retry: true }).then((r) => r !== undefined && done?.()),
  });
  switch (item.sourceKind) {
    case 'bundle':
      if (!item.installed) return { key: 'install', run: openBundleInstall };
      if (item.updateAvailable) return op('update', () => commands.bundleUpdate(item.id));
      if (!item.enabled) return op('enable', () => commands.bundleSetEnabled(item.id, true));
      return null;
    case 'mcp':
      if (item.id === MCP_BROWSER_ID) {
        return item.connectionState === 'connected' ? null : op('connect', () => commands.browserConnect());
      }
      if (item.state === 'not_installed')
        return op('install', () => commands.mcpInstallDraft(item.id).then((plugin) => (showMcpAnswer(plugin), plugin)), configure);
      if (item.state === 'unavailable' || item.state === 'enabled') return null;
      return { key: 'configure', run: configure };
    case 'skill':
      if (item.installed) return null;
      return op('install', () => commands.skillInstallOfficial(item.id), () =>
        pushToast(t('plugins.skill.installed', { name: item.name }), 'success'),
      );
    case 'pi_package':
      return op(item.enabled ? 'disable' : 'enable', () => commands.packageSetEnabled(item.id, !item.enabled));
  }
}

// `inDetail`: on the plugin's own page, where the configuration is in view.
export function MainAction({ item, inDetail = false }: { item: CatalogItem; inDetail?: boolean }) {
  const { t } = useTranslation();
  const [installing, setInstalling] = useState(false);
  const running = usePluginStore((s) => s.running[item.routeId]);
  const found = useMainAction(item, () => setInstalling(true));
  const action = inDetail && found?.key === 'configure' ? null : found;
  return (
    <>
      {action && (
        <button
          type="button"
          className={cn('btn btn--sm', action.key === 'install' || action.key === 'configure' ? 'btn--primary' : 'btn--secondary')}
          disabled={!!running}
          data-testid="plugin-action"
          data-action={action.key}
          onClick={(e) => {
            e.stopPropagation();
            action.run();
          }}
        >
          {t(`plugins.actions.${action.key}`)}
        </button>
      )}
      {installing && <BundleInstallDialog item={item} onClose={() => setInstalling(false)} />}
    </>
  );
}

// The MCP failure record carried by an import or enable answer, if any.
export function failureOf(value: unknown): unknown {
  return isRow(value) && isRow(value.failure) ? value.failure : null;
}
