// The card under an assistant message that opens one of its artifacts. A
// failed or archived artifact has no card.
import type { UiArtifactV1 } from '../../lib/generativeUi';
import './generativeUi.css';

export interface GenerativeUiMessageSlotProps {
  artifact: UiArtifactV1;
  openLabel: string;
  onOpen(artifactId: string): void;
}

export function GenerativeUiMessageSlot({ artifact, openLabel, onOpen }: GenerativeUiMessageSlotProps) {
  if (artifact.status === 'failed' || artifact.status === 'archived') return null;
  return (
    <button
      type="button"
      className="genui-slot"
      data-testid="genui-slot"
      aria-label={`${openLabel}: ${artifact.title}`}
      onClick={() => onOpen(artifact.id)}
    >
      <svg className="genui-slot__icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
        <path d="M4 4h7v9H4zM13 4h7v5h-7zM13 11h7v9h-7zM4 15h7v5H4z" fill="none" stroke="currentColor" strokeWidth="1.7" strokeLinejoin="round" />
      </svg>
      <span className="genui-slot__text">
        <span className="genui-slot__title">{artifact.title}</span>
        {artifact.summary && <span className="genui-slot__summary">{artifact.summary}</span>}
      </span>
      <span className="genui-slot__open">{openLabel}</span>
    </button>
  );
}
