// What the nodes page knows about user nodes apart from the screens: the
// starting documents of a new rule or script node, the manifest a save
// sends (after the page's own field checks), the problems of a validation
// answer, the failure output a run leaves for review, and the content hash
// the back end records for a run's input and output.

export type NodeKind = 'dsl' | 'script';

export interface UserNodeRow {
  id: string;
  name: string;
  version: string;
  kind: NodeKind;
  source: string;
  inputs_schema: string;
  outputs_schema: string;
  description: string | null;
  generated_by: string;
  confirmed_by_user: boolean;
  enabled: boolean;
  created_at: string;
  updated_at: string;
  maturity: string;
  scope: string;
  recurrence: string | null;
  execution_count: number;
  promotion_offered_count: number;
  last_promotion_offered_at: string | null;
  promotion_decision: string | null;
  compliance_status: string;
  deprecated_at: string | null;
}

export interface NodeDraft {
  id: string;
  name: string;
  version: string;
  kind: NodeKind;
  source: string;
  inputsSchema: string;
  outputsSchema: string;
  description: string;
  sampleInput: string;
  stored: boolean;
}

export const RULE_TEMPLATE = `# Each [[rules]] table is one rule; the best match's action_payload is the output.
[[rules]]
id = "large-amount"
name = "Large amount"
priority = 100
action_payload = { route = "manager", note = "needs approval" }

[rules.match_conditions]
operator = "and"
conditions = [
  { field = "amount", op = "gte", value = 1000 },
]
`;

export const SCRIPT_TEMPLATE = `// compute(ctx) receives the input as ctx.input and returns the output.
function compute(ctx) {
  const amount = Number(ctx.input.amount ?? 0);
  return { amount, large: amount >= 1000 };
}
`;

export const SAMPLE_INPUT = '{\n  "amount": 1200\n}';
const OBJECT_SCHEMA = '{\n  "type": "object"\n}';

function randomId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  return `node-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

export function newDraft(kind: NodeKind, name: string, description: string): NodeDraft {
  return {
    id: randomId(),
    name,
    version: '0.1.0',
    kind,
    source: kind === 'dsl' ? RULE_TEMPLATE : SCRIPT_TEMPLATE,
    inputsSchema: OBJECT_SCHEMA,
    outputsSchema: OBJECT_SCHEMA,
    description,
    sampleInput: SAMPLE_INPUT,
    stored: false,
  };
}

const pretty = (text: string): string => {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
};

export function draftOf(row: UserNodeRow): NodeDraft {
  return {
    id: row.id,
    name: row.name,
    version: row.version,
    kind: row.kind,
    source: row.source,
    inputsSchema: pretty(row.inputs_schema),
    outputsSchema: pretty(row.outputs_schema),
    description: row.description ?? '',
    sampleInput: SAMPLE_INPUT,
    stored: true,
  };
}

// A field the page refuses before anything is sent.
export type DraftField = 'name' | 'description' | 'inputsSchema' | 'outputsSchema' | 'sampleInput';

export class DraftProblem extends Error {
  constructor(readonly field: DraftField) {
    super(field);
  }
}

export function parseJsonField(text: string, field: DraftField): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new DraftProblem(field);
  }
}

function schemaField(text: string, field: 'inputsSchema' | 'outputsSchema'): Record<string, unknown> {
  const value = parseJsonField(text, field);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new DraftProblem(field);
  return value as Record<string, unknown>;
}

// The manifest of a save or a validation. The flags and times are the back
// end's to decide; "generated_by" names the page and the moment of writing.
export function manifestOf(draft: NodeDraft, now = new Date()): Record<string, unknown> {
  if (!draft.name.trim()) throw new DraftProblem('name');
  if (!draft.description.trim()) throw new DraftProblem('description');
  const stamp = now.toISOString();
  return {
    id: draft.id,
    name: draft.name,
    version: draft.version,
    kind: draft.kind,
    source: draft.source,
    inputs_schema: schemaField(draft.inputsSchema, 'inputsSchema'),
    outputs_schema: schemaField(draft.outputsSchema, 'outputsSchema'),
    description: draft.description,
    generated_by: `orvane-nodes-page ${stamp}`,
    confirmed_by_user: false,
    enabled: false,
    created_at: stamp,
    updated_at: stamp,
  };
}

export interface LineProblem {
  line: number;
  message: string;
}

// One problem of a validation answer: its code, the source line when the
// back end knows it, and what it concerns (a denied name, the rule reader's words).
export interface CheckProblem {
  code: 'manifest' | 'denied_identifier' | 'rule_document' | 'no_rules';
  line: number | null;
  subject: string;
}

export interface NodeCheck {
  ok: boolean;
  kind: NodeKind;
  problems?: CheckProblem[];
}

const CHECK_CODES = new Set<string>(['manifest', 'denied_identifier', 'rule_document', 'no_rules']);

// The problems of an answer, an unknown code read as the general one.
export function checkProblems(answer: NodeCheck): CheckProblem[] {
  if (answer.ok) return [];
  const problems = (Array.isArray(answer.problems) ? answer.problems : []).map((p) => ({
    code: CHECK_CODES.has(p?.code) ? p.code : 'manifest',
    line: typeof p?.line === 'number' && p.line >= 1 ? p.line : null,
    subject: typeof p?.subject === 'string' ? p.subject : '',
  }));
  return problems.length ? problems : [{ code: 'manifest', line: null, subject: '' }];
}

// One item of the node's review history, as the back end lists it.
export interface ReviewHistoryItem {
  id: string;
  output_data: string;
}

// The failure output a run left for review ({error, kind "execution_failed"}), if it is one.
export function failureOutput(item: ReviewHistoryItem | undefined): { error: string; kind: string } | null {
  if (!item) return null;
  try {
    const output = JSON.parse(item.output_data);
    return output?.kind === 'execution_failed' && typeof output.error === 'string' ? output : null;
  } catch {
    return null;
  }
}

// Compact JSON with object keys in ascending order, as the back end hashes it.
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const entries = Object.keys(value as Record<string, unknown>)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson((value as Record<string, unknown>)[k])}`);
    return `{${entries.join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

export async function contentHash(value: unknown): Promise<string | null> {
  if (!crypto.subtle) return null;
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(canonicalJson(value)));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}
