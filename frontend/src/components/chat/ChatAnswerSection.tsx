// A collapsible section of an answer: a header button with a chevron and the
// title switches the body. When `collapseOnTransition` turns on, the section
// closes once; the user may open it again.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../Icon';

export interface ChatAnswerSectionProps {
  title: string;
  children: ReactNode;
  defaultExpanded?: boolean;
  collapseOnTransition?: boolean;
  className?: string;
}

export function ChatAnswerSection({ title, children, defaultExpanded = true, collapseOnTransition = false, className }: ChatAnswerSectionProps) {
  const [expanded, setExpanded] = useState(defaultExpanded);
  const before = useRef(collapseOnTransition);
  useEffect(() => {
    if (collapseOnTransition && !before.current) setExpanded(false);
    before.current = collapseOnTransition;
  }, [collapseOnTransition]);
  return (
    <section className={['answer-section', className].filter(Boolean).join(' ')} data-expanded={expanded ? 'true' : 'false'}>
      <button type="button" className="answer-section__header" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
        <Icon name={expanded ? 'chevD' : 'chevR'} size={13} />
        <span>{title}</span>
      </button>
      {expanded && <div className="answer-section__body">{children}</div>}
    </section>
  );
}
