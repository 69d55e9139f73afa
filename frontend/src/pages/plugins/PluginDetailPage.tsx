// One plugin by its routeId (the source kind, ":" and the id): its artwork,
// name, kind, provider and state with the same main action as its row, the
// description, then the sections of its kind. The catalog is the plugins
// page's, so coming from the list shows the plugin at once.

import { useTranslation } from 'react-i18next';
import { Link, useParams } from 'react-router';
import { FaultNotice } from '../../components/FaultNotice';
import { PluginArtwork } from '../../components/PluginArtwork';
import { WindowShell } from '../../components/WindowShell';
import type { CatalogSource } from '../../hooks/usePluginMarket';
import type { CatalogItem, SourceKind } from '../../lib/pluginCatalog';
import { McpDetail } from './McpDetail';
import { outsideMark } from '../../lib/outsideText';
import { useShownTexts } from './mcpTexts';
import { BundleDetail, PackageDetail, SkillDetail } from './OtherDetails';
import { MainAction, StateBadge } from './PluginActions';
import { useCatalog, usePluginStore } from './pluginStore';

const SOURCE_OF: Record<SourceKind, CatalogSource> = { bundle: 'bundles', mcp: 'mcp', skill: 'skills', pi_package: 'packages' };

function ShownName({ item }: { item: CatalogItem }) {
  const shown = useShownTexts(item);
  return (
    <span data-testid="page-title" {...outsideMark(shown.outside.name)}>
      {shown.name}
    </span>
  );
}

function DetailHead({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const shown = useShownTexts(item);
  return (
    <header className="plugin-detail__head">
      <span className="plugin-detail__icon">
        <PluginArtwork plugin={item} size={36} />
      </span>
      <div className="plugin-detail__title">
        <h1 className="page-header__title" {...outsideMark(shown.outside.name)}>
          {shown.name}
        </h1>
        <p className="plugin-detail__meta">
          <span className="chip">{t(`plugins.kind.${item.sourceKind}`)}</span>
          {item.official && <span className="chip chip--info">{t('plugins.official')}</span>}
          {shown.provider && (
            <span data-testid="plugin-provider" {...outsideMark(shown.outside.provider)}>
              {shown.provider}
            </span>
          )}
          {item.version && <span className="plugin-detail__version">v{item.version}</span>}
        </p>
      </div>
      <StateBadge item={item} />
      <MainAction item={item} inDetail />
    </header>
  );
}

function ShownDescription({ item }: { item: CatalogItem }) {
  const shown = useShownTexts(item);
  if (!shown.description) return null;
  return (
    <p className="plugin-detail__description" data-testid="plugin-description" {...outsideMark(shown.outside.description)}>
      {shown.description}
    </p>
  );
}

export default function PluginDetailPage() {
  const { t } = useTranslation();
  const { pluginId = '' } = useParams();
  const catalog = usePluginStore((s) => s.catalog);
  const reload = usePluginStore((s) => s.reload);
  useCatalog();

  const item = catalog?.items.find((i) => i.routeId === pluginId) ?? null;
  const kind = decodeURIComponent(pluginId.split(':')[0] ?? '') as SourceKind;
  const failure = catalog?.failures.find((f) => f.source === SOURCE_OF[kind]);

  return (
    <WindowShell active="plugins">
      <div className="plugins-page plugin-detail" data-testid="plugin-detail" data-route-id={pluginId}>
        <nav className="plugin-detail__crumbs" aria-label={t('plugins.detail.breadcrumb')}>
          <Link to="/plugins">{t('plugins.page.title')}</Link>
          <span aria-hidden>/</span>
          {item ? <ShownName item={item} /> : <span data-testid="page-title">{t('plugins.detailTitle')}</span>}
        </nav>
        {!item ? (
          <div className="page-body">
            {failure ? (
              <FaultNotice fault={failure.fault} onAction={() => void reload()} testId="plugin-detail-fault" report="action" />
            ) : (
              <p className="plugins-empty" data-testid="plugin-missing">
                {catalog ? t('plugins.detail.missing') : t('common.loading')}
              </p>
            )}
          </div>
        ) : (
          <>
            <DetailHead item={item} />
            <div className="page-body plugin-detail__body">
              <ShownDescription item={item} />
              {item.sourceKind === 'mcp' && <McpDetail item={item} />}
              {item.sourceKind === 'bundle' && <BundleDetail item={item} />}
              {item.sourceKind === 'skill' && <SkillDetail item={item} />}
              {item.sourceKind === 'pi_package' && <PackageDetail item={item} />}
            </div>
          </>
        )}
      </div>
    </WindowShell>
  );
}
