// Importing a standard .mcp.json (pasted, or a file chosen in the system
// dialog): the back end validates it into a preview that shows, per server,
// what will run (command, arguments, folder or address) and the names of its
// variables and headers, never their values; the user applies or discards
// it. Closing without applying discards the preview. Exporting writes the
// configured servers back as a .mcp.json through the save dialog, with
// placeholders in place of every secret.

import { useCallback, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Dialog } from '../../components/Dialog';
import { FaultNotice } from '../../components/FaultNotice';
import { pluginCommands as commands } from '../../hooks/usePluginMarket';
import { t as translate } from '../../i18n';
import { isRow, rows, text, texts, type CatalogItem, type Row } from '../../lib/pluginCatalog';
import { openDialog } from '../../shell';
import { pushFault, pushToast } from '../../stores/toastStore';
import { Fact } from './parts';
import { usePluginStore } from './pluginStore';

type Source = { kind: 'json'; mcpJson: string } | { kind: 'file'; path: string };

function Launch({ launch }: { launch: Row }) {
  const { t } = useTranslation();
  const command = [text(launch.command), ...texts(launch.args)].filter(Boolean).join(' ');
  const env = texts(launch.envNames);
  const headers = texts(launch.headerNames);
  return (
    <dl className="plugins-facts">
      <Fact label={t('plugins.import.command')} code={command || null} />
      <Fact label={t('plugins.import.folder')} code={text(launch.cwd)} />
      <Fact label={t('plugins.import.url')} code={text(launch.url)} />
      <Fact label={t('plugins.import.variables')}>{env.length ? env.join(', ') : t('plugins.import.none')}</Fact>
      {headers.length > 0 && <Fact label={t('plugins.import.headers')}>{headers.join(', ')}</Fact>}
    </dl>
  );
}

function ServerPreview({ server }: { server: Row }) {
  const { t } = useTranslation();
  const missing = texts(server.missingCredentialNames);
  const pins = texts(server.explicitDependencyOverrides);
  return (
    <li className="plugins-import__server" data-testid="import-server">
      <div className="plugins-import__head">
        <strong data-outside-text>{text(server.pluginId)}</strong>
        <span className="chip">{t(`plugins.transport.${text(server.transport) ?? 'stdio'}`)}</span>
        {server.replacesExistingPlugin === true && <span className="chip chip--warn">{t('plugins.import.replaces')}</span>}
        {server.disabled === true && <span className="chip">{t('plugins.import.disabled')}</span>}
      </div>
      {isRow(server.launch) && <Launch launch={server.launch} />}
      {missing.length > 0 && (
        <p className="plugins-hint plugins-hint--warn">{t('plugins.import.missing', { names: missing.join(', ') })}</p>
      )}
      {pins.length > 0 && <p className="plugins-hint">{t('plugins.import.pins', { pins: pins.join(', ') })}</p>}
    </li>
  );
}

