// The full view of one artifact: header, action status and the drawn
// document with its binding values. Loaded on first use (it brings the
// charting code with it).
import { useEffect, useState } from 'react';
import { getUiArtifactData, type GenerativeUiLabels, type ResolvedUiBindings, type UiActionIntentV1, type UiArtifactV1 } from '../../lib/generativeUi';
import { cn } from '../../lib/cn';
import { GenerativeUiRenderer } from './GenerativeUiRenderer';
import './generativeUi.css';

export interface GenerativeUiWorkspaceProps {
  artifact: UiArtifactV1;
  labels: GenerativeUiLabels;
  backLabel: string;
  refreshLabel: string;
  actionStatus?: { message: string; tone: 'neutral' | 'success' | 'error' };
  onBack(): void;
  onRefresh?(): void;
  onActionIntent?(intent: UiActionIntentV1): void;
}

// Emptied whenever the artifact changes; filled once every read is in, and
// left empty when any read fails or the artifact changed meanwhile.
function useBindings(artifact: UiArtifactV1): ResolvedUiBindings {
  const [bindings, setBindings] = useState<ResolvedUiBindings>({});
  useEffect(() => {
    let current = true;
    setBindings({});
    const ids = (artifact.document.bindings ?? []).map((b) => b.id);
    Promise.all(ids.map((id) => getUiArtifactData(artifact.id, id)))
      .then((answers) => {
        if (!current) return;
        const map: ResolvedUiBindings = {};
        answers.forEach((answer, i) => {
          if (answer) map[ids[i]] = answer.value;
        });
        setBindings(map);
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [artifact]);
  return bindings;
}

export default function GenerativeUiWorkspace(props: GenerativeUiWorkspaceProps) {
  const { artifact } = props;
  const bindings = useBindings(artifact);
  return (
    <section className="genui-workspace" data-testid="genui-workspace">
      <header className="genui-workspace__header">
        <button type="button" className="btn btn--ghost btn--sm" aria-label={props.backLabel} onClick={props.onBack}>
          ‹ {props.backLabel}
        </button>
        <div className="genui-workspace__heading">
          <h2 className="genui-workspace__title">{artifact.title}</h2>
          {artifact.summary && <p className="genui-workspace__summary">{artifact.summary}</p>}
        </div>
        {props.onRefresh && (
          <button type="button" className="btn btn--ghost btn--sm" onClick={props.onRefresh}>
            {props.refreshLabel}
          </button>
        )}
      </header>
      {props.actionStatus && (
        <div role="status" className={cn('genui-status', `genui-status--${props.actionStatus.tone}`)}>
          {props.actionStatus.message}
        </div>
      )}
      <div className="genui-workspace__scroll">
        <div className="genui-workspace__content">
          <GenerativeUiRenderer artifact={artifact} bindings={bindings} labels={props.labels} onActionIntent={props.onActionIntent} />
        </div>
      </div>
    </section>
  );
}

export { GenerativeUiWorkspace };
