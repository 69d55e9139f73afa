// An MCP server's detail: what it is and what it may reach, its
// configuration form (generated from the draft's inputs; secret fields are
// masked and sent only to the enable command, which keeps them in the Secret
// Service), the readiness checklist, the local connection test, enable and
// disable, install and remove of the draft, OAuth for remote servers, the
// managed browser connector, the tools it published and its events.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router';
import { FaultCodeLine, FaultNotice } from '../../components/FaultNotice';
import { Icon } from '../../components/Icon';
import { onBrowserConnectProgress, pluginCommands as commands, type BrowserChromeStatus } from '../../hooks/usePluginMarket';
import { cn } from '../../lib/cn';
import { presentFault } from '../../lib/faultPresentation';
import { isRow, MCP_BROWSER_ID, mcpToolsOf, rows, text, texts, type CatalogItem, type McpTool, type Row } from '../../lib/pluginCatalog';
import { openDialog } from '../../shell';
import { pushFault, pushToast } from '../../stores/toastStore';
import { browserStateTone, ConfirmButton, Fact, Section } from './parts';
import { runOperation, showMcpAnswer, usePluginStore } from './pluginStore';
import { useShownTexts } from './mcpTexts';
import { formatTime } from '../../lib/formatTime';

// Inputs whose texts the page knows in both languages; others keep the
// back end's label.
const KNOWN_INPUTS = new Set([
  'oauth_client_id',
  'oauth_client_secret',
  'local_token',
  'api_key',
  'connection_url',
  'allowed_dir',
  'kingdee_server_url',
  'kingdee_acct_id',
  'kingdee_username',
  'kingdee_app_id',
  'kingdee_app_secret',
  'remote_url',
]);
const READINESS_KEYS = new Set(['draft', 'transport', 'command', 'local_dependency', 'required_inputs', 'config_auth', 'runtime_enable']);
const TEST_STATUSES = new Set(['ready', 'needs_draft', 'missing_dependency', 'needs_config', 'unsupported', 'needs_inputs', 'connection_failed']);
const STATUS_GLYPH = { done: 'check', needs_action: 'clock', blocked: 'x' } as const;

// The stored secrets of an imported server, by name only: "${NAME}" stands
// for a value that lives in the system keyring.
function Facts({ item, envNames }: { item: CatalogItem; envNames: string[] }) {
  const { t } = useTranslation();
  const plugin = item.record;
  const shown = useShownTexts(item);
  const list = (key: string) => texts(plugin[key]);
  // The catalogue's words for what a server needs and reaches, in the page's language.
  const joined = (values: string[]) =>
    values.length > 0 ? <span>{values.map((v) => t(`plugins.mcp.reach.${v}`, { defaultValue: v })).join(t('plugins.mcp.listSeparator'))}</span> : undefined;
  return (
    <dl className="plugins-facts plugins-facts--wide">
      <Fact label={t('plugins.mcp.transport')}>{t(`plugins.transport.${text(plugin.transport) ?? 'stdio'}`)}</Fact>
      <Fact label={t('plugins.mcp.risk')}>
        <span className={cn('chip', plugin.riskLevel === 'critical' || plugin.riskLevel === 'high' ? 'chip--danger' : 'chip--info')}>
          {t(`plugins.mcp.riskLevel.${text(plugin.riskLevel) ?? 'high'}`)}
        </span>
        {plugin.requiresApproval === true && <span className="plugins-facts__note">{t('plugins.mcp.requiresApproval')}</span>}
      </Fact>
      <Fact label={t('plugins.import.command')} code={text(plugin.commandPreview)} />
      {envNames.length > 0 && (
        <Fact label={t('plugins.import.variables')}>
          <span className="plugins-facts__links" data-testid="mcp-env">
            {envNames.map((name) => (
              <code key={name}>{`${name}=\${${name}}`}</code>
            ))}
          </span>
        </Fact>
      )}
      <Fact label={t('plugins.import.url')} code={text(plugin.remoteUrl)} />
      <Fact label={t('plugins.mcp.dependencies')}>{joined(list('requiredDependencies'))}</Fact>
      <Fact label={t('plugins.mcp.permissions')}>{joined(shown.permissions)}</Fact>
      {list('sourceUrls').length > 0 && (
        <Fact label={t('plugins.mcp.sources')}>
          <span className="plugins-facts__links">
            {list('sourceUrls').map((u) => (
              <code key={u}>{u}</code>
            ))}
          </span>
        </Fact>
      )}
    </dl>
  );
}