export function McpImportDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const [mcpJson, setMcpJson] = useState('');
  const [preview, setPreview] = useState<Row | null>(null);
  const [results, setResults] = useState<Row[] | null>(null);
  const [fault, setFault] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const applied = useRef(false);
  const reload = usePluginStore((s) => s.reload);
  const previewId = preview ? text(preview.previewId) : null;

  const prepare = async (source: Source) => {
    setBusy(true);
    setFault(null);
    try {
      setPreview(await commands.importPrepare(source));
    } catch (failure) {
      setFault(failure);
    } finally {
      setBusy(false);
    }
  };
  const chooseFile = async () => {
    try {
      const [path] = await openDialog({ title: t('plugins.import.chooseFile') });
      if (path) await prepare({ kind: 'file', path });
    } catch (failure) {
      setFault(failure);
    }
  };
  const close = useCallback(() => {
    if (previewId && !applied.current) void commands.importDiscard(previewId).catch(() => {});
    onClose();
  }, [previewId, onClose]);
  const discard = () => {
    if (previewId) void commands.importDiscard(previewId).catch(() => {});
    setPreview(null);
  };
  const apply = async () => {
    if (!previewId) return;
    setBusy(true);
    setFault(null);
    try {
      const answer = await commands.importApply(previewId);
      applied.current = true;
      setResults(rows(answer));
      pushToast(t('plugins.import.applied'), 'success');
    } catch (failure) {
      // A preview is used once, also by a failed apply.
      applied.current = true;
      setFault(failure);
    } finally {
      setBusy(false);
      void reload();
    }
  };

  const servers = preview ? rows(preview.servers) : [];
  return (
    <Dialog title={t('plugins.import.title')} onClose={close} wide testId="mcp-import-dialog">
      {results ? (
        <ul className="plugins-import__list" data-testid="import-results">
          {results.map((r) => (
            <li key={text(r.pluginId)} className="plugins-import__result" data-status={text(r.status)}>
              <strong data-outside-text>{text(r.pluginId)}</strong>
              <span className="chip chip--dot">{t(`plugins.import.result.${text(r.status) ?? 'failed'}`)}</span>
              {isRow(r.failure) && <code>{text(r.failure.code)}</code>}
            </li>
          ))}
        </ul>
      ) : preview ? (
        <>
          <p className="chat-dialog__text">{t('plugins.import.previewIntro', { count: servers.length })}</p>
          <ul className="plugins-import__list" data-testid="import-preview">
            {servers.map((s) => (
              <ServerPreview key={text(s.pluginId)} server={s} />
            ))}
          </ul>
        </>
      ) : (
        <>
          <p className="chat-dialog__text">{t('plugins.import.intro')}</p>
          <textarea
            className="input plugins-textarea plugins-textarea--code"
            value={mcpJson}
            spellCheck={false}
            placeholder={'{ "mcpServers": { … } }'}
            aria-label={t('plugins.import.paste')}
            onChange={(e) => setMcpJson(e.target.value)}
            data-testid="import-json"
          />
        </>
      )}
      {fault !== null && <FaultNotice fault={fault} testId="import-fault" report="action" />}
      <div className="chat-dialog__actions">
        {results ? (
          <button type="button" className="btn btn--primary btn--sm" onClick={onClose} data-testid="import-done">
            {t('common.close')}
          </button>
        ) : preview ? (
          <>
            <button type="button" className="btn btn--secondary btn--sm" disabled={busy} onClick={discard} data-testid="import-discard">
              {t('plugins.import.discard')}
            </button>
            <button type="button" className="btn btn--primary btn--sm" disabled={busy} onClick={() => void apply()} data-testid="import-apply">
              {busy ? t('plugins.import.applying') : t('plugins.import.apply')}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="btn btn--secondary btn--sm" disabled={busy} onClick={() => void chooseFile()} data-testid="import-file">
              {t('plugins.import.chooseFile')}
            </button>
            <button
              type="button"
              className="btn btn--primary btn--sm"
              disabled={busy || mcpJson.trim() === ''}
              onClick={() => void prepare({ kind: 'json', mcpJson })}
              data-testid="import-preview-button"
            >
              {busy ? t('plugins.import.checking') : t('plugins.import.preview')}
            </button>
          </>
        )}
      </div>
    </Dialog>
  );
}

// One server configuration as the export command reads it, from the draft
// (the stored command for imported servers) and the plugin's address.
function serverConfig(plugin: CatalogItem, draft: Row): Row | null {
  const transport = text(draft.transport) ?? 'stdio';
  const env = Object.fromEntries(texts(draft.envPlaceholders).map((name) => [name, `\${${name}}`]));
  const url = text(plugin.record.remoteUrl);
  let wire: Row;
  if (transport === 'stdio') {
    const command = text(draft.command);
    if (!command) return null;
    wire = { type: 'stdio', command, args: texts(draft.args), cwd: null };
  } else if (url) {
    wire = transport === 'sse' ? { type: 'sse', url, headers: {} } : { type: 'streamable_http', url, auth_token: null, headers: {} };
  } else {
    return null;
  }
  return { name: plugin.id, transport: wire, auto_connect: true, env };
}

export async function exportMcpServers(items: CatalogItem[]): Promise<void> {
  const configured = items.filter((i) => i.sourceKind === 'mcp' && i.installed);
  if (configured.length === 0) {
    pushToast(translate('plugins.export.nothing'), 'info');
    return;
  }
  try {
    const drafts = await Promise.all(configured.map((p) => commands.mcpDraft(p.id)));
    const configs = configured.map((p, n) => serverConfig(p, drafts[n])).filter((c): c is Row => c !== null);
    if (await commands.saveMcpJson(configs)) pushToast(translate('plugins.export.saved', { count: configs.length }), 'success');
  } catch (failure) {
    pushFault(failure, { onAction: () => void exportMcpServers(items) });
  }
}
