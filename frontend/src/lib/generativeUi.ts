// The generative UI records as the page reads them, the two reads of the
// back end, and the pure rules of drawing: rows from a binding value, cell
// text, chart colours, the action catalogue of a document and the input a
// form sends.
import { invokeCommand } from './invokeCommand';

export type UiArtifactStatus = 'draft' | 'ready' | 'failed' | 'archived';

export interface UiNodeV1 {
  id: string;
  type: string;
  props: Record<string, unknown>;
  children?: UiNodeV1[];
}

export interface UiDocumentV1 {
  root: UiNodeV1;
  bindings: { id: string; dataRef?: string }[];
}

export interface UiArtifactV1 {
  id: string;
  sessionId: string;
  messageId?: string | null;
  executionId?: string | null;
  title: string;
  summary?: string | null;
  status: UiArtifactStatus;
  sequence?: number;
  documentHash: string;
  document: UiDocumentV1;
}

export interface UiActionV1 {
  id: string;
  label: string;
  style?: 'primary' | 'secondary' | 'destructive';
}

export interface UiArtifactDataV1 {
  artifactId: string;
  bindingId: string;
  value: unknown;
}

export interface UiActionIntentV1 {
  artifactId: string;
  actionId: string;
  documentHash: string;
  input: Record<string, unknown>;
}

export type ResolvedUiBindings = Record<string, unknown>;

export interface GenerativeUiLabels {
  all: string;
  data: string;
  empty: string;
  evidencePrefix: string;
  stepStatus: Record<'pending' | 'running' | 'completed' | 'failed' | 'waiting_approval', string>;
}

export const listUiArtifacts = (sessionId: string) =>
  invokeCommand<UiArtifactV1[]>('ui_artifact_list_for_session', { sessionId });

export const getUiArtifactData = (artifactId: string, bindingId: string) =>
  invokeCommand<UiArtifactDataV1 | null>('ui_artifact_get_data', { artifactId, bindingId });

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// The elements of a list value that are plain objects; anything else has no rows.
export function bindingRows(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.filter(isPlainObject) : [];
}

export function cellText(value: unknown): string {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}

// A panel's raw value: a string as it is, anything else as JSON indented by 2.
export function panelText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

export const CHART_PALETTE = ['#4f46e5', '#0891b2', '#16a34a', '#d97706', '#dc2626', '#7c3aed', '#0f766e', '#c2410c'];

export function seriesColor(color: unknown, index: number): string {
  return typeof color === 'string' && /^#[0-9a-fA-F]{6}$/.test(color) ? color : CHART_PALETTE[index % CHART_PALETTE.length];
}

// Every action of every action bar, depth first; a later id replaces an earlier one.
export function actionCatalog(root: UiNodeV1): Map<string, UiActionV1> {
  const catalog = new Map<string, UiActionV1>();
  const walk = (node: UiNodeV1) => {
    if (node.type === 'action_bar' && Array.isArray(node.props?.actions))
      for (const action of node.props.actions as UiActionV1[]) if (action && typeof action.id === 'string') catalog.set(action.id, action);
    for (const child of node.children ?? []) walk(child);
  };
  walk(root);
  return catalog;
}

// The fields of a form as the action's input: texts as typed, except that a
// number field sends a finite number and an empty one is left out.
export function formInput(form: HTMLFormElement): Record<string, unknown> {
  const input: Record<string, unknown> = {};
  for (const element of Array.from(form.elements)) {
    if (!(element instanceof HTMLInputElement || element instanceof HTMLSelectElement) || !element.name) continue;
    if (element instanceof HTMLInputElement && element.type === 'number') {
      const text = element.value.trim();
      if (text === '') continue;
      const number = Number(text);
      input[element.name] = Number.isFinite(number) ? number : element.value;
    } else {
      input[element.name] = element.value;
    }
  }
  return input;
}
