// TeX math of the Markdown road: the math code elements of remark-math
// typeset by KaTeX and parsed back into the tree without the DOM, so the
// typesetter's inline styles become element properties that React sets
// through the style object (the served policy refuses parsed style
// attributes, which a DOM parse of KaTeX's markup would create).

import { fromHtml } from 'hast-util-from-html';
import { toText } from 'hast-util-to-text';
import type { Element, ElementContent, Root } from 'hast';
import katex from 'katex';
import { SKIP, visit } from 'unist-util-visit';

const classes = (node: Element) => {
  const value = node.properties?.className;
  return Array.isArray(value) ? value.map(String) : [];
};

export function rehypeMath() {
  return (tree: Root) => {
    visit(tree, 'element', (node, index, parent) => {
      if (node.tagName !== 'code' || !classes(node).includes('language-math') || !parent || index === undefined) return;
      const display = parent.type === 'element' && parent.tagName === 'pre';
      const html = katex.renderToString(toText(node, { whitespace: 'pre' }), {
        displayMode: display,
        throwOnError: false,
        strict: false,
        errorColor: 'var(--danger-600)',
      });
      const nodes = fromHtml(html, { fragment: true }).children as ElementContent[];
      if (display) {
        // The <pre> itself becomes the container of the display math.
        Object.assign(parent, { tagName: 'div', properties: { className: ['reply-math-display'] }, children: nodes });
        return SKIP;
      }
      parent.children.splice(index, 1, ...nodes);
      return [SKIP, index + nodes.length];
    });
  };
}
