// The positions of a draft's steps, computed by the layout worker. A page
// whose worker cannot start (no Worker, a script the web view refuses) lays
// out on its own thread instead, so the canvas always gets its positions.

import { useEffect, useMemo, useState } from 'react';
import { layoutKey, layoutPositions, type DraftDocument } from './workflowDocument';
import type { LayoutRequest } from './layoutWorker';
import LayoutWorker from './layoutWorker?worker';

export type Positions = Map<string, { x: number; y: number }>;

interface Waiting {
  doc: DraftDocument;
  resolve(positions: Positions): void;
}

let worker: Worker | null | undefined;
let nextId = 0;
const waiting = new Map<number, Waiting>();

function giveUpWorker() {
  worker?.terminate();
  worker = null;
  for (const [id, w] of waiting) {
    waiting.delete(id);
    w.resolve(layoutPositions(w.doc));
  }
}

function layoutWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new LayoutWorker();
    worker.onmessage = (event: MessageEvent<{ id: number; positions: [string, { x: number; y: number }][] }>) => {
      const w = waiting.get(event.data.id);
      waiting.delete(event.data.id);
      w?.resolve(new Map(event.data.positions));
    };
    worker.onerror = giveUpWorker;
  } catch {
    worker = null;
  }
  return worker;
}

// Only what the layout reads travels to the worker.
function shapeOf(doc: DraftDocument): DraftDocument {
  return {
    name: doc.name,
    description: null,
    nodes: doc.nodes.map(({ id, type, position }) => ({ id, type, position })),
    connections: doc.connections.map(({ from, to }) => ({ from, to })),
    settings: {},
    tests: [],
    openQuestions: [],
  };
}

function layoutOffThread(doc: DraftDocument): Promise<Positions> {
  const shape = shapeOf(doc);
  const w = layoutWorker();
  if (!w) return Promise.resolve(layoutPositions(shape));
  return new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, { doc: shape, resolve });
    w.postMessage({ id, doc: shape } satisfies LayoutRequest);
  });
}

const allPlaced = (doc: DraftDocument) => doc.nodes.every((n) => n.position);

// The positions of the last finished layout (null before the first), laid
// out again only when the nodes, their placed positions or the connections
// change. A document whose steps are all placed needs no layout and is
// answered at once.
export function useStepPositions(draft: DraftDocument): Positions | null {
  const shape = useMemo(() => layoutKey(draft), [draft]);
  const [layout, setLayout] = useState<{ shape: string; positions: Positions } | null>(() =>
    allPlaced(draft) ? { shape, positions: layoutPositions(draft) } : null,
  );
  useEffect(() => {
    if (layout?.shape === shape) return;
    if (allPlaced(draft)) {
      setLayout({ shape, positions: layoutPositions(draft) });
      return;
    }
    let live = true;
    void layoutOffThread(draft).then((positions) => live && setLayout({ shape, positions }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shape]);
  return layout?.positions ?? null;
}
