// The Markdown road: GitHub-flavoured Markdown with TeX math, raw HTML
// sanitised to a GitHub-like allow-list, every element drawn like the block
// road's. Split into its own chunk with the math typesetter and its fonts.

import 'katex/dist/katex.min.css';
import { Children, isValidElement, memo, useMemo, type ReactElement, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import rehypeRaw from 'rehype-raw';
import rehypeSanitize, { defaultSchema } from 'rehype-sanitize';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remend from 'remend';
import { CodePanel, headingClass } from './ReplyBlocks';
import { InlineCode, LinkedText, ReplyLink } from './replyLinks';
import { markdownChunks, normalizeTarget } from './replyText';
import { rehypeMath } from './rehypeMath';

const INCOMPLETE_LINK = 'streamdown:incomplete-link';

const SCHEMA = {
  ...defaultSchema,
  protocols: { ...defaultSchema.protocols, href: [...(defaultSchema.protocols?.href ?? []), 'tel'] },
  attributes: {
    ...defaultSchema.attributes,
    code: [['className', /^language-./, 'math-inline', 'math-display']],
  },
};

const REMARK = [remarkGfm, [remarkMath, { singleDollarTextMath: false }]] as never;
const REHYPE = [rehypeRaw, [rehypeSanitize, SCHEMA], rehypeMath] as never;

function linked(children: ReactNode, root?: string): ReactNode {
  return Children.map(children, (child) => (typeof child === 'string' ? <LinkedText text={child} root={root} /> : child));
}

function codeText(node: ReactNode): string {
  if (typeof node === 'string') return node;
  if (Array.isArray(node)) return node.map(codeText).join('');
  if (isValidElement(node)) return codeText((node.props as { children?: ReactNode }).children);
  return '';
}

export interface MarkdownReplyProps {
  markdown: string;
  streaming: boolean;
  root?: string;
  copiedCode: string | null;
  onCopyCode: (code: string) => void;
}

type ChunkProps = Omit<MarkdownReplyProps, 'markdown'> & { text: string };

// One top-level block; unchanged blocks are not parsed or drawn again.
const Chunk = memo(function Chunk({ text, streaming, root, copiedCode, onCopyCode }: ChunkProps) {
  const heading = (level: number) =>
    function Heading({ children }: { children?: ReactNode }) {
      return <div className={headingClass(level, true)}>{linked(children, root)}</div>;
    };
  const components: Components = {
    h1: heading(1),
    h2: heading(2),
    h3: heading(3),
    h4: heading(4),
    h5: heading(5),
    h6: heading(6),
    p: ({ children }) => <p className="reply-paragraph">{linked(children, root)}</p>,
    strong: ({ children }) => <strong>{linked(children, root)}</strong>,
    em: ({ children }) => <em>{linked(children, root)}</em>,
    del: ({ children }) => <del>{linked(children, root)}</del>,
    td: ({ children, style }) => <td style={style}>{linked(children, root)}</td>,
    th: ({ children, style }) => <th style={style}>{linked(children, root)}</th>,
    ul: ({ children, className }) => <ul className={`reply-list${className ? ` ${className}` : ''}`}>{children}</ul>,
    ol: ({ children, start }) => (
      <ol className="reply-list" start={start}>
        {children}
      </ol>
    ),
    blockquote: ({ children }) => <blockquote className="reply-quote">{children}</blockquote>,
    hr: () => <hr className="reply-rule" />,
    table: ({ children }) => (
      <div className="reply-table">
        <table>{children}</table>
      </div>
    ),
    input: ({ checked, type }) => <input type={type} checked={checked} disabled readOnly className="reply-task" />,
    pre: ({ children }) => {
      const code = Children.toArray(children).find(isValidElement) as ReactElement<{ className?: string; children?: ReactNode }> | undefined;
      const language = /language-(\S+)/.exec(code?.props.className ?? '')?.[1];
      const source = codeText(code?.props.children).replace(/\n$/, '');
      return <CodePanel language={language} code={source} copied={copiedCode === source} onCopy={() => onCopyCode(source)} />;
    },
    code: ({ children }) => <InlineCode text={codeText(children)} root={root} />,
    img: ({ alt, src }) => {
      const target = typeof src === 'string' ? src : '';
      return <ReplyLink target={target}>{alt || target}</ReplyLink>;
    },
    a: ({ href, children }) =>
      !href || href === INCOMPLETE_LINK ? <span>{children}</span> : <ReplyLink target={normalizeTarget(href, root)}>{children}</ReplyLink>,
  };
  return (
    <ReactMarkdown remarkPlugins={REMARK} rehypePlugins={REHYPE} components={components}>
      {streaming ? remend(text, { linkMode: 'protocol' }) : text}
    </ReactMarkdown>
  );
});

export default function MarkdownReply({ markdown, ...rest }: MarkdownReplyProps) {
  const chunks = useMemo(() => markdownChunks(markdown), [markdown]);
  return (
    <div className="reply-markdown">
      {chunks.map((text, i) => (
        <Chunk key={i} text={text} {...rest} />
      ))}
    </div>
  );
}
