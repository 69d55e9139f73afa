// The detail sections of bundles, skills and agent packages. A bundle shows
// its readme (fetched at the market's pinned commit, drawn with the reply
// renderer's sanitising), version and source, components with their
// switches and the skills and MCP servers it brings; a skill its origin, the
// memory profile its changes belong to and its review queue; a package its
// source, scope and folder. Removals ask first.

import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { FaultNotice } from '../../components/FaultNotice';
import { pluginCommands as commands } from '../../hooks/usePluginMarket';
import { cn } from '../../lib/cn';
import { isRow, rows, text, texts, type CatalogItem, type Row } from '../../lib/pluginCatalog';
import { pushToast } from '../../stores/toastStore';
import { ConfirmButton, Fact, Section } from './parts';
import { runOperation, usePluginStore } from './pluginStore';
import { SkillReviewQueue } from './SkillReview';
import { ShownText } from '../../components/ShownText';

const MarkdownReply = lazy(() => import('../../components/chat/MarkdownReply'));

function Readme({ markdown }: { markdown: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState<string | null>(null);
  return (
    <Suspense fallback={<p className="plugins-hint">{t('common.loading')}</p>}>
      <div className="plugins-readme selectable-content" data-selectable-content="true" data-outside-text>
        <MarkdownReply
          markdown={markdown}
          streaming={false}
          copiedCode={copied}
          onCopyCode={(code) => void navigator.clipboard?.writeText(code).then(() => setCopied(code), () => {})}
        />
      </div>
    </Suspense>
  );
}

export function BundleDetail({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [detail, setDetail] = useState<Row | null>(null);
  const [fault, setFault] = useState<unknown>(null);
  const running = usePluginStore((s) => s.running[item.routeId]);
  const entry = item.record;
  const load = useCallback(() => {
    setFault(null);
    commands.bundleDetail(item.id).then(setDetail, setFault);
  }, [item.id]);
  useEffect(load, [load]);

  const source = isRow(entry.source) ? entry.source : {};
  const readiness = isRow(entry.readiness) ? entry.readiness : {};
  const components = rows(entry.components);
  const run = (key: string, work: () => Promise<unknown>) => void runOperation(item.routeId, key, work, { retry: true });
  const uninstall = async () => {
    const done = await runOperation(item.routeId, 'uninstall', () => commands.bundleUninstall(item.id), { retry: true });
    if (done) {
      pushToast(t('plugins.bundle.uninstalled', { name: item.name }), 'success');
      navigate('/plugins');
    }
  };
  return (
    <>
      <Section>
        <div className="plugins-section__body">
          <dl className="plugins-facts plugins-facts--wide">
            <Fact label={t('plugins.bundle.version')}>
              {text(entry.version)}
              {text(entry.installedVersion) && text(entry.installedVersion) !== text(entry.version) && (
                <span className="plugins-facts__note">{t('plugins.bundle.installedVersion', { version: text(entry.installedVersion) })}</span>
              )}
            </Fact>
            <Fact label={t('plugins.bundle.source')}>
              <code>
                {text(source.repository)}@{(text(source.commit) ?? '').slice(0, 12)} / {text(source.pluginPath)}
              </code>
            </Fact>
            {text(entry.license) && <Fact label={t('plugins.bundle.license')}>{text(entry.license)}</Fact>}
            {text(entry.category) && (
              <Fact label={t('plugins.bundle.category')}>
                <span data-outside-text>{text(entry.category)}</span>
              </Fact>
            )}
            {texts(entry.skillNames).length > 0 && <Fact label={t('plugins.bundle.skills')}>{texts(entry.skillNames).join(', ')}</Fact>}
            {texts(entry.mcpNames).length > 0 && <Fact label={t('plugins.bundle.mcp')}>{texts(entry.mcpNames).join(', ')}</Fact>}
          </dl>
          {texts(readiness.messages).length > 0 && (
            <ul className="plugins-notes">
              {texts(readiness.messages).map((m) => (
                <ShownText as="li" key={m} text={m} />
              ))}
            </ul>
          )}
          {item.updateAvailable && texts(entry.updateNotes).length > 0 && (
            <ul className="plugins-notes plugins-notes--update" data-outside-text>
              {texts(entry.updateNotes).map((m) => (
                <li key={m}>{m}</li>
              ))}
            </ul>
          )}
          {item.installed && (
            <div className="plugins-form__actions">
              {item.updateAvailable && (
                <button type="button" className="btn btn--primary btn--sm" disabled={!!running} onClick={() => run('update', () => commands.bundleUpdate(item.id))}>
                  {t('plugins.actions.update')}
                </button>
              )}
              <button
                type="button"
                className="btn btn--secondary btn--sm"
                disabled={!!running}
                onClick={() => run(item.enabled ? 'disable' : 'enable', () => commands.bundleSetEnabled(item.id, !item.enabled))}
                data-testid="bundle-toggle"
              >
                {item.enabled ? t('plugins.actions.disable') : t('plugins.actions.enable')}
              </button>
              <ConfirmButton
                label={t('plugins.actions.uninstall')}
                title={t('plugins.bundle.uninstallTitle', { name: item.name })}
                body={t('plugins.bundle.uninstallBody')}
                onConfirm={() => void uninstall()}
                disabled={!!running}
                testId="bundle-uninstall"
              />
            </div>
          )}
        </div>
      </Section>
      {components.length > 0 && (
        <Section title={t('plugins.bundle.components')} testId="bundle-components">
          <ul className="plugins-components">
            {components.map((c) => {
              const kind = text(c.kind) ?? '';
              const path = text(c.path) ?? '';
              return (
                <li key={`${kind}:${path}`}>
                  <span className="chip">{t(`plugins.component.${kind}`, { defaultValue: kind })}</span>
                  <code>{path}</code>
                  <span className="plugins-components__count">{t('plugins.bundle.count', { count: Number(c.count ?? 0) })}</span>
                  {item.installed && (
                    <label className="plugins-switch">
                      <input
                        type="checkbox"
                        role="switch"
                        checked={c.enabled === true}
                        disabled={!!running}
                        onChange={(e) => run('component', () => commands.bundleSetComponent(item.id, kind, path, e.target.checked))}
                      />
                      {c.enabled === true ? t('plugins.state.enabled') : t('plugins.state.disabled')}
                    </label>
                  )}
                </li>
              );
            })}
          </ul>
        </Section>
      )}
      <Section title={t('plugins.bundle.readme')} testId="bundle-readme">
        <div className="plugins-section__body">
          {fault ? (
            <FaultNotice fault={fault} onAction={load} testId="bundle-detail-fault" report="action" />
          ) : !detail ? (
            <p className="plugins-hint">{t('common.loading')}</p>
          ) : text(detail.readme) ? (
            <Readme markdown={text(detail.readme)!} />
          ) : (
            <p className="plugins-hint">{t('plugins.bundle.noReadme')}</p>
          )}
        </div>
      </Section>
    </>
  );
}

export function SkillDetail({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [profile, setProfile] = useState<string | null>(null);
  const running = usePluginStore((s) => s.running[item.routeId]);
  const catalog = isRow(item.record.catalog) ? item.record.catalog : null;
  const source = catalog && isRow(catalog.source) ? catalog.source : null;
  useEffect(() => {
    commands.memoryProfiles().then(
      (list) => setProfile(text(rows(list).find((p) => p.active === true)?.name) ?? null),
      () => setProfile(null),
    );
  }, []);
  const uninstall = async () => {
    const done = await runOperation(item.routeId, 'uninstall', () => commands.skillUninstall(catalog ? (text(catalog.id) ?? item.id) : item.id), {
      retry: true,
    });
    if (done) {
      pushToast(t('plugins.skill.uninstalled', { name: item.name }), 'success');
      navigate('/plugins?filter=skill');
    }
  };
  return (
    <>
      <Section>
        <div className="plugins-section__body">
          <dl className="plugins-facts plugins-facts--wide">
            <Fact label={t('plugins.skill.origin')}>{catalog ? t('plugins.skill.official') : t('plugins.skill.local')}</Fact>
            {source && (
              <Fact label={t('plugins.bundle.source')}>
                <code>
                  {text(source.repository)}@{(text(source.commit) ?? '').slice(0, 12)} / {text(catalog!.path)}
                </code>
              </Fact>
            )}
            {source && text(source.license) && <Fact label={t('plugins.bundle.license')}>{text(source.license)}</Fact>}
            {profile && <Fact label={t('plugins.skill.profile')}>{profile}</Fact>}
          </dl>
          {item.installed && (
            <div className="plugins-form__actions">
              <ConfirmButton
                label={t('plugins.actions.uninstall')}
                title={t('plugins.skill.uninstallTitle', { name: item.name })}
                body={t('plugins.skill.uninstallBody')}
                onConfirm={() => void uninstall()}
                disabled={!!running}
                testId="skill-uninstall"
              />
            </div>
          )}
        </div>
      </Section>
      <SkillReviewQueue skillName={item.name} />
    </>
  );
}

export function PackageDetail({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const running = usePluginStore((s) => s.running[item.routeId]);
  const record = item.record;
  const run = (key: string, work: () => Promise<unknown>) => void runOperation(item.routeId, key, work, { retry: true });
  const remove = async () => {
    const done = await runOperation(item.routeId, 'remove', () => commands.packageRemove(item.id), { retry: true });
    if (done !== undefined) {
      pushToast(t('plugins.package.removed', { name: item.name }), 'success');
      navigate('/plugins');
    }
  };
  return (
    <>
      <Section>
        <div className="plugins-section__body">
          <dl className="plugins-facts plugins-facts--wide">
            <Fact label={t('plugins.package.source')}>
              <code>{text(record.source)}</code>
            </Fact>
            <Fact label={t('plugins.package.scope')}>{t(`plugins.package.scopes.${text(record.scope) === 'project' ? 'project' : 'user'}`)}</Fact>
            {text(record.installedPath) && (
              <Fact label={t('plugins.package.path')}>
                <code>{text(record.installedPath)}</code>
              </Fact>
            )}
            {record.filtered === true && <Fact label={t('plugins.package.filtered')}>{t('plugins.package.filteredBody')}</Fact>}
          </dl>
          <div className="plugins-form__actions">
            <button type="button" className="btn btn--secondary btn--sm" disabled={!!running} onClick={() => run('update', () => commands.packageUpdate(item.id))}>
              {t('plugins.actions.update')}
            </button>
            <button
              type="button"
              className={cn('btn btn--sm', 'btn--secondary')}
              disabled={!!running}
              onClick={() => run(item.enabled ? 'disable' : 'enable', () => commands.packageSetEnabled(item.id, !item.enabled))}
            >
              {item.enabled ? t('plugins.actions.disable') : t('plugins.actions.enable')}
            </button>
            <ConfirmButton
              label={t('plugins.actions.remove')}
              title={t('plugins.package.removeTitle', { name: item.name })}
              body={t('plugins.package.removeBody')}
              onConfirm={() => void remove()}
              disabled={!!running}
            />
          </div>
        </div>
      </Section>
    </>
  );
}
