// The header's "Add" menu: a new skill (from the template, or generated
// from a description), a skill folder to import, and an agent package to
// install from an npm name or a local folder after the user trusts its code.

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Dialog, DialogActions } from '../../components/Dialog';
import { Icon } from '../../components/Icon';
import { pluginCommands as commands } from '../../hooks/usePluginMarket';
import { detailPath, routeIdOf, text } from '../../lib/pluginCatalog';
import { openDialog } from '../../shell';
import { pushFault, pushToast } from '../../stores/toastStore';
import { runOperation } from './pluginStore';

function SkillCreateDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [mode, setMode] = useState<'template' | 'describe'>('template');
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [instructions, setInstructions] = useState('');
  const ready = name.trim() !== '' && (mode === 'template' || (description.trim() !== '' && instructions.trim() !== ''));
  const create = async () => {
    onClose();
    const made = await runOperation(routeIdOf('skill', name.trim()), 'create', () =>
      mode === 'template' ? commands.skillCreate(name.trim(), description.trim()) : commands.skillGenerate(name.trim(), description.trim(), instructions.trim()),
    );
    const created = text(made?.name);
    if (created) {
      pushToast(t('plugins.skill.created', { name: created }), 'success');
      navigate(detailPath(routeIdOf('skill', created)));
    }
  };
  return (
    <Dialog title={t('plugins.skill.createTitle')} onClose={onClose} wide testId="skill-create-dialog">
      <div className="plugins-segmented" role="tablist">
        {(['template', 'describe'] as const).map((m) => (
          <button key={m} type="button" role="tab" aria-selected={mode === m} className={mode === m ? 'tab tab--active' : 'tab'} onClick={() => setMode(m)}>
            {t(`plugins.skill.mode.${m}`)}
          </button>
        ))}
      </div>
      <label className="chat-dialog__label">
        {t('plugins.skill.name')}
        <input className="input" autoFocus value={name} maxLength={80} onChange={(e) => setName(e.target.value)} data-testid="skill-name" />
      </label>
      <label className="chat-dialog__label">
        {t('plugins.skill.description')}
        <input className="input" value={description} maxLength={240} onChange={(e) => setDescription(e.target.value)} data-testid="skill-description" />
      </label>
      {mode === 'describe' && (
        <label className="chat-dialog__label">
          {t('plugins.skill.instructions')}
          <textarea className="input plugins-textarea" value={instructions} maxLength={8000} onChange={(e) => setInstructions(e.target.value)} />
        </label>
      )}
      <p className="plugins-hint">{t(`plugins.skill.modeHint.${mode}`)}</p>
      <DialogActions onCancel={onClose} label={t('plugins.skill.create')} onConfirm={() => void create()} disabled={!ready} testId="skill-create-confirm" />
    </Dialog>
  );
}

function PackageInstallDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const [source, setSource] = useState('');
  const [trusted, setTrusted] = useState(false);
  const chooseFolder = async () => {
    try {
      const [folder] = await openDialog({ directory: true, title: t('plugins.package.chooseFolder') });
      if (folder) setSource(folder);
    } catch (failure) {
      pushFault(failure);
    }
  };
  const install = () => {
    const chosen = source.trim();
    onClose();
    void runOperation(routeIdOf('pi_package', `user:${chosen}`), 'install', () => commands.packageInstall(chosen, true), { retry: true }).then(
      (record) => record && pushToast(t('plugins.package.installed', { name: chosen }), 'success'),
    );
  };
  return (
    <Dialog title={t('plugins.package.installTitle')} onClose={onClose} wide testId="package-install-dialog">
      <label className="chat-dialog__label">
        {t('plugins.package.source')}
        <span className="plugins-inline">
          <input className="input" autoFocus value={source} placeholder="npm:@scope/package" onChange={(e) => setSource(e.target.value)} data-testid="package-source" />
          <button type="button" className="btn btn--secondary btn--sm" onClick={() => void chooseFolder()}>
            {t('plugins.package.chooseFolder')}
          </button>
        </span>
      </label>
      <p className="plugins-hint">{t('plugins.package.scopeHint')}</p>
      <div className="plugins-warning" role="note">
        <Icon name="shield" size={16} />
        <span>{t('plugins.package.trustBody')}</span>
      </div>
      <label className="plugins-check">
        <input type="checkbox" checked={trusted} onChange={(e) => setTrusted(e.target.checked)} data-testid="package-trust" />
        {t('plugins.package.trust')}
      </label>
      <DialogActions
        onCancel={onClose}
        label={t('plugins.actions.install')}
        onConfirm={install}
        disabled={!trusted || source.trim() === ''}
        testId="package-install-confirm"
      />
    </Dialog>
  );
}

async function importSkillFolder(title: string, done: (name: string) => void) {
  let folder: string | undefined;
  try {
    [folder] = await openDialog({ directory: true, title });
  } catch (failure) {
    pushFault(failure);
    return;
  }
  if (!folder) return;
  const chosen = folder;
  const made = await runOperation(routeIdOf('skill', chosen), 'import', () => commands.skillImport(chosen));
  const name = text(made?.name);
  if (name) done(name);
}

export function AddMenu() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<'skill' | 'package' | null>(null);
  const anchor = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => !anchor.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);
  const pick = (choice: 'skill' | 'package' | 'import') => {
    setOpen(false);
    if (choice === 'import')
      void importSkillFolder(t('plugins.skill.importFolder'), (name) => pushToast(t('plugins.skill.imported', { name }), 'success'));
    else setDialog(choice);
  };
  return (
    <div className="plugins-add" ref={anchor}>
      <button type="button" className="btn btn--primary btn--sm" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="plugins-add">
        <Icon name="plus" size={14} />
        {t('plugins.add.open')}
      </button>
      {open && (
        <div className="plugins-add__menu" role="menu">
          <button type="button" role="menuitem" onClick={() => pick('skill')} data-testid="plugins-add-skill">
            <Icon name="sparkle" size={14} />
            {t('plugins.add.skill')}
          </button>
          <button type="button" role="menuitem" onClick={() => pick('import')}>
            <Icon name="folder" size={14} />
            {t('plugins.add.importSkill')}
          </button>
          <button type="button" role="menuitem" onClick={() => pick('package')} data-testid="plugins-add-package">
            <Icon name="cube" size={14} />
            {t('plugins.add.package')}
          </button>
        </div>
      )}
      {dialog === 'skill' && <SkillCreateDialog onClose={() => setDialog(null)} />}
      {dialog === 'package' && <PackageInstallDialog onClose={() => setDialog(null)} />}
    </div>
  );
}
