// The general settings page: workspace identity, the runtime check (agent
// runtime, Office environment, managed Python with its download), where the
// database and the diagnostics log live, the memory section's place, and the
// running version. It is also the runtime repair screen.

import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { PageTitles } from '../../components/PageHeader';
import { WindowShell } from '../../components/WindowShell';
import { useConfig } from '../../hooks/useConfig';
import { formatFaultText } from '../../lib/faultPresentation';
import { invokeCommand } from '../../lib/invokeCommand';
import { useAuthStore } from '../../stores/authStore';
import { pushFault } from '../../stores/toastStore';
import { MemorySettingsSection } from './MemorySettingsSection';
import { SettingsSecondary } from './SettingsSecondary';
import {
  buildEnvironmentReport,
  databaseLocation,
  failedChecks,
  focusSectionFrom,
  formatBytes,
  highlightedMenuItem,
  pythonChipClass,
  readPythonStatus,
  resultLine,
  showsPythonDownload,
  type EnvironmentReport,
  type PythonRuntimeStatus,
} from './settingsRules';

interface AppInfo {
  version: string | null;
  dataDir: string | null;
  logPath: string | null;
  databaseBytes: number | null;
  availableBytes: number | null;
}

const DOWNLOAD_CONTEXT = { operation: 'python_runtime.download', sourceKind: 'shell_ipc' } as const;

function readAppInfo(value: unknown): AppInfo {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : null);
  const count = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : null);
  return {
    version: text(v.version),
    dataDir: text(v.data_dir),
    logPath: text(v.diagnostics_log_path),
    databaseBytes: count(v.database_size_bytes),
    availableBytes: count(v.disk_available_bytes),
  };
}

function Section({ id, kicker, title, head, children }: { id: string; kicker: string; title: string; head?: ReactNode; children: ReactNode }) {
  return (
    <section id={id} className="settings-card" data-testid={`settings-section-${id}`}>
      <header className="settings-card__head">
        <span className="settings-card__kicker">{kicker}</span>
        <h2 className="settings-card__title">{title}</h2>
        {head && <div className="settings-card__actions">{head}</div>}
      </header>
      <div className="settings-card__body">{children}</div>
    </section>
  );
}

function Row({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row__label">
        <span>{label}</span>
        {hint && <span className="settings-row__hint">{hint}</span>}
      </div>
      <div className="settings-row__value">{children}</div>
    </div>
  );
}

