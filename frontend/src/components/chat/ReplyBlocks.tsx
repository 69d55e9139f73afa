// The block road: the page's own blocks drawn as bold headings, paragraphs,
// lists, quotes, rules, tables and dark code panels. The Markdown road reuses
// the heading class and the code panel so both roads look alike.

import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../Icon';
import { InlineCode, LinkedText } from './replyLinks';
import { parseInline, type ChatContentBlock, type ChatInlineText } from './replyText';

export function headingClass(level: number, markdown = false): string {
  const size = level <= 2 ? 'reply-heading--1' : level === 3 ? 'reply-heading--3' : 'reply-heading--4';
  return `reply-heading ${size}${markdown ? ' reply-heading--flush' : ''}`;
}

export function CodePanel({ language, code, copied, onCopy }: { language?: string; code: string; copied: boolean; onCopy: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="reply-code" data-testid="code-panel">
      {language && <span className="reply-code__language">{language}</span>}
      <button type="button" className="reply-code__copy" aria-label={copied ? t('chat.copied') : t('chat.copyCode')} onClick={onCopy}>
        <Icon name={copied ? 'check' : 'copy'} size={14} />
      </button>
      <pre>
        <code>{code}</code>
      </pre>
    </div>
  );
}

function Spans({ segments, root }: { segments: ChatInlineText[] | undefined; root?: string }) {
  return (
    <>
      {(segments ?? []).map((s, i) =>
        s.type === 'strong' ? (
          <strong key={i}>
            <LinkedText text={s.text} root={root} />
          </strong>
        ) : s.type === 'code' ? (
          <InlineCode key={i} text={s.text} root={root} />
        ) : (
          <LinkedText key={i} text={s.text} root={root} />
        ),
      )}
    </>
  );
}

const Cell = ({ text, root }: { text: string; root?: string }) => <Spans segments={parseInline(text)} root={root} />;

export interface ReplyBlocksProps {
  blocks: ChatContentBlock[];
  root?: string;
  copiedIndex: number | null;
  onCopyCode: (index: number, code: string) => void;
}

interface BlockViewProps {
  block: ChatContentBlock;
  index: number;
  root?: string;
  copied: boolean;
  onCopyCode: (index: number, code: string) => void;
  // The block's text form: a delta redraws only blocks whose form changed.
  shape: string;
}

const BlockView = memo(
  function BlockView({ block, index: i, root, copied, onCopyCode }: BlockViewProps) {
    switch (block.type) {
      case 'heading':
        return (
          <div className={headingClass(block.level)}>
            <Spans segments={block.segments} root={root} />
          </div>
        );
      case 'paragraph':
        return (
          <p className="reply-paragraph reply-paragraph--lines">
            <Spans segments={block.segments} root={root} />
          </p>
        );
      case 'blockquote':
        return (
          <blockquote className="reply-quote reply-paragraph--lines">
            <Spans segments={block.segments} root={root} />
          </blockquote>
        );
      case 'ordered_list':
      case 'unordered_list': {
        const List = block.type === 'ordered_list' ? 'ol' : 'ul';
        return (
          <List className="reply-list">
            {(block.items ?? []).map((item, j) => (
              <li key={j}>
                <Spans segments={item} root={root} />
              </li>
            ))}
          </List>
        );
      }
      case 'code_block': {
        const code = (block.code ?? '').replace(/\n$/, '');
        return <CodePanel language={block.language} code={code} copied={copied} onCopy={() => onCopyCode(i, code)} />;
      }
      case 'table':
        return (
          <div className="reply-table">
            <table>
              <thead>
                <tr>
                  {(block.headers ?? []).map((h, j) => (
                    <th key={j}>
                      <Cell text={h} root={root} />
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {(block.rows ?? []).map((row, r) => (
                  <tr key={r}>
                    {row.map((cell, c) => (
                      <td key={c}>
                        <Cell text={cell} root={root} />
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
      case 'hr':
        return <hr className="reply-rule" />;
      default:
        return null;
    }
  },
  (a, b) => a.shape === b.shape && a.copied === b.copied && a.root === b.root && a.index === b.index && a.onCopyCode === b.onCopyCode,
);

export const ReplyBlocks = memo(function ReplyBlocks({ blocks, root, copiedIndex, onCopyCode }: ReplyBlocksProps) {
  return (
    <div className="reply-blocks">
      {blocks.map((block, i) => (
        <BlockView key={i} block={block} index={i} root={root} copied={copiedIndex === i} onCopyCode={onCopyCode} shape={JSON.stringify(block)} />
      ))}
    </div>
  );
});
