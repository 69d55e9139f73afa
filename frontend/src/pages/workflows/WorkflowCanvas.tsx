// The canvas of a workflow's draft: its nodes and connections as a graph,
// laid out automatically (off the page's thread) where the user has not
// placed a node. Selecting, dragging and connecting are reported to the
// builder, which owns the document; the canvas keeps only the positions of a
// drag in progress. Zoomed out below a readable size, every step is mounted
// as a plain box; zoomed in, steps are drawn whole and only those in view are
// mounted. React Flow, then the connections, then the steps a batch per frame
// enter a view fitted beforehand from the layout, so the first mount, measure
// and paint of a large graph never hold one long frame. Every update of React
// Flow's store costs a pass over all mounted steps and connections, so the
// canvas gives it as few as it can: handlers that keep their identity, steps
// whose size is known in advance, and a record kept for a step that did not
// change.

import type { TFunction } from 'i18next';
import { createContext, memo, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { useTranslation } from 'react-i18next';
import {
  type AriaLabelConfig,
  applyNodeChanges,
  Background,
  Controls,
  Handle,
  type Connection,
  Position,
  ReactFlow,
  type Edge,
  type Node,
  type NodeChange,
  type NodeHandle,
  type NodeProps,
  type ReactFlowState,
  getViewportForBounds,
  useStore,
  type Viewport,
} from '@xyflow/react';
import { cn } from '../../lib/cn';
import { outsideMark } from '../../lib/outsideText';
import { useStepPositions } from './stepLayout';
import { kindKey, NODE_HEIGHT, NODE_WIDTH, nodeLabel, type DraftDocument } from './workflowDocument';

// `kind` is the step kind as the interface names it, or as it came when the
// interface has no name for it (`ownKind` false).
type StepData = { label: string; kind: string; ownKind: boolean; sub?: string; status?: string };
type StepNode = Node<StepData, 'step'>;

// Below this zoom a step's 13 px text is under 7 px on the screen.
const READABLE_ZOOM = 0.5;
// Whether the view is zoomed in far enough to read a step's text.
const StepDetail = createContext(true);

// Reports whether the view is zoomed in far enough, after any change of the
// view: the user's and the canvas's own (a fit), which React Flow's onMove misses.
const readable = (s: ReactFlowState) => s.transform[2] >= READABLE_ZOOM;
function ZoomWatch({ onChange }: { onChange(detailed: boolean): void }) {
  const detailed = useStore(readable);
  useEffect(() => onChange(detailed), [detailed, onChange]);
  return null;
}

// Zoomed out, a step is a plain box with its frame and colours, and nothing
// inside: text at such a zoom cannot be read, and the steps' text, inner
// elements and handles (two store subscriptions each) were much of each
// frame's work. The box is out of the flow, so React Flow's element for the
// step has no size: its measure of a new step then changes nothing and the
// size and handles given up front stand (a measure would find no handles).
const StepView = memo(function StepView({ data, selected }: NodeProps<StepNode>) {
  const detailed = useContext(StepDetail);
  const className = cn('wf-node', !detailed && 'wf-node--box', selected && 'wf-node--selected', data.status && `wf-node--${data.status}`);
  if (!detailed) return <div className={className} data-testid="canvas-node" />;
  return (
    <div className={className} data-testid="canvas-node">
      <Handle type="target" position={Position.Left} />
      <div className="wf-node__label" data-outside-text>
        {data.label}
      </div>
      <div className="wf-node__meta">
        <span className="wf-node__type" {...outsideMark(!data.ownKind)}>
          {data.kind}
        </span>
        {data.sub && (
          <span className="wf-node__sub" data-outside-text>
            {data.sub}
          </span>
        )}
      </div>
      <Handle type="source" position={Position.Right} />
    </div>
  );
});

const NODE_TYPES = { step: StepView };
const REVEAL_BATCH = 10;
const MIN_ZOOM = 0.1;
const PRO_OPTIONS = { hideAttribution: true };
const NO_EDGES: Edge[] = [];

// Every step has the size of its class (.wf-node) and React Flow's handles
// (6 px, centred on the left and right sides). Given up front, a step shows
// at once and its first measure finds no change: before, each batch's sizes
// came back through onNodesChange, a second update of the whole graph.
const STEP_SIZE = { width: NODE_WIDTH, height: NODE_HEIGHT };
const HANDLE = 6;
const STEP_HANDLES: NodeHandle[] = [
  { type: 'target', position: Position.Left, x: -HANDLE / 2, y: (NODE_HEIGHT - HANDLE) / 2, width: HANDLE, height: HANDLE },
  { type: 'source', position: Position.Right, x: NODE_WIDTH - HANDLE / 2, y: (NODE_HEIGHT - HANDLE) / 2, width: HANDLE, height: HANDLE },
];

// A fitted view never enlarges a small graph past its natural size.
const FIT_MAX_ZOOM = 1;
const FIT_OPTIONS = { maxZoom: FIT_MAX_ZOOM };

// React Flow's own labels and screen-reader hints, in the interface language.
const canvasAriaLabels = (t: TFunction): Partial<AriaLabelConfig> => ({
  'node.a11yDescription.default': t('workflows.builder.canvasAria.selectStep'),
  'node.a11yDescription.keyboardDisabled': t('workflows.builder.canvasAria.moveStep'),
  'node.a11yDescription.ariaLiveMessage': ({ direction, x, y }) => t('workflows.builder.canvasAria.moved', { direction: t(`workflows.builder.canvasAria.directions.${direction}`), x, y }),
  'edge.a11yDescription.default': t('workflows.builder.canvasAria.selectConnection'),
  'controls.ariaLabel': t('workflows.builder.canvasAria.controls'),
  'controls.zoomIn.ariaLabel': t('workflows.builder.canvasAria.zoomIn'),
  'controls.zoomOut.ariaLabel': t('workflows.builder.canvasAria.zoomOut'),
  'controls.fitView.ariaLabel': t('workflows.builder.canvasAria.fitView'),
  'handle.ariaLabel': t('workflows.builder.canvasAria.connectionPoint'),
});

// The view that shows every step, as React Flow's own fit would give it.
function fittedView(nodes: StepNode[], box: HTMLElement): Viewport {
  const xs = nodes.map((n) => n.position.x);
  const ys = nodes.map((n) => n.position.y);
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  const bounds = { x, y, width: Math.max(...xs) + NODE_WIDTH - x, height: Math.max(...ys) + NODE_HEIGHT - y };
  return getViewportForBounds(bounds, box.clientWidth, box.clientHeight, MIN_ZOOM, FIT_MAX_ZOOM, 0.1);
}

function sameStep(a: StepNode, b: StepNode): boolean {
  return (
    a.position.x === b.position.x &&
    a.position.y === b.position.y &&
    !!a.selected === !!b.selected &&
    (Object.keys(b.data) as Array<keyof StepData>).every((k) => a.data[k] === b.data[k])
  );
}

// The same list when nothing changed, so React Flow does not take in every step again.
function keepUnchanged(current: StepNode[], built: StepNode[]): StepNode[] {
  const byId = new Map(current.map((n) => [n.id, n]));
  const next = built.map((b) => {
    const now = byId.get(b.id);
    if (!now) return b;
    return sameStep(now, b) ? now : b;
  });
  return next.length === current.length && next.every((n, i) => n === current[i]) ? current : next;
}

export interface WorkflowCanvasProps {
  draft: DraftDocument;
  selectedId: string | null;
  statuses: Record<string, string>;
  onSelect(id: string | null): void;
  onMove(id: string, position: { x: number; y: number }): void;
  onConnect(from: string, to: string): void;
}

export function WorkflowCanvas({ draft, selectedId, statuses, onSelect, onMove, onConnect }: WorkflowCanvasProps) {
  const { t } = useTranslation();
  const positions = useStepPositions(draft);
  const ariaLabels = useMemo(() => canvasAriaLabels(t), [t]);
  // A step added while its layout is on its way appears with the layout.
  const built = useMemo<StepNode[]>(
    () =>
      draft.nodes.flatMap((n) => {
        const position = n.position ?? positions?.get(n.id);
        if (!position) return [];
        const kind = kindKey(n.type);
        const data = { label: nodeLabel(n), kind: kind ? t(kind) : n.type, ownKind: !!kind, sub: n.sub, status: statuses[n.id] };
        return [{ id: n.id, type: 'step' as const, position, selected: n.id === selectedId, measured: STEP_SIZE, handles: STEP_HANDLES, data }];
      }),
    [draft.nodes, positions, selectedId, statuses, t],
  );
  const [nodes, setNodes] = useState(built);
  // A step that did not change keeps its record, so an edit re-renders only its own step.
  useEffect(() => setNodes((current) => keepUnchanged(current, built)), [built]);
  // React Flow mounts empty, in a frame of its own; the connections come in
  // the next (each drawn once its steps are there), then the steps.
  const [revealed, setRevealed] = useState(-1);
  const [box, setBox] = useState<HTMLDivElement | null>(null);
  const [view, setView] = useState<Viewport | null>(null);
  const [detailed, setDetailed] = useState(true);
  // Fitted once, when every step has its place (stored or laid out): a view
  // fitted to the placed steps alone would show only those.
  const complete = built.length > 0 && built.length === draft.nodes.length;
  useEffect(() => {
    if (!box || view || !complete) return;
    const fitted = fittedView(built, box);
    setView(fitted);
    setDetailed(fitted.zoom >= READABLE_ZOOM);
  }, [box, view, complete, built]);
  useEffect(() => {
    if (revealed >= nodes.length) return;
    // The whole batch (render, React Flow's store, the new steps' effects) is done in this frame.
    const frame = requestAnimationFrame(() => flushSync(() => setRevealed((r) => (r < 0 ? 0 : r + REVEAL_BATCH))));
    return () => cancelAnimationFrame(frame);
  }, [revealed, nodes.length]);
  const edges = useMemo<Edge[]>(
    () => draft.connections.map((c, i) => ({ id: `${c.from}->${c.to}#${i}`, source: c.from, target: c.to, type: 'smoothstep' })),
    [draft.connections],
  );
  const shown = useMemo(() => (revealed >= nodes.length ? nodes : nodes.slice(0, Math.max(0, revealed))), [nodes, revealed]);
  // Every connection comes at once: given a few more with each batch, they cost one more pass each.
  const shownEdges = revealed >= 0 ? edges : NO_EDGES;
  // Handlers that keep their identity: a new one would re-render every step.
  const latest = useRef({ onSelect, onMove, onConnect });
  useLayoutEffect(() => {
    latest.current = { onSelect, onMove, onConnect };
  });
  const handlers = useMemo(
    () => ({
      onNodesChange: (changes: NodeChange<StepNode>[]) => setNodes((ns) => applyNodeChanges(changes, ns)),
      onNodeDragStop: (_: unknown, node: StepNode) => latest.current.onMove(node.id, { x: Math.round(node.position.x), y: Math.round(node.position.y) }),
      onNodeClick: (_: unknown, node: StepNode) => latest.current.onSelect(node.id),
      onPaneClick: () => latest.current.onSelect(null),
      onConnect: (c: Connection) => c.source && c.target && c.source !== c.target && latest.current.onConnect(c.source, c.target),
    }),
    [],
  );

  if (draft.nodes.length === 0) {
    return (
      <div className="wf-canvas wf-canvas--empty" data-testid="workflow-canvas">
        <strong>{t('workflows.builder.emptyCanvasTitle')}</strong>
        <span>{t('workflows.builder.emptyCanvasBody')}</span>
      </div>
    );
  }
  // React Flow mounts with its steps and the view fitted to them.
  if (!positions || nodes.length === 0 || !view) return <div className="wf-canvas" data-testid="workflow-canvas" aria-busy="true" ref={setBox} />;
  return (
    <div className={cn('wf-canvas', !detailed && 'wf-canvas--boxes')} data-testid="workflow-canvas">
      <StepDetail.Provider value={detailed}>
        <ReactFlow
          nodes={shown}
          edges={shownEdges}
          nodeTypes={NODE_TYPES}
          {...handlers}
          defaultViewport={view}
          minZoom={MIN_ZOOM}
          onlyRenderVisibleElements={detailed}
          proOptions={PRO_OPTIONS}
          ariaLabelConfig={ariaLabels}
        >
          {/* Zoomed out, the dots keep their spacing on the screen instead of crowding into thousands to paint. */}
          <Background gap={detailed ? 20 : 80} size={detailed ? 1 : 4} />
          <Controls showInteractive={false} fitViewOptions={FIT_OPTIONS} />
          <ZoomWatch onChange={setDetailed} />
        </ReactFlow>
      </StepDetail.Provider>
    </div>
  );
}