function Checklist({ readiness }: { readiness: Row }) {
  const { t } = useTranslation();
  return (
    <ul className="plugins-checklist" data-testid="mcp-readiness">
      {rows(readiness.checklist).map((item) => {
        const key = text(item.key) ?? '';
        const status = (text(item.status) ?? 'blocked') as keyof typeof STATUS_GLYPH;
        const known = READINESS_KEYS.has(key);
        return (
          <li key={key} className={cn('plugins-checklist__item', `plugins-checklist__item--${status}`)} data-key={key} data-status={status}>
            <Icon name={STATUS_GLYPH[status] ?? 'x'} size={14} />
            <span className="plugins-checklist__label">{known ? t(`plugins.mcp.readiness.${key}.label`) : text(item.label)}</span>
            <span className="plugins-checklist__help">{known ? t(`plugins.mcp.readiness.${key}.${status}`) : text(item.help)}</span>
          </li>
        );
      })}
    </ul>
  );
}

function ConfigForm({ item, draft, onSaved }: { item: CatalogItem; draft: Row; onSaved(): void }) {
  const { t } = useTranslation();
  const plugin = useShownTexts(item);
  const inputs = rows(draft.requiredInputs);
  const [values, setValues] = useState<Record<string, string>>({});
  const [autoConnect, setAutoConnect] = useState(true);
  const [shown, setShown] = useState<Record<string, boolean>>({});
  const [fault, setFault] = useState<unknown>(null);
  const running = usePluginStore((s) => s.running[item.routeId]);
  const label = (input: Row) => {
    const key = text(input.key) ?? '';
    return KNOWN_INPUTS.has(key) ? t(`plugins.mcp.inputs.${key}.label`) : (text(input.label) ?? key);
  };
  const help = (input: Row) => {
    const key = text(input.key) ?? '';
    if (KNOWN_INPUTS.has(key)) return t(`plugins.mcp.inputs.${key}.help`);
    // Imported servers name their own secrets; all of them go to the keyring.
    return input.secret === true ? t('plugins.mcp.inputs.secretHelp') : (text(input.help) ?? '');
  };
  const choose = async (key: string) => {
    try {
      const [folder] = await openDialog({ directory: true, title: t('plugins.mcp.chooseFolder') });
      if (folder) setValues((v) => ({ ...v, [key]: folder }));
    } catch (failure) {
      pushFault(failure);
    }
  };
  const enable = async () => {
    setFault(null);
    // Only what the user typed: blank fields keep the stored values.
    const typed = Object.fromEntries(Object.entries(values).filter(([, v]) => v.trim() !== ''));
    const done = await runOperation(item.routeId, 'enable', () => commands.mcpEnable(item.id, typed, autoConnect), {
      mcpPluginId: item.id,
      onFault: setFault,
      answered: (answer) => showMcpAnswer(answer.plugin),
    });
    if (done) {
      // The typed secrets leave the page's memory once stored.
      setValues({});
      pushToast(t('plugins.mcp.enabled', { name: plugin.name, count: Number(done.toolCount ?? 0) }), 'success');
    }
    onSaved();
  };
  return (
    <form
      className="plugins-form"
      data-testid="mcp-config-form"
      onSubmit={(e) => {
        e.preventDefault();
        void enable();
      }}
    >
      {inputs.length === 0 && <p className="plugins-hint">{t('plugins.mcp.noInputs')}</p>}
      {inputs.map((input) => {
        const key = text(input.key) ?? '';
        const secret = input.secret === true || input.inputType === 'secret';
        return (
          <label key={key} className="plugins-field" data-input={key}>
            <span className="plugins-field__label">
              {label(input)}
              {input.required === true && <span className="plugins-field__required">{t('plugins.mcp.required')}</span>}
              {secret && <span className="chip">{t('plugins.mcp.secret')}</span>}
            </span>
            <span className="plugins-inline">
              <input
                className="input"
                name={key}
                type={secret && !shown[key] ? 'password' : input.inputType === 'url' ? 'url' : 'text'}
                autoComplete={secret ? 'new-password' : 'off'}
                spellCheck={false}
                value={values[key] ?? ''}
                placeholder={secret ? t('plugins.mcp.secretPlaceholder') : ''}
                onChange={(e) => setValues((v) => ({ ...v, [key]: e.target.value }))}
                data-testid={`mcp-input-${key}`}
              />
              {secret && (
                <button
                  type="button"
                  className="btn btn--ghost btn--sm"
                  aria-label={shown[key] ? t('plugins.mcp.hideSecret') : t('plugins.mcp.showSecret')}
                  onClick={() => setShown((s) => ({ ...s, [key]: !s[key] }))}
                >
                  <Icon name={shown[key] ? 'eyeOff' : 'eye'} size={14} />
                </button>
              )}
              {input.inputType === 'path' && (
                <button type="button" className="btn btn--secondary btn--sm" onClick={() => void choose(key)}>
                  {t('plugins.mcp.chooseFolder')}
                </button>
              )}
            </span>
            <span className="plugins-field__help">{help(input)}</span>
          </label>
        );
      })}
      <label className="plugins-check">
        <input type="checkbox" checked={autoConnect} onChange={(e) => setAutoConnect(e.target.checked)} />
        {t('plugins.mcp.autoConnect')}
      </label>
      {inputs.some((i) => i.secret === true) && (
        <p className="plugins-hint">
          <Icon name="shield" size={12} /> {t('plugins.mcp.secretNote')}
        </p>
      )}
      {fault !== null && <FaultNotice fault={fault} onAction={() => void enable()} testId="mcp-enable-fault" report="action" />}
      <div className="plugins-form__actions">
        <button type="submit" className="btn btn--primary btn--sm" disabled={!!running} data-testid="mcp-enable">
          {item.state === 'enabled' ? t('plugins.mcp.saveAndRestart') : t('plugins.mcp.saveAndEnable')}
        </button>
      </div>
    </form>
  );
}

