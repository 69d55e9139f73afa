// The page's own folder and file chooser, for a tab of the headless shell,
// which has no window to open a native dialog in: a path field that the back
// end completes, the entries of the typed folder, and for several files the
// chosen list. It answers only what a native dialog could: absolute paths
// that exist and are of the kind asked for, as the back end names them.
// Mounted once by the root; it registers itself as the shell's page dialog.

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { browsePath, setPageDialog, type BrowseAnswer, type OpenDialogOptions } from '../shell';
import { Icon } from './Icon';

interface Request {
  id: number;
  options: OpenDialogOptions;
  resolve(paths: string[]): void;
}

// The longest start the names share, for Tab.
function sharedStart(names: string[]): string {
  if (names.length === 0) return '';
  let end = names[0].length;
  for (const name of names) {
    let i = 0;
    while (i < end && i < name.length && name[i].toLowerCase() === names[0][i].toLowerCase()) i += 1;
    end = i;
  }
  return names[0].slice(0, end);
}

const parentOf = (path: string) => {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : `${trimmed.slice(0, cut)}/`;
};

function ChooserDialog({ request, onDone }: { request: Request; onDone(paths: string[]): void }) {
  const { t } = useTranslation();
  const folders = request.options.directory === true;
  const multiple = request.options.multiple === true && !folders;
  const [typed, setTyped] = useState<string | null>(null);
  const [answer, setAnswer] = useState<BrowseAnswer | null>(null);
  const [failed, setFailed] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  const asked = useRef(0);

  useEffect(() => {
    const seq = ++asked.current;
    browsePath(typed ?? '', folders).then(
      (next) => {
        if (seq !== asked.current) return;
        setFailed(false);
        setAnswer(next);
        // The first answer is the home folder: it becomes the typed path.
        if (typed === null) setTyped(next.folder.endsWith('/') ? next.folder : `${next.folder}/`);
      },
      () => {
        if (seq !== asked.current) return;
        setFailed(true);
        setAnswer(null);
      },
    );
  }, [typed, folders]);

  const kind = answer?.kind ?? 'none';
  const canChoose = folders ? kind === 'directory' : kind === 'file' || (multiple && chosen.length > 0);
  const choose = () => {
    if (!canChoose || !answer) return;
    if (multiple && chosen.length > 0) onDone(kind === 'file' && !chosen.includes(answer.path) ? [...chosen, answer.path] : chosen);
    else onDone([answer.path]);
  };
  const complete = () => {
    if (!answer || typed === null) return;
    const entries = answer.entries;
    if (entries.length === 1) {
      setTyped(entries[0].directory ? `${entries[0].path}/` : entries[0].path);
      return;
    }
    const start = sharedStart(entries.map((e) => e.name));
    const typedName = typed.slice(typed.lastIndexOf('/') + 1);
    if (start.length > typedName.length) setTyped(`${typed.slice(0, typed.lastIndexOf('/') + 1)}${start}`);
  };
  const pick = (path: string, directory: boolean) => {
    if (directory) setTyped(`${path}/`);
    else if (multiple) setChosen((list) => (list.includes(path) ? list.filter((p) => p !== path) : [...list, path]));
    else setTyped(path);
  };

  const status = failed
    ? t('pathChooser.unreadable')
    : kind === 'none' && typed !== null && !typed.endsWith('/')
      ? t('pathChooser.notFound')
      : !canChoose
        ? t(folders ? 'pathChooser.needFolder' : 'pathChooser.needFile')
        : multiple && chosen.length > 0
          ? t('pathChooser.chosenCount', { count: chosen.length })
          : answer?.path ?? '';
  const title = request.options.title || t(folders ? 'pathChooser.titleFolder' : multiple ? 'pathChooser.titleFiles' : 'pathChooser.titleFile');

  return (
    <div className="chat-dialog__backdrop" onMouseDown={(e) => e.target === e.currentTarget && onDone([])}>
      <div className="chat-dialog path-chooser" role="dialog" aria-modal="true" aria-label={title} data-testid="path-chooser">
        <h2 className="chat-dialog__title">{title}</h2>
        <div className="path-chooser__field">
          <button
            type="button"
            className="btn btn--ghost btn--icon btn--sm"
            aria-label={t('pathChooser.up')}
            disabled={typed === null || typed === '/'}
            onClick={() => typed !== null && setTyped(parentOf(typed))}
          >
            <Icon name="chevL" size={15} />
          </button>
          <input
            className="input path-chooser__input"
            aria-label={t('pathChooser.pathLabel')}
            autoFocus
            spellCheck={false}
            autoComplete="off"
            value={typed ?? ''}
            data-testid="path-chooser-input"
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Tab' && !e.shiftKey) {
                e.preventDefault();
                complete();
              } else if (e.key === 'Enter') {
                e.preventDefault();
                choose();
              } else if (e.key === 'Escape') {
                onDone([]);
              }
            }}
          />
        </div>
        <ul className="path-chooser__entries" data-testid="path-chooser-entries">
          {answer?.entries.map((entry) => (
            <li key={entry.path}>
              <button
                type="button"
                className="path-chooser__entry"
                aria-pressed={multiple && !entry.directory ? chosen.includes(entry.path) : undefined}
                data-testid="path-chooser-entry"
                data-kind={entry.directory ? 'directory' : 'file'}
                onClick={() => pick(entry.path, entry.directory)}
              >
                <Icon name={entry.directory ? 'folder' : multiple && chosen.includes(entry.path) ? 'check' : 'file'} size={14} />
                <span className="path-chooser__name">{entry.name}</span>
              </button>
            </li>
          ))}
          {answer && answer.entries.length === 0 && <li className="path-chooser__note">{t('pathChooser.empty')}</li>}
          {answer?.truncated && <li className="path-chooser__note">{t('pathChooser.truncated')}</li>}
        </ul>
        <p className="path-chooser__status" data-testid="path-chooser-status">
          {status}
        </p>
        <div className="chat-dialog__actions">
          <button type="button" className="btn btn--secondary btn--sm" onClick={() => onDone([])}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn btn--primary btn--sm" disabled={!canChoose} onClick={choose} data-testid="path-chooser-choose">
            {t('pathChooser.choose')}
          </button>
        </div>
      </div>
    </div>
  );
}

let requestCounter = 0;

// Requests are answered one after the other, in the order they came.
export function PathChooser() {
  const [requests, setRequests] = useState<Request[]>([]);
  useEffect(() => {
    setPageDialog(
      (options) => new Promise<string[]>((resolve) => setRequests((list) => [...list, { id: ++requestCounter, options, resolve }])),
    );
    return () => setPageDialog(null);
  }, []);
  const current = requests[0];
  if (!current) return null;
  return (
    <ChooserDialog
      key={current.id}
      request={current}
      onDone={(paths) => {
        current.resolve(paths);
        setRequests((list) => list.slice(1));
      }}
    />
  );
}
