// @vitest-environment happy-dom
// Cost of one streamed delta on a 20 kB reply: the reply body re-rendered on
// the Markdown road and on the block road, against the same text drawn plain
// (compare the rates: the ratio is the price of rendering). And the parsing
// pipeline (Sources cut, fence removal, math normalisation, block parse) on a
// 100 kB reply: each iteration parses 100 kB, so kB/s = 100 × hz.
// Run with NODE_ENV=production for React's production build.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { bench, describe } from 'vitest';

const { i18n } = await import('../src/i18n');
const { AssistantMessageBody } = await import('../src/components/chat/AssistantMessageBody');
const { blocksToDraw, prepareReply } = await import('../src/components/chat/replyText');
await import('../src/components/chat/MarkdownReply');

const PARAGRAPH =
  'The service keeps **one writer** per database and answers reads from a pool; see `/home/dev/app/src/db.ts:42` for the handle. ' +
  'Each request carries a deadline, and https://example.com/docs explains the limits.\n\n';
const TABLE = '| name | value |\n|:--|--:|\n| alpha | 1 |\n| beta | 2 |\n\n';
const CODE = '```ts\nconst total = items.reduce((sum, item) => sum + item.price, 0);\n```\n\n';

function reply(bytes: number, markdown: boolean): string {
  let text = '# Report\n\n';
  const parts = [PARAGRAPH, TABLE, PARAGRAPH, CODE, markdown ? 'The area is $x^2 + y^2$ and ~~old~~ new.\n\n' : PARAGRAPH];
  for (let i = 0; text.length < bytes; i++) text += parts[i % parts.length];
  return text.slice(0, bytes);
}

function Plain({ content }: { content: string }) {
  return <div style={{ whiteSpace: 'pre-wrap' }}>{content}</div>;
}

type Draw = (content: string) => React.ReactNode;

function streaming(base: string, draw: Draw) {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  let content = base;
  const render = () => flushSync(() => root.render(<I18nextProvider i18n={i18n}>{draw(content)}</I18nextProvider>));
  render();
  return {
    delta() {
      content += 'x';
      render();
    },
    teardown() {
      flushSync(() => root.unmount());
      container.remove();
    },
  };
}

const ROADS: [string, string, Draw][] = [
  ['plain text', reply(20_000, false), (c) => <Plain content={c} />],
  ['block road', reply(20_000, false), (c) => <AssistantMessageBody content={c} streaming />],
  ['Markdown road', reply(20_000, true), (c) => <AssistantMessageBody content={c} streaming />],
];

describe('one streamed delta on a 20 kB reply', () => {
  for (const [name, base, draw] of ROADS) {
    let live: ReturnType<typeof streaming> | null = null;
    bench(name, () => live!.delta(), {
      time: 2000,
      setup: async () => {
        live = streaming(base, draw);
        // The Markdown chunk resolves on a later turn; draw once more after it.
        await new Promise((r) => setTimeout(r, 50));
        live.delta();
      },
      teardown: () => {
        live?.teardown();
        live = null;
      },
    });
  }
});

describe('parsing pipeline on a 100 kB reply (kB/s = 100 × hz)', () => {
  const text = `${reply(100_000, false)}\n\nSources:\n- [Docs](https://example.com/docs)\n`;
  bench('Sources cut, fences, math, blocks', () => {
    const prepared = prepareReply(text);
    blocksToDraw(prepared.body, undefined, false);
  });
});