function TestResult({ result }: { result: Row }) {
  const { t } = useTranslation();
  const status = text(result.status) ?? 'unsupported';
  const missing = texts(result.missingDependencies);
  const tools = typeof result.toolCount === 'number' ? result.toolCount : null;
  const known = TEST_STATUSES.has(status);
  return (
    <div className={cn('plugins-test', status === 'ready' ? 'plugins-test--ok' : 'plugins-test--warn')} data-testid="mcp-test-result" data-status={status}>
      <Icon name={status === 'ready' ? 'check' : 'bell'} size={14} />
      <span>
        {tools !== null ? t('plugins.mcp.test.connected', { count: tools }) : known ? t(`plugins.mcp.test.${status}`) : text(result.message)}
        {missing.length > 0 && <code>{missing.join(', ')}</code>}
        {status === 'connection_failed' && text(result.message) && <span className="plugins-test__detail">{text(result.message)}</span>}
      </span>
    </div>
  );
}

// A card with a state chip, a line of explanation, what it is doing and its buttons.
function StatusCard({
  title,
  chip,
  tone,
  hint,
  testId,
  notice,
  children,
}: {
  title: string;
  chip: string;
  tone: string;
  hint: string;
  testId: string;
  notice?: ReactNode;
  children: ReactNode;
}) {
  return (
    <Section title={title} testId={testId} extra={<span className={cn('chip chip--dot', tone)}>{chip}</span>}>
      <div className="plugins-section__body">
        <p className="plugins-hint">{hint}</p>
        {notice}
        <div className="plugins-form__actions">{children}</div>
      </div>
    </Section>
  );
}

