// How a fault reads on screen: the catalogue's title and body for its code,
// the code itself, and the short reference where the code shows one. Nothing
// of the original rejection is ever part of these texts.

import { currentLanguage, t } from '../i18n';
import { catalogCode, catalogEntry, type FaultAction, type FaultSurface, type ReportPolicy } from './faultCatalog';
import { formatShortIncidentId, normalizeClientFault, type ClientFault } from './clientFault';

export interface ErrorPresentation {
  surface: FaultSurface;
  showIncident: boolean;
  reportPolicy: ReportPolicy;
  fault: ClientFault;
  code: string;
  incidentId: string;
  shortIncidentId: string;
  retryAfterSeconds?: number;
  title: string;
  body: string;
  message: string;
  recommendedAction: FaultAction;
  action: FaultAction | null;
  actionLabel: string | null;
}

const HANDLER_ACTIONS = new Set<FaultAction>(['retry', 'chooseFile', 'chooseExportLocation']);

export function presentFault(value: unknown, options: { hasActionHandler?: boolean } = {}): ErrorPresentation {
  const fault = normalizeClientFault(value);
  const entry = catalogEntry(fault.code);
  const textCode = catalogCode(fault.code);
  const title = t(`desktopFaults.codes.${textCode}.title`);
  const body = t(`desktopFaults.codes.${textCode}.body`);
  const action = HANDLER_ACTIONS.has(entry.action) && !options.hasActionHandler ? null : entry.action;
  const presentation: ErrorPresentation = {
    surface: entry.surface,
    showIncident: entry.showIncident,
    reportPolicy: entry.reportPolicy,
    fault,
    code: fault.code,
    incidentId: fault.incidentId,
    shortIncidentId: formatShortIncidentId(fault.incidentId),
    title,
    body,
    message: `${title} ${body}`,
    recommendedAction: entry.action,
    action,
    actionLabel: action ? t(`desktopFaults.actions.${action}`) : null,
  };
  if (fault.retryAfterSeconds !== undefined) presentation.retryAfterSeconds = fault.retryAfterSeconds;
  return presentation;
}

export function labelSeparator(): string {
  return currentLanguage() === 'zh-CN' ? '：' : ': ';
}

export function formatFaultText(value: unknown): string {
  const p = presentFault(value);
  const separator = labelSeparator();
  const lines = [p.message, `${t('desktopFaults.labels.errorCode')}${separator}${p.code}`];
  if (p.showIncident) lines.push(`${t('desktopFaults.labels.reference')}${separator}${p.shortIncidentId}`);
  return lines.join('\n');
}

// Kept for older call sites.
export const formatError = formatFaultText;

export interface SupportReference {
  code: string;
  incidentId: string;
  appVersion: string;
  platform: string;
}

export function createSupportReference(value: unknown, context: { appVersion: string; platform: string }): SupportReference {
  const fault = normalizeClientFault(value);
  return { code: fault.code, incidentId: fault.incidentId, appVersion: context.appVersion, platform: context.platform };
}

// Always English: it is pasted into support conversations.
export function formatSupportReference(value: unknown, context: { appVersion: string; platform: string }): string {
  const r = createSupportReference(value, context);
  return [`Error code: ${r.code}`, `Incident ID: ${r.incidentId}`, `App version: ${r.appVersion}`, `Platform: ${r.platform}`].join(
    '\n',
  );
}
