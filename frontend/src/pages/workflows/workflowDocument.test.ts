import { describe, expect, it } from 'vitest';
import { htmlExportRequest, layoutKey, layoutPositions, orderedNodes, proposedWorkflow, readDraft } from './workflowDocument';

describe('reading a stored draft', () => {
  it('keeps unknown members, drops unusable nodes and dangling connections, and names ids that are missing', () => {
    const doc = readDraft(
      {
        name: 'W',
        nodes: [{ id: 'a', type: 'tool', extra: 1 }, 5, { label: 'no id' }, { id: 'a', type: 'agent' }, { id: 'b', position: { x: 'left' } }],
        connections: [{ from: 'a', to: 'b' }, { from: 'a', to: 'gone' }, { from: 'a' }],
        settings: [],
        kept: { deep: true },
      },
      'fallback',
    );
    expect(doc.nodes.map((n) => n.id)).toEqual(['a', 'node-3', 'a-4', 'b']);
    expect(doc.nodes[0].extra).toBe(1);
    expect(doc.nodes[3].type).toBe('agent');
    expect(doc.nodes[3].position).toBeUndefined();
    expect(doc.connections).toEqual([{ from: 'a', to: 'b' }]);
    expect(doc.settings).toEqual({});
    expect(doc.kept).toEqual({ deep: true });
  });

  it.each([
    ['null', null],
    ['an array', [1, 2]],
    ['a text', 'x'],
  ])('reads %s as an empty document with the row name', (_, value) => {
    expect(readDraft(value, 'Row name', 'desc')).toEqual({
      name: 'Row name',
      description: 'desc',
      nodes: [],
      connections: [],
      settings: {},
      tests: [],
      openQuestions: [],
    });
  });
});

describe('layout', () => {
  it('places unplaced nodes left to right along the connections and keeps placed ones', () => {
    const doc = readDraft(
      { nodes: [{ id: 'a' }, { id: 'b' }, { id: 'c', position: { x: -500, y: 7 } }], connections: [{ from: 'a', to: 'b' }] },
      'W',
    );
    const at = layoutPositions(doc);
    expect(at.get('a')!.x).toBeLessThan(at.get('b')!.x);
    expect(at.get('c')).toEqual({ x: -500, y: 7 });
    expect(layoutPositions(doc, true).get('c')).not.toEqual({ x: -500, y: 7 });
  });

  // A chain of ten is wrapped into bands about as wide as they are high; a short one stays on one line.
  it.each([
    [3, 1],
    [10, 4],
  ])('lays a chain of %i steps out in %i band(s), each running left to right', (count, bandCount) => {
    const nodes = Array.from({ length: count }, (_, i) => ({ id: `s${i}` }));
    const doc = readDraft({ nodes, connections: nodes.slice(1).map((n, i) => ({ from: `s${i}`, to: n.id })) }, 'W');
    const at = nodes.map((n) => layoutPositions(doc).get(n.id)!);
    const rows = [...new Set(at.map((p) => p.y))];
    expect(rows).toHaveLength(bandCount);
    const width = Math.max(...at.map((p) => p.x)) - Math.min(...at.map((p) => p.x)) + 200;
    const height = Math.max(...at.map((p) => p.y)) - Math.min(...at.map((p) => p.y)) + 64;
    if (bandCount > 1) expect(width / height).toBeLessThan(2);
    // Reading order: left to right within a band, and each band below the one before.
    for (let i = 1; i < count; i += 1) {
      expect(at[i].y > at[i - 1].y || (at[i].y === at[i - 1].y && at[i].x > at[i - 1].x)).toBe(true);
    }
  });
});

describe('what a layout depends on', () => {
  const doc = readDraft({ nodes: [{ id: 'a', type: 'agent' }, { id: 'b', type: 'tool' }], connections: [{ from: 'a', to: 'b' }] }, 'w', null);
  it.each([
    ['a new name or notes', { ...doc, nodes: doc.nodes.map((n) => ({ ...n, label: 'x', notes: 'y' })) }, true],
    ['a placed node', { ...doc, nodes: doc.nodes.map((n) => (n.id === 'a' ? { ...n, position: { x: 1, y: 2 } } : n)) }, false],
    ['another connection', { ...doc, connections: [...doc.connections, { from: 'b', to: 'a' }] }, false],
    ['one more node', { ...doc, nodes: [...doc.nodes, { id: 'c', type: 'agent' }] }, false],
  ])('%s', (_, changed, same) => {
    expect(layoutKey(changed) === layoutKey(doc)).toBe(same);
  });
});

describe("the workflow an agent's reply proposes", () => {
  const base = readDraft({ name: 'W', nodes: [{ id: 'a', position: { x: 1, y: 2 } }], settings: { k: 1 } }, 'W');

  it('takes the last JSON block with nodes, keeps positions of kept ids and members it does not name', () => {
    const reply = [
      '```json\n{"nodes": [{"id": "x"}]}\n```',
      '```js\nconst x = 1;\n```',
      '```json\n{"nodes": [{"id": "a", "label": "A"}, {"id": "b"}], "connections": [{"from": "a", "to": "b"}]}\n```',
      '```json\n{"not": "a workflow"}\n```',
    ].join('\n\n');
    const proposed = proposedWorkflow(reply, base)!;
    expect(proposed.nodes.map((n) => [n.id, n.label, n.position])).toEqual([
      ['a', 'A', { x: 1, y: 2 }],
      ['b', undefined, undefined],
    ]);
    expect(proposed.connections).toEqual([{ from: 'a', to: 'b' }]);
    expect(proposed.settings).toEqual({ k: 1 });
  });

  it.each(['plain text', '```json\n{broken\n```', '```json\n{"nodes": "no"}\n```'])('finds none in %j', (reply) => {
    expect(proposedWorkflow(reply, base)).toBeNull();
  });
});

describe('the HTML export', () => {
  it('orders steps along the connections and gives each a valid id and Python function', () => {
    const doc = readDraft(
      {
        name: 'Month end',
        description: 'Books',
        nodes: [
          { id: 'last', label: 'Report "x"' },
          { id: 'first', label: 'Collect', config: { python: 'return {"ok": True}' } },
          { id: 'loop1' },
          { id: 'loop2' },
        ],
        connections: [
          { from: 'first', to: 'last' },
          { from: 'loop1', to: 'loop2' },
          { from: 'loop2', to: 'loop1' },
        ],
      },
      'W',
    );
    expect(orderedNodes(doc).map((n) => n.id)).toEqual(['first', 'last', 'loop1', 'loop2']);
    const request = htmlExportRequest(doc, '1.0.0', 'Run');
    expect(request.steps.map((s) => [s.id, s.user_name, s.python_entry])).toEqual([
      ['step-1', 'Collect', 'step_1'],
      ['step-2', 'Report "x"', 'step_2'],
      ['step-3', 'loop1', 'step_3'],
      ['step-4', 'loop2', 'step_4'],
    ]);
    expect(request.python_source).toContain('def step_1(input):\n    return {"ok": True}\n');
    expect(request.python_source).toContain('def step_2(input):\n    return {"step": "Report \\"x\\""');
    expect(request.summary).toBe('Books');
  });
});