function OAuth({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const load = useCallback(() => commands.oauthStatus(item.id).then((s) => setStatus(text(s.status)), () => setStatus(null)), [item.id]);
  useEffect(() => {
    void load();
  }, [load]);
  // The browser flow finishes outside the page; follow the status meanwhile.
  useEffect(() => {
    if (!waiting) return;
    const timer = window.setInterval(() => void load(), 2000);
    return () => window.clearInterval(timer);
  }, [waiting, load]);
  const remoteUrl = text(item.record.remoteUrl);
  const authorize = async () => {
    if (!remoteUrl) return;
    setWaiting(true);
    const answer = await runOperation(item.routeId, 'authorize', () => commands.oauthAuthorize(item.id, remoteUrl, null, null), { retry: true });
    setWaiting(false);
    if (answer) setStatus(text(answer.status));
  };
  const revoke = async () => {
    const answer = await runOperation(item.routeId, 'revoke', () => commands.oauthRevoke(item.id));
    if (answer) setStatus(text(answer.status));
  };
  return (
    <StatusCard
      title={t('plugins.mcp.oauth.title')}
      chip={t(`plugins.mcp.oauth.status.${waiting ? 'waiting' : (status ?? 'none')}`)}
      tone={status === 'authorized' ? 'chip--success' : status === 'expired_needs_reauth' ? 'chip--warn' : ''}
      hint={t('plugins.mcp.oauth.body')}
      testId="mcp-oauth"
    >
      {status === 'authorized' ? (
        <button type="button" className="btn btn--danger btn--sm" onClick={() => void revoke()}>
          {t('plugins.mcp.oauth.revoke')}
        </button>
      ) : (
        <button type="button" className="btn btn--primary btn--sm" disabled={waiting || !remoteUrl} onClick={() => void authorize()}>
          {t('plugins.mcp.oauth.authorize')}
        </button>
      )}
    </StatusCard>
  );
}

const BROWSER_STEPS = new Set(['find_browser', 'prepare_runtime', 'start_server', 'open_browser']);
// Only these steps can end a connect; another failure reads as a general one.
const BROWSER_FAILURES = new Set(['find_browser', 'start_server', 'open_browser']);

// The step a connect is at while it runs, then what stopped it, with the
// fault's code and reference.
function BrowserProgress({ step, fault }: { step: string | null; fault: unknown }) {
  const { t } = useTranslation();
  const known = step !== null && BROWSER_STEPS.has(step);
  if (fault === null) {
    return (
      <p className="plugins-test plugins-test--busy" role="status" data-testid="mcp-browser-progress" data-step={step ?? ''}>
        <Icon name="clock" size={14} />
        <span>{t(`plugins.browserChrome.progress.${known ? step : 'find_browser'}`)}</span>
      </p>
    );
  }
  const failed = step !== null && BROWSER_FAILURES.has(step) ? step : 'other';
  return (
    <div className="plugins-test plugins-test--warn" role="alert" data-testid="mcp-browser-failure" data-step={failed}>
      <Icon name="x" size={14} />
      <div>
        <p>{t(`plugins.browserChrome.failed.${failed}`)}</p>
        <p className="fault-notice__code">
          <FaultCodeLine presentation={presentFault(fault)} />
        </p>
      </div>
    </div>
  );
}

function BrowserConnector({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<BrowserChromeStatus | null>(null);
  // The connect's last reported step, and its fault once it failed.
  const [connecting, setConnecting] = useState<{ step: string | null; fault: unknown } | null>(null);
  const load = useCallback(() => commands.browserStatus().then(setStatus, () => setStatus(null)), []);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => onBrowserConnectProgress(({ step }) => setConnecting((c) => (c && c.fault === null ? { ...c, step } : c))), []);
  const act = (key: string, work: () => Promise<BrowserChromeStatus>) =>
    void runOperation(item.routeId, key, work, { retry: true }).then((next) => (next ? setStatus(next) : void load()));
  const connect = () => {
    setConnecting({ step: null, fault: null });
    void runOperation(item.routeId, 'connect', commands.browserConnect, { onFault: (fault) => setConnecting((c) => ({ step: c?.step ?? null, fault })) }).then(
      (next) => {
        if (!next) return void load();
        setConnecting(null);
        setStatus(next);
      },
    );
  };
  const running = connecting !== null && connecting.fault === null;
  const state = status?.state ?? 'connection_failed';
  return (
    <StatusCard
      title={t('plugins.browserChrome.title')}
      chip={t(`plugins.browserChrome.states.${state}`)}
      tone={browserStateTone(state)}
      hint={t('plugins.browserChrome.body')}
      testId="mcp-browser"
      notice={connecting !== null && <BrowserProgress step={connecting.step} fault={connecting.fault} />}
    >
      {state === 'connected' ? (
        <button type="button" className="btn btn--secondary btn--sm" onClick={() => act('disconnect', commands.browserDisconnect)}>
          {t('plugins.browserChrome.disconnect')}
        </button>
      ) : (
        <button type="button" className="btn btn--primary btn--sm" disabled={running} onClick={connect}>
          {running ? t('plugins.running.connect') : t('plugins.browserChrome.connect')}
        </button>
      )}
      {state !== 'not_installed' && (
        <ConfirmButton
          label={t('plugins.browserChrome.forget')}
          title={t('plugins.browserChrome.forgetTitle')}
          body={t('plugins.browserChrome.forgetBody')}
          onConfirm={() => act('forget', commands.browserForget)}
        />
      )}
    </StatusCard>
  );
}

// While the server is off its tools stay listed, marked as out of the
// agent's reach.
function Tools({ tools, available }: { tools: McpTool[]; available: boolean }) {
  const { t } = useTranslation();
  return (
    <Section
      title={t('plugins.mcp.tools')}
      testId="mcp-tools"
      extra={
        <>
          <span className="chip">{tools.length}</span>
          {!available && <span className="chip chip--warn" data-testid="mcp-tools-unavailable">{t('plugins.mcp.toolsUnavailable')}</span>}
        </>
      }
    >
      {!available && tools.length > 0 && <p className="plugins-section__body plugins-hint">{t('plugins.mcp.toolsUnavailableHint')}</p>}
      {tools.length === 0 ? (
        <p className="plugins-section__body plugins-hint">{t('plugins.mcp.noTools')}</p>
      ) : (
        <ul className={cn('plugins-tools', !available && 'plugins-tools--unavailable')} data-available={available}>
          {tools.map((tool) => (
            <li key={tool.alias} data-testid="mcp-tool" aria-disabled={!available || undefined}>
              <code>{tool.alias}</code>
              <span data-outside-text>{tool.description || tool.title}</span>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

const EVENT_ACTIONS = new Set(['sync', 'draft', 'remove_draft', 'enable', 'disable', 'preflight', 'auto_connect']);

function Events({ events }: { events: Row[] }) {
  const { t } = useTranslation();
  if (events.length === 0) return null;
  return (
    <Section title={t('plugins.mcp.events')} testId="mcp-events">
      <ul className="plugins-events">
        {events.map((e, n) => {
          const action = text(e.action) ?? '';
          const ok = e.status === 'ok';
          return (
            <li key={n}>
              <span className={cn('chip chip--dot', ok ? 'chip--success' : 'chip--warn')}>
                {EVENT_ACTIONS.has(action) ? t(`plugins.mcp.${ok ? 'event' : 'eventFailed'}.${action}`) : action}
              </span>
              <span className="plugins-events__time">{formatTime(Number(e.occurredAtMs ?? 0))}</span>
            </li>
          );
        })}
      </ul>
    </Section>
  );
}

export function McpDetail({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const shown = useShownTexts(item);
  const [params] = useSearchParams();
  const [draft, setDraft] = useState<Row | null>(null);
  const [readiness, setReadiness] = useState<Row | null>(null);
  const [test, setTest] = useState<Row | null>(null);
  const [tools, setTools] = useState<McpTool[]>([]);
  const [events, setEvents] = useState<Row[]>([]);
  const [fault, setFault] = useState<unknown>(null);
  const running = usePluginStore((s) => s.running[item.routeId]);
  const configure = useRef<HTMLElement>(null);
  const browser = item.id === MCP_BROWSER_ID;

  const load = useCallback(async () => {
    try {
      const [d, r] = await Promise.all([commands.mcpDraft(item.id), commands.mcpReadiness(item.id)]);
      setDraft(d);
      setReadiness(r);
      setFault(null);
    } catch (failure) {
      setFault(failure);
    }
    commands.mcpTools().then((nodes) => setTools(mcpToolsOf(nodes, item.id)), () => setTools([]));
    commands.mcpEvents().then(
      (list) => setEvents(rows(list).filter((e) => e.pluginId === item.id).reverse()),
      () => setEvents([]),
    );
  }, [item.id]);
  // Again whenever the plugin's state changes (an enable that ended elsewhere).
  useEffect(() => {
    void load();
  }, [load, item.state]);
  useEffect(() => {
    if (params.get('section') === 'configure' && draft) configure.current?.scrollIntoView({ block: 'start' });
  }, [params, draft]);

  const runTest = async () => {
    const result = await runOperation(item.routeId, 'test', () => commands.mcpTest(item.id), { retry: true });
    if (result) setTest(result);
    void load();
  };
  const disable = () => void runOperation(item.routeId, 'disable', () => commands.mcpDisable(item.id), { retry: true, answered: showMcpAnswer });

  return (
    <>
      <Section>
        <div className="plugins-section__body">
          <Facts item={item} envNames={texts(draft?.envPlaceholders)} />
        </div>
      </Section>
      {browser && <BrowserConnector item={item} />}
      {fault !== null && <FaultNotice fault={fault} onAction={() => void load()} testId="mcp-detail-fault" report="action" />}
      {item.state === 'enabled' && <Tools tools={tools} available />}
      {!browser && draft && readiness && (
        <section className="settings-card plugins-section" ref={configure} id="configure" data-testid="mcp-configure">
          <header className="settings-card__head">
            <h2 className="settings-card__title">{t('plugins.mcp.configure')}</h2>
            <span className={cn('chip chip--dot', readiness.configurationReady === true ? 'chip--success' : 'chip--warn')}>
              {readiness.configurationReady === true ? t('plugins.mcp.ready') : t('plugins.mcp.notReady')}
            </span>
            <div className="settings-card__actions">
              {item.state !== 'not_installed' && (
                <>
                  <button type="button" className="btn btn--secondary btn--sm" disabled={!!running} onClick={() => void runTest()} data-testid="mcp-test">
                    {t('plugins.mcp.testConnection')}
                  </button>
                  {item.state === 'enabled' ? (
                    <button type="button" className="btn btn--secondary btn--sm" disabled={!!running} onClick={disable} data-testid="mcp-disable">
                      {t('plugins.actions.disable')}
                    </button>
                  ) : (
                    <ConfirmButton
                      label={t('plugins.actions.remove')}
                      title={t('plugins.mcp.removeTitle', { name: shown.name })}
                      body={t('plugins.mcp.removeBody')}
                      onConfirm={() => void runOperation(item.routeId, 'remove', () => commands.mcpRemoveDraft(item.id), { retry: true, answered: showMcpAnswer })}
                      disabled={!!running}
                      testId="mcp-remove"
                    />
                  )}
                </>
              )}
            </div>
          </header>
          <div className="plugins-configure">
            <div className="plugins-configure__form">
              {item.state === 'not_installed' ? (
                <p className="plugins-hint">{t('plugins.mcp.installFirst')}</p>
              ) : (
                <ConfigForm item={item} draft={draft} onSaved={() => void load()} />
              )}
              {test && <TestResult result={test} />}
            </div>
            <Checklist readiness={readiness} />
          </div>
        </section>
      )}
      {isRow(item.record) && item.record.authType === 'oauth' && item.installed && <OAuth item={item} />}
      {item.state !== 'enabled' && tools.length > 0 && <Tools tools={tools} available={false} />}
      <Events events={events} />
    </>
  );
}
