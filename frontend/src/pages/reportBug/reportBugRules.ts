// What the bug report page sends and shows: the request of a bug report or a
// support message, the list of what the report carries (told before it is
// sent), and the cloud's receipt and history read strictly. The fault a
// report is about comes only from the hand-off slot, never from the URL.

import type { FaultReportHandoff } from '../../lib/faultReport';
import { diagnosticPageName } from '../../lib/faultReport';

export type ReportKind = 'bug' | 'support';

export interface ReportForm {
  kind: ReportKind;
  title: string;
  description: string;
  contact: string;
  // Attach the diagnostics log bundle (a system report).
  systemLogs: boolean;
}

export const EMPTY_FORM: ReportForm = { kind: 'bug', title: '', description: '', contact: '', systemLogs: false };

// The form can be sent once both texts hold more than white space.
export function canSend(form: ReportForm): boolean {
  return form.title.trim() !== '' && form.description.trim() !== '';
}

// The description as sent: the user's text, then the contact line when one was given.
export function describedWithContact(form: ReportForm, contactLine: (contact: string) => string): string {
  const contact = form.contact.trim();
  const text = form.description.trim();
  return contact ? `${text}\n\n${contactLine(contact)}` : text;
}

export function manualReportRequest(
  form: ReportForm,
  description: string,
  page: string,
  locale: string,
  handoff: FaultReportHandoff | null,
): Record<string, unknown> {
  return {
    title: form.title.trim(),
    description,
    current_page: diagnosticPageName(page),
    locale,
    context: null,
    report_kind: form.systemLogs ? 'system' : 'manual',
    incident_id: handoff?.fault.incidentId ?? null,
    error_code: handoff?.fault.code ?? null,
    operation: handoff?.context.operation ?? null,
    source_kind: handoff?.context.sourceKind ?? null,
  };
}

export function supportMessageRequest(form: ReportForm, description: string, page: string, locale: string): Record<string, unknown> {
  return { title: form.title.trim(), description, current_page: diagnosticPageName(page), locale };
}

// Keys under "settings.bugReport.carries." of what goes out, in the order shown.
export function reportContents(form: ReportForm, signedIn: boolean, hasFault: boolean): string[] {
  const items = ['text', 'page'];
  if (form.kind === 'support') {
    items.push('versionPlatform', signedIn ? 'email' : 'noEmail', 'installId');
    return items;
  }
  if (hasFault) items.push('fault');
  items.push('versionPlatform', 'recentLogs', 'connectivity', 'settingsSnapshot');
  if (form.systemLogs) items.push('systemLogs', 'pseudonymousInstall');
  else items.push(signedIn ? 'email' : 'noEmail', 'installId');
  return items;
}

export interface Receipt {
  id: string;
  status: string;
  acceptedAt: string;
}

export interface HistoryItem {
  id: string;
  title: string | null;
  source: string;
  triggerKind: string;
  status: string;
  createdAt: string;
  updatedAt: string;
}

const record = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function readReceipt(value: unknown): Receipt | null {
  const r = record(value);
  const id = text(r?.id);
  const status = text(r?.status);
  const acceptedAt = text(r?.accepted_at);
  return id && status !== null && acceptedAt !== null ? { id, status, acceptedAt } : null;
}

// Items that lack a required member are left out; the order is the cloud's.
export function readHistory(value: unknown): HistoryItem[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry) => {
    const r = record(entry);
    const fields = [r?.id, r?.source, r?.trigger_kind, r?.status, r?.created_at, r?.updated_at].map(text);
    if (!r || fields.some((f) => f === null) || !fields[0]) return [];
    const [id, source, triggerKind, status, createdAt, updatedAt] = fields as string[];
    return [{ id, title: text(r.title), source, triggerKind, status, createdAt, updatedAt }];
  });
}

// The two manual kinds have their own label; every other trigger is an automatic report.
export function triggerLabelKey(kind: string): string {
  return kind === 'manual_feedback' || kind === 'system_report'
    ? `settings.bugReport.trigger.${kind}`
    : 'settings.bugReport.trigger.automatic';
}