export default function SettingsPage() {
  const { t } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  // Loaded for its language: the page follows the stored one. Every field
  // here is read-only, so the page has nothing to save or discard.
  useConfig();
  const email = useAuthStore((s) => s.userEmail);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [python, setPython] = useState<PythonRuntimeStatus | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [checking, setChecking] = useState(false);
  const [report, setReport] = useState<EnvironmentReport | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const focus = focusSectionFrom(location.state, location.search);

  useEffect(() => {
    invokeCommand('get_app_info').then(
      (value) => setInfo(readAppInfo(value)),
      () => setInfo(readAppInfo(null)),
    );
    invokeCommand('python_runtime_get_status').then(
      (value) => setPython(readPythonStatus(value) ?? { status: 'blocked', source: 'none', version: null, pip_ok: false }),
      (fault) => {
        setPython({ status: 'blocked', source: 'none', version: null, pip_ok: false });
        pushFault(fault);
      },
    );
  }, []);

  useEffect(() => {
    if (focus === null) return;
    if (focus === 'social-platforms') {
      void navigate('/social-platforms', { replace: true });
      return;
    }
    document.getElementById(focus)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }, [focus, location.key, navigate]);

  const fullCheck = async () => {
    setChecking(true);
    setCheckError(null);
    try {
      const [runtime, office] = await Promise.all([invokeCommand('agent_runtime_prepare'), invokeCommand('office_environment_check')]);
      setReport(buildEnvironmentReport(runtime, office));
    } catch (fault) {
      setReport(null);
      setCheckError(formatFaultText(fault));
    } finally {
      setChecking(false);
    }
  };

  const download = useCallback(async () => {
    setDownloading(true);
    try {
      const answer = await invokeCommand('python_runtime_download', undefined, { faultContext: DOWNLOAD_CONTEXT });
      const status = readPythonStatus(answer);
      if (status) setPython(status);
    } catch (fault) {
      setPython((previous) => ({ ...(previous ?? {}), status: 'download_failed', source: 'none', pip_ok: false, version: previous?.version ?? null }));
      const code = (fault as { code?: string }).code;
      pushFault(fault, { context: DOWNLOAD_CONTEXT, onAction: code === 'OVX-RUNTIME-3002' ? () => void download() : undefined });
    } finally {
      setDownloading(false);
    }
  }, []);

  const chipStatus = downloading || python === null ? 'checking' : python.status;
  const line = resultLine(report, checkError);
  const failures = failedChecks(report);
  const dbPath = info ? databaseLocation(info.dataDir) : null;
  const unavailable = t('settings.dbLocationUnavailable');
  const diskLine =
    info && info.databaseBytes !== null && info.availableBytes !== null
      ? t('settings.diskUsageLine', { used: formatBytes(info.databaseBytes), available: formatBytes(info.availableBytes) })
      : null;

  return (
    <WindowShell active="settings" secondary={<SettingsSecondary activeItem={highlightedMenuItem(focus)} />}>
      <div className="page-header settings-header">
        <div>
          <PageTitles title={t('settings.title')} subtitle={t('settings.subtitle')} />
        </div>
      </div>
      <div className="page-body settings-body">
        <Section id="workspace" kicker="01" title={t('settings.workspaceIdentity')}>
          <Row label={t('settings.workspaceName')} hint={t('settings.workspaceNameHint')}>
            <input className="settings-field" readOnly value="Orvane local workspace" />
          </Row>
          <Row label={t('settings.ownerEmail')} hint={t('settings.ownerEmailHint')}>
            <input className="settings-field" readOnly value={email ?? ''} data-testid="settings-owner-email" />
          </Row>
          <Row label={t('settings.fiscalYear')} hint={t('settings.fiscalYearHint')}>
            <span>{t('settings.fyJanDec')}</span>
          </Row>
        </Section>

        <Section
          id="runtime"
          kicker="02"
          title={t('settings.runtimeCheck')}
          head={
            <>
              <span className={pythonChipClass(chipStatus)} data-testid="python-chip">
                {t(`settings.pythonRuntimeStatus.${chipStatus}`)}
              </span>
              <button type="button" className="btn btn--secondary btn--sm" disabled={checking} onClick={() => void fullCheck()} data-testid="full-check">
                {checking ? t('settings.fullEnvironmentChecking') : t('settings.fullEnvironmentCheck')}
              </button>
              {showsPythonDownload(python) && (
                <button type="button" className="btn btn--secondary btn--sm" disabled={downloading} onClick={() => void download()} data-testid="python-download">
                  {t('settings.pythonRuntimeDownload')}
                </button>
              )}
            </>
          }
        >
          <Row label={t('settings.fullEnvironmentCheckResult')}>
            <span className="settings-result" data-testid="full-check-result">
              {'values' in line ? t(line.key, line.values) : t(line.key)}
            </span>
          </Row>
          {failures.length > 0 && (
            <Row label={t('settings.fullEnvironmentCheckFailures')}>
              <ul className="settings-check-list" data-testid="full-check-failures">
                {failures.map((check) => (
                  <li key={check.id} className="settings-check-list__item" data-testid="full-check-failure" data-check={check.id}>
                    <span className="settings-check-list__name">
                      {check.known ? t(`settings.fullEnvironmentCheckItems.${check.id}.label`) : check.id}
                    </span>
                    <span className="settings-check-list__reason" title={check.code ?? undefined} data-code={check.code ?? undefined}>
                      {check.reason
                        ? t(check.reason)
                        : check.known
                          ? t(`settings.fullEnvironmentCheckItems.${check.id}.reason`)
                          : t('settings.fullEnvironmentCheckOtherReason')}
                    </span>
                  </li>
                ))}
              </ul>
            </Row>
          )}
          <Row label={t('settings.pythonRuntime')} hint={t('settings.pythonRuntimeHint')}>
            <span data-testid="python-status">
              {python === null ? t('settings.pythonRuntimeChecking') : t(`settings.pythonRuntimeStatus.${python.status}`)}
            </span>
          </Row>
          <Row label={[t('settings.pythonRuntimeSource'), t('settings.pythonRuntimeVersion'), t('settings.pythonRuntimePip')].join('｜')}>
            <span>
              {t(`settings.pythonRuntimeSourceValue.${python?.source ?? 'none'}`)}
              {'｜'}
              {python?.version ?? '—'}
              {'｜'}
              <span className={python?.pip_ok ? 'settings-ok' : 'settings-warn'}>
                {python?.pip_ok ? t('settings.pythonRuntimeAvailable') : t('settings.pythonRuntimeUnavailable')}
              </span>
            </span>
          </Row>
        </Section>

        <Section id="data" kicker="03" title={t('settings.dataStorage')}>
          <Row label={`${t('settings.dbLocation')}｜${t('settings.dbLocationHint')}`} hint={diskLine ?? undefined}>
            <code className="settings-path" data-testid="db-location" data-outside-text>{dbPath ?? unavailable}</code>
          </Row>
          <Row label={`${t('settings.diagnosticsLogLocation')}｜${t('settings.diagnosticsLogLocationHint')}`}>
            <code className="settings-path" data-testid="log-location" data-outside-text>{info?.logPath ?? unavailable}</code>
          </Row>
          <Row label={t('settings.backupLocation')} hint={t('settings.autoBackupHint')}>
            <span data-testid="backup-location">{unavailable}</span>
          </Row>
        </Section>

        <MemorySettingsSection />

        <footer className="settings-footer" data-testid="settings-footer">
          {t('settings.footerVersion', { version: info?.version ?? '' })}
        </footer>
      </div>
    </WindowShell>
  );
}
