// Links and local file references inside reply text, shared by both roads:
// a text run becomes text and link buttons; clicking opens local files with
// the back end's openers and web addresses in the system browser.

import { Fragment } from 'react';
import { invokeCommand } from '../../lib/invokeCommand';
import { openUrl } from '../../shell';
import { pushFault } from '../../stores/toastStore';
import { codeTarget, linkPieces, localReference, type LocalReference } from './replyText';

// The back end's two openers; once both refused a path nothing else may open
// it (the shell's openers admit no local path), so the first refusal shows.
export async function openLocalReference(ref: LocalReference): Promise<void> {
  let first: unknown = null;
  for (const attempt of [
    () => invokeCommand('open_local_reference', { path: ref.path, ...(ref.line ? { line: ref.line } : {}), ...(ref.column ? { column: ref.column } : {}) }),
    () => invokeCommand('open_local_path', { path: ref.path }),
  ]) {
    try {
      await attempt();
      return;
    } catch (rejection) {
      first ??= rejection;
    }
  }
  pushFault(first);
}

// Local references open in place, http and https in the system browser;
// any other scheme is not opened.
export function openTarget(target: string): void {
  const local = localReference(target);
  if (local) {
    void openLocalReference(local);
    return;
  }
  if (/^https?:\/\//i.test(target)) openUrl(target).catch((rejection) => pushFault(rejection));
}

export function ReplyLink({ target, children, code }: { target: string; children: React.ReactNode; code?: boolean }) {
  return (
    <a
      className={code ? 'reply-link reply-link--code' : 'reply-link'}
      href={target}
      title={target}
      data-local={localReference(target) ? 'true' : undefined}
      onClick={(event) => {
        event.preventDefault();
        openTarget(target);
      }}
    >
      {children}
    </a>
  );
}

export function LinkedText({ text, root }: { text: string; root?: string }) {
  const pieces = linkPieces(text, root);
  if (pieces.length === 1 && pieces[0].kind === 'text') return <>{text}</>;
  return (
    <>
      {pieces.map((piece, i) =>
        piece.kind === 'text' ? (
          <Fragment key={i}>{piece.text}</Fragment>
        ) : (
          <ReplyLink key={i} target={piece.target}>
            {piece.label}
          </ReplyLink>
        ),
      )}
    </>
  );
}

export function InlineCode({ text, root }: { text: string; root?: string }) {
  const target = codeTarget(text, root);
  if (target)
    return (
      <ReplyLink target={target} code>
        <code className="reply-code-chip">{text}</code>
      </ReplyLink>
    );
  return <code className="reply-code-chip">{text}</code>;
}
