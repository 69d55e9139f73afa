// The page's own folder and file chooser, for a tab of the headless shell,
// which has no window to open a native dialog in: a path field that the back
// end completes, the entries of the typed folder, and for several files the
// chosen list. It answers only what a native dialog could: absolute paths
// that exist and are of the kind asked for, as the back end names them. In
// its save mode the path field names a folder that exists, a second field
// the file's name (the filter's extension added when missing); an existing
// file is replaced only after a confirmation.
// Mounted once by the root; it registers itself as the shell's page dialog.

import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { browsePath, setPageDialog, type BrowseAnswer, type OpenDialogOptions, type SaveDialogOptions } from '../shell';
import { Dialog, DialogActions } from './Dialog';
import { Icon } from './Icon';

type Request = { id: number } & (
  | { kind: 'open'; options: OpenDialogOptions; resolve(paths: string[]): void }
  | { kind: 'save'; options: SaveDialogOptions; resolve(path: string | null): void }
);

// The file name as it will be saved: trimmed, with the first filter's
// extension when it carries none of the filters' extensions.
export function savedName(typed: string, options: SaveDialogOptions): string {
  const name = typed.trim();
  const extensions = (options.filters ?? []).flatMap((f) => f.extensions);
  if (!name || extensions.length === 0) return name;
  const lower = name.toLowerCase();
  return extensions.some((e) => lower.endsWith(`.${e.toLowerCase()}`)) ? name : `${name}.${extensions[0]}`;
}

