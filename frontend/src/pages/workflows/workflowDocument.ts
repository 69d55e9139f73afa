// The draft document of a workflow as the builder edits it: reading what the
// back end stores (any JSON value) into nodes, connections, settings, tests
// and open questions without losing members the builder does not know, the
// automatic layout of nodes without a position, the workflow an agent reply
// proposes in a fenced JSON block, and the request of an HTML export.

import dagre from '@dagrejs/dagre';

export interface DraftNode {
  id: string;
  label?: string;
  type: string;
  sub?: string;
  notes?: string;
  requiresApproval?: boolean;
  position?: { x: number; y: number };
  config?: Record<string, unknown> | null;
  [member: string]: unknown;
}

export interface DraftConnection {
  from: string;
  to: string;
  [member: string]: unknown;
}

export interface DraftDocument {
  name: string;
  description: string | null;
  nodes: DraftNode[];
  connections: DraftConnection[];
  settings: Record<string, unknown>;
  tests: unknown[];
  openQuestions: string[];
  userEdited?: boolean;
  [member: string]: unknown;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isPoint = (v: unknown): v is { x: number; y: number } =>
  isRecord(v) && Number.isFinite(v.x) && Number.isFinite(v.y);

function readNode(value: unknown, index: number, taken: Set<string>): DraftNode | null {
  if (!isRecord(value)) return null;
  let id = typeof value.id === 'string' && value.id.trim() ? value.id : `node-${index + 1}`;
  while (taken.has(id)) id = `${id}-${index + 1}`;
  taken.add(id);
  const node: DraftNode = { ...value, id, type: typeof value.type === 'string' && value.type ? value.type : typeof value.node_type === 'string' ? value.node_type : 'agent' };
  if (value.position !== undefined && !isPoint(value.position)) delete node.position;
  return node;
}

// Reads any stored value; `fallbackName` names a document that has none.
export function readDraft(value: unknown, fallbackName: string, fallbackDescription: string | null = null): DraftDocument {
  const doc = isRecord(value) ? value : {};
  const taken = new Set<string>();
  const nodes = (Array.isArray(doc.nodes) ? doc.nodes : [])
    .map((n, i) => readNode(n, i, taken))
    .filter((n): n is DraftNode => n !== null);
  const ids = new Set(nodes.map((n) => n.id));
  const connections = (Array.isArray(doc.connections) ? doc.connections : []).filter(
    (c): c is DraftConnection => isRecord(c) && typeof c.from === 'string' && typeof c.to === 'string' && ids.has(c.from) && ids.has(c.to),
  );
  return {
    ...doc,
    name: typeof doc.name === 'string' ? doc.name : fallbackName,
    description: typeof doc.description === 'string' ? doc.description : fallbackDescription,
    nodes,
    connections,
    settings: isRecord(doc.settings) ? doc.settings : {},
    tests: Array.isArray(doc.tests) ? doc.tests : [],
    openQuestions: (Array.isArray(doc.openQuestions) ? doc.openQuestions : []).filter((q): q is string => typeof q === 'string'),
  };
}

export const nodeLabel = (node: DraftNode): string => (node.label?.trim() ? node.label : node.id);

// Step kinds the page names in the interface language; any other kind came
// from the agent or the user and is shown as it came.
const KINDS = new Set(['agent', 'tool', 'rule', 'dsl', 'script', 'llm', 'deterministic', 'human', 'approval', 'condition', 'trigger', 'input', 'output']);
export const kindKey = (type: string): string | null => (KINDS.has(type) ? `workflows.kinds.${type}` : null);

// Revision notes the page itself stores, shown in the interface language; a
// note the user wrote is shown as it came.
export const PUBLISH_NOTE = 'Publish from Workflow Builder';
const NOTES: Record<string, string> = {
  [PUBLISH_NOTE]: 'workflows.revisionNotes.publish',
  'initial draft': 'workflows.revisionNotes.initialDraft',
  'legacy import': 'workflows.revisionNotes.legacyImport',
};
export const noteKey = (note: string): string | null => NOTES[note] ?? null;

// The id a node's tool or user node is bound to, where its configuration names one.
export function nodeBinding(node: DraftNode): string | null {
  const config = isRecord(node.config) ? node.config : {};
  for (const key of ['toolId', 'capabilityId', 'nodeId', 'tool']) {
    if (typeof config[key] === 'string' && config[key]) return config[key] as string;
  }
  return null;
}

export const NODE_WIDTH = 200;
export const NODE_HEIGHT = 64;

// What a layout depends on: the nodes, their placed positions and the
// connections. Names, notes and settings are not in it, so editing them does
// not lay a large graph out again.
export function layoutKey(doc: DraftDocument): string {
  return JSON.stringify([doc.nodes.map((n) => [n.id, n.position?.x, n.position?.y]), doc.connections.map((c) => [c.from, c.to])]);
}

const RANK_GAP = 72;
const BAND_GAP = 72;
// The room a canvas beside the side column has in a window of 1280 by 800,
// less the margin of a fitted view.
const CANVAS = { width: 760, height: 620 };

// A long graph laid out left to right is far wider than the canvas and would
// open too small to read. Its ranks (columns) are wrapped into bands placed
// one below the other, as text wraps into lines: as many columns per band as
// still fit the usual canvas at full size, else the number whose bounds fit
// it at the largest zoom. Within a band every connection still runs left to
// right.
function wrapRanks(centres: Map<string, { x: number; y: number }>): Map<string, { x: number; y: number }> {
  const xs = [...new Set([...centres.values()].map((c) => c.x))].sort((a, b) => a - b);
  const column = new Map(xs.map((x, i) => [x, i]));
  const spans = xs.map(() => ({ top: Infinity, bottom: -Infinity }));
  for (const c of centres.values()) {
    const span = spans[column.get(c.x)!];
    span.top = Math.min(span.top, c.y);
    span.bottom = Math.max(span.bottom, c.y + NODE_HEIGHT);
  }
  const bandsOf = (perBand: number) => {
    const bands: { top: number; height: number }[] = [];
    for (let i = 0; i < xs.length; i += perBand) {
      const cols = spans.slice(i, i + perBand);
      const top = Math.min(...cols.map((s) => s.top));
      bands.push({ top, height: Math.max(...cols.map((s) => s.bottom)) - top });
    }
    return bands;
  };
  const zoomOf = (perBand: number) => {
    const bands = bandsOf(perBand);
    const width = perBand * (NODE_WIDTH + RANK_GAP) - RANK_GAP;
    const height = bands.reduce((sum, b) => sum + b.height, 0) + (bands.length - 1) * BAND_GAP;
    return Math.min(1, CANVAS.width / width, CANVAS.height / height);
  };
  let best = xs.length;
  for (let perBand = xs.length - 1; perBand >= 1; perBand -= 1) {
    if (zoomOf(perBand) > zoomOf(best) + 0.01) best = perBand;
  }
  if (best === xs.length) return centres;
  const bands = bandsOf(best);
  const offsets = bands.map((_, i) => bands.slice(0, i).reduce((sum, b) => sum + b.height + BAND_GAP, 0));
  const wrapped = new Map<string, { x: number; y: number }>();
  for (const [id, c] of centres) {
    const col = column.get(c.x)!;
    const band = Math.floor(col / best);
    wrapped.set(id, { x: xs[col - band * best], y: c.y - bands[band].top + bands[0].top + offsets[band] });
  }
  return wrapped;
}

// Positions for every node: a node the user placed keeps its place, the
// others are laid out left to right along the connections, wrapped into
// bands where the graph is long (wrapRanks).
export function layoutPositions(doc: DraftDocument, force = false): Map<string, { x: number; y: number }> {
  const placed = new Map<string, { x: number; y: number }>();
  const missing = doc.nodes.filter((n) => force || !n.position);
  if (missing.length === 0) {
    for (const n of doc.nodes) placed.set(n.id, n.position!);
    return placed;
  }
  const graph = new dagre.graphlib.Graph();
  graph.setGraph({ rankdir: 'LR', nodesep: 36, ranksep: RANK_GAP, marginx: 24, marginy: 24 });
  graph.setDefaultEdgeLabel(() => ({}));
  for (const n of doc.nodes) graph.setNode(n.id, { width: NODE_WIDTH, height: NODE_HEIGHT });
  for (const c of doc.connections) graph.setEdge(c.from, c.to);
  dagre.layout(graph);
  const corners = new Map<string, { x: number; y: number }>();
  for (const n of doc.nodes) {
    const at = graph.node(n.id);
    corners.set(n.id, { x: Math.round(at.x - NODE_WIDTH / 2), y: Math.round(at.y - NODE_HEIGHT / 2) });
  }
  const laid = wrapRanks(corners);
  for (const n of doc.nodes) placed.set(n.id, !force && n.position ? n.position : laid.get(n.id)!);
  return placed;
}

// What the agent is told about the workflow with every message of its chat:
// the definition without positions, and how to answer with a changed one.
export function chatPrefix(doc: DraftDocument, intro: string): string {
  const compact = {
    name: doc.name,
    description: doc.description,
    nodes: doc.nodes.map(({ id, label, type, sub, notes }) => ({ id, label, type, sub, notes })),
    connections: doc.connections.map(({ from, to }) => ({ from, to })),
  };
  return `${intro}\n\`\`\`json\n${JSON.stringify(compact)}\n\`\`\``;
}

// A whole fenced block with its info word, so blocks of other languages are stepped over.
const FENCE = /```([\w-]*)[ \t]*\n([\s\S]*?)\n?```/g;

// The workflow a reply proposes: the last fenced JSON block that holds an
// object with a "nodes" array, read like a stored document; else null.
export function proposedWorkflow(text: string, base: DraftDocument): DraftDocument | null {
  let found: Record<string, unknown> | null = null;
  for (const match of text.matchAll(FENCE)) {
    if (match[1] !== '' && match[1] !== 'json') continue;
    try {
      const value: unknown = JSON.parse(match[2]);
      if (isRecord(value) && Array.isArray(value.nodes)) found = value;
    } catch {
      // Not JSON: another kind of code block.
    }
  }
  if (!found) return null;
  const merged = readDraft({ ...base, ...found }, base.name, base.description);
  // A node keeps its place on the canvas when the proposal keeps its id.
  const before = new Map(base.nodes.map((n) => [n.id, n]));
  merged.nodes = merged.nodes.map((n) => (n.position || !before.get(n.id)?.position ? n : { ...n, position: before.get(n.id)!.position }));
  return merged;
}

export interface HtmlExportStep {
  id: string;
  user_name: string;
  description: string | null;
  action_label: string;
  python_entry: string;
}

export interface HtmlExportRequest {
  name: string;
  version: string;
  summary?: string;
  python_source: string;
  steps: HtmlExportStep[];
}

// The nodes in the order their connections give (a node before the ones it
// feeds; nodes on a cycle at the end, in document order).
export function orderedNodes(doc: DraftDocument): DraftNode[] {
  const incoming = new Map(doc.nodes.map((n) => [n.id, 0]));
  for (const c of doc.connections) incoming.set(c.to, (incoming.get(c.to) ?? 0) + 1);
  const queue = doc.nodes.filter((n) => incoming.get(n.id) === 0);
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const out: DraftNode[] = [];
  const seen = new Set<string>();
  while (queue.length) {
    const n = queue.shift()!;
    if (seen.has(n.id)) continue;
    seen.add(n.id);
    out.push(n);
    for (const c of doc.connections.filter((c) => c.from === n.id)) {
      const left = (incoming.get(c.to) ?? 0) - 1;
      incoming.set(c.to, left);
      if (left === 0 && byId.has(c.to)) queue.push(byId.get(c.to)!);
    }
  }
  return [...out, ...doc.nodes.filter((n) => !seen.has(n.id))];
}

// One step per node, each calling a Python function that reports the step
// and echoes its input; a node's configuration may carry its own function
// body under "python".
export function htmlExportRequest(doc: DraftDocument, version: string, actionLabel: string): HtmlExportRequest {
  const nodes = orderedNodes(doc);
  const steps = nodes.map((n, i) => ({
    id: `step-${i + 1}`,
    user_name: nodeLabel(n),
    description: n.notes?.trim() ? n.notes : null,
    action_label: actionLabel,
    python_entry: `step_${i + 1}`,
  }));
  const functions = nodes.map((n, i) => {
    const config = isRecord(n.config) ? n.config : {};
    const body =
      typeof config.python === 'string' && config.python.trim()
        ? config.python.split('\n').map((line) => `    ${line}`).join('\n')
        : `    return {"step": ${JSON.stringify(nodeLabel(n))}, "type": ${JSON.stringify(n.type)}, "input": input}`;
    return `def step_${i + 1}(input):\n${body}\n`;
  });
  const request: HtmlExportRequest = {
    name: doc.name.trim() || 'workflow',
    version,
    python_source: functions.join('\n'),
    steps,
  };
  if (doc.description?.trim()) request.summary = doc.description;
  return request;
}
