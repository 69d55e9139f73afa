// The text of a user's message. A workflow's definition that travels with the
// message (the run of a workflow on files, a message of a workflow's chat) is
// a fenced JSON block meant for the agent: it is shown folded, under the
// workflow's step count, and opens on demand. The stored text is untouched.

import { useTranslation } from 'react-i18next';

export type MessagePart = { kind: 'text'; text: string } | { kind: 'definition'; json: string; steps: number };

const FENCE = /```json[ \t]*\n([\s\S]*?)\n```/g;
// The heading the back end writes above the definition of a run on files.
const HEADING = /\n?工作流定义：\s*$/;

function definitionSteps(json: string): number | null {
  try {
    const value: unknown = JSON.parse(json);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
    const nodes = (value as { nodes?: unknown }).nodes;
    return Array.isArray(nodes) ? nodes.length : null;
  } catch {
    return null;
  }
}

// The message cut into its own text and the workflow definitions in it; a
// fenced block that is no workflow stays part of the text.
export function messageParts(content: string): MessagePart[] {
  const parts: MessagePart[] = [];
  let from = 0;
  const pushText = (text: string) => {
    const trimmed = text.replace(/^\s*\n/, '').replace(/\s+$/, '');
    if (trimmed) parts.push({ kind: 'text', text: trimmed });
  };
  for (const match of content.matchAll(FENCE)) {
    const steps = definitionSteps(match[1]);
    if (steps === null) continue;
    pushText(content.slice(from, match.index).replace(HEADING, ''));
    parts.push({ kind: 'definition', json: match[1], steps });
    from = match.index + match[0].length;
  }
  if (from === 0) return [{ kind: 'text', text: content }];
  pushText(content.slice(from));
  return parts;
}

function pretty(json: string): string {
  return JSON.stringify(JSON.parse(json), null, 2);
}

export function UserMessageText({ content }: { content: string }) {
  const { t } = useTranslation();
  return (
    <>
      {messageParts(content).map((part, i) =>
        part.kind === 'text' ? (
          <span key={i} className="chat-bubble__text">
            {part.text}
          </span>
        ) : (
          <details key={i} className="chat-bubble__definition" data-testid="workflow-definition">
            <summary>
              {t('workflows.definition.title')} · {t('workflows.definition.steps', { count: part.steps })}
            </summary>
            <pre>{pretty(part.json)}</pre>
          </details>
        ),
      )}
    </>
  );
}