// A name a file can have in a folder: no separator, not "." or "..".
const isFileName = (name: string) => name.length > 0 && name.length <= 255 && !name.includes('/') && !name.includes('\0') && name !== '.' && name !== '..';
const folderName = (path: string) => path.replace(/\/+$/, '').split('/').pop() || '/';
const joinPath = (folder: string, name: string) => (folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`);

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
  const saving = request.kind === 'save';
  const folders = saving || (request.kind === 'open' && request.options.directory === true);
  const multiple = request.kind === 'open' && request.options.multiple === true && !folders;
  const [typed, setTyped] = useState<string | null>(null);
  const [answer, setAnswer] = useState<BrowseAnswer | null>(null);
  const [failed, setFailed] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  const [fileName, setFileName] = useState(() => (request.kind === 'save' ? savedName(request.options.defaultName ?? '', request.options) : ''));
  // The existing file a save would replace, once the user asked to save over it.
  const [replacing, setReplacing] = useState<string | null>(null);
  const [nameIsFolder, setNameIsFolder] = useState(false);
  const asked = useRef(0);

  useEffect(() => {
    const seq = ++asked.current;
    // A save lists the folder's files too (names the user may take), but saves only into a folder.
    browsePath(typed ?? '', folders && !saving).then(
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
  }, [typed, folders, saving]);

  const kind = answer?.kind ?? 'none';
  const name = request.kind === 'save' ? savedName(fileName, request.options) : '';
  const target = saving && answer && kind === 'directory' && isFileName(name) ? joinPath(answer.path, name) : null;
  const canChoose = saving ? target !== null : folders ? kind === 'directory' : kind === 'file' || (multiple && chosen.length > 0);
  const save = async () => {
    if (!target) return;
    // What the name already is in that folder: a file is replaced only once confirmed, a folder never.
    const existing = await browsePath(target, false).then((a) => a.kind, () => 'none' as const);
    if (existing === 'directory') setNameIsFolder(true);
    else if (existing === 'file') setReplacing(target);
    else onDone([target]);
  };
  const choose = () => {
    if (!canChoose || !answer) return;
    if (saving) void save();
    else if (multiple && chosen.length > 0) onDone(kind === 'file' && !chosen.includes(answer.path) ? [...chosen, answer.path] : chosen);
    else onDone([answer.path]);
  };
  const complete = () => {
    if (!answer || typed === null) return;
    const entries = saving ? answer.entries.filter((e) => e.directory) : answer.entries;
    if (entries.length === 1) {
      setTyped(entries[0].directory ? `${entries[0].path}/` : entries[0].path);
      return;
    }
    const start = sharedStart(entries.map((e) => e.name));
    const typedName = typed.slice(typed.lastIndexOf('/') + 1);
    if (start.length > typedName.length) setTyped(`${typed.slice(0, typed.lastIndexOf('/') + 1)}${start}`);
  };
  const pick = (path: string, directory: boolean, entryName: string) => {
    setNameIsFolder(false);
    if (directory) setTyped(`${path}/`);
    else if (saving) setFileName(entryName);
    else if (multiple) setChosen((list) => (list.includes(path) ? list.filter((p) => p !== path) : [...list, path]));
    else setTyped(path);
  };

  const status = failed
    ? t('pathChooser.unreadable')
    : kind === 'none' && typed !== null && !typed.endsWith('/')
      ? t('pathChooser.notFound')
      : saving && kind !== 'directory'
        ? t('pathChooser.needFolder')
        : saving && !isFileName(name)
          ? t('pathChooser.needName')
          : nameIsFolder
            ? t('pathChooser.nameIsFolder')
            : !canChoose
              ? t(folders ? 'pathChooser.needFolder' : 'pathChooser.needFile')
              : multiple && chosen.length > 0
                ? t('pathChooser.chosenCount', { count: chosen.length })
                : (target ?? answer?.path ?? '');
  const title =
    request.options.title ||
    t(saving ? 'pathChooser.titleSave' : folders ? 'pathChooser.titleFolder' : multiple ? 'pathChooser.titleFiles' : 'pathChooser.titleFile');
  const keys = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      choose();
    } else if (e.key === 'Escape' && replacing === null) {
      onDone([]);
    }
  };

  return (
    <div className="chat-dialog__backdrop" onMouseDown={(e) => e.target === e.currentTarget && onDone([])}>
      <div className="chat-dialog path-chooser" role="dialog" aria-modal="true" aria-label={title} data-testid="path-chooser" data-mode={saving ? 'save' : 'open'}>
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
            aria-label={t(saving ? 'pathChooser.folderLabel' : 'pathChooser.pathLabel')}
            autoFocus
            spellCheck={false}
            autoComplete="off"
            // Not before the home folder is in: it replaces the value under the caret, and text typed next lands after it.
            readOnly={typed === null && !failed}
            value={typed ?? ''}
            data-testid="path-chooser-input"
            onChange={(e) => {
              setNameIsFolder(false);
              setTyped(e.target.value);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Tab' && !e.shiftKey) {
                e.preventDefault();
                complete();
              } else keys(e);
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
                onClick={() => pick(entry.path, entry.directory, entry.name)}
              >
                <Icon name={entry.directory ? 'folder' : multiple && chosen.includes(entry.path) ? 'check' : 'file'} size={14} />
                <span className="path-chooser__name">{entry.name}</span>
              </button>
            </li>
          ))}
          {answer && answer.entries.length === 0 && <li className="path-chooser__note">{t('pathChooser.empty')}</li>}
          {answer?.truncated && <li className="path-chooser__note">{t('pathChooser.truncated')}</li>}
        </ul>
        {saving && (
          <label className="path-chooser__name-field">
            <span className="label">{t('pathChooser.nameLabel')}</span>
            <input
              className="input path-chooser__input"
              spellCheck={false}
              autoComplete="off"
              value={fileName}
              data-testid="path-chooser-name"
              onChange={(e) => {
                setNameIsFolder(false);
                setFileName(e.target.value);
              }}
              onKeyDown={keys}
            />
          </label>
        )}
        <p className="path-chooser__status" data-testid="path-chooser-status">
          {status}
        </p>
        <DialogActions
          onCancel={() => onDone([])}
          label={t(saving ? 'pathChooser.save' : 'pathChooser.choose')}
          disabled={!canChoose}
          onConfirm={choose}
          testId="path-chooser-choose"
        />
      </div>
      {replacing !== null && (
        <Dialog title={t('pathChooser.replaceTitle')} onClose={() => setReplacing(null)} testId="path-chooser-replace">
          <p className="chat-dialog__text">{t('pathChooser.replaceBody', { name, folder: folderName(answer?.path ?? '/') })}</p>
          <DialogActions
            onCancel={() => setReplacing(null)}
            label={t('pathChooser.replace')}
            danger
            onConfirm={() => onDone([replacing])}
            testId="path-chooser-replace-ok"
          />
        </Dialog>
      )}
    </div>
  );
}

let requestCounter = 0;

// Requests are answered one after the other, in the order they came; a save
// the back end ends (another page answered it) leaves the queue.
export function PathChooser() {
  const [requests, setRequests] = useState<Request[]>([]);
  useEffect(() => {
    const add = (request: Request) => setRequests((list) => [...list, request]);
    const drop = (id: number) => setRequests((list) => list.filter((r) => r.id !== id));
    setPageDialog({
      open: (options) => new Promise<string[]>((resolve) => add({ id: ++requestCounter, kind: 'open', options, resolve })),
      save: (options, signal) =>
        new Promise<string | null>((resolve) => {
          const id = ++requestCounter;
          if (signal?.aborted) return resolve(null);
          signal?.addEventListener('abort', () => {
            drop(id);
            resolve(null);
          });
          add({ id, kind: 'save', options, resolve });
        }),
    });
    return () => setPageDialog(null);
  }, []);
  const current = requests[0];
  if (!current) return null;
  return (
    <ChooserDialog
      key={current.id}
      request={current}
      onDone={(paths) => {
        if (current.kind === 'save') current.resolve(paths[0] ?? null);
        else current.resolve(paths);
        setRequests((list) => list.filter((r) => r.id !== current.id));
      }}
    />
  );
}
