// Lays a workflow's steps out off the page's thread: dagre takes longer than
// a frame on a graph of a few hundred steps.
import { layoutPositions, type DraftDocument } from './workflowDocument';

export interface LayoutRequest {
  id: number;
  doc: DraftDocument;
}

self.onmessage = (event: MessageEvent<LayoutRequest>) => {
  const positions = layoutPositions(event.data.doc);
  self.postMessage({ id: event.data.id, positions: [...positions] });
};
