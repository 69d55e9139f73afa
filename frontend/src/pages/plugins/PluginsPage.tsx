// The plugins page: every plugin a user can have in one list (market
// bundles, MCP servers, skills, agent packages), filtered by the query
// parameter "filter" and a search box, each row with its icon, name,
// provider, description, kind, state and main action. "Refresh" syncs the
// plugin market and the MCP registry; the header also imports and exports
// .mcp.json documents, creates and imports skills and installs packages. The
// review queue of skill changes sits above the skills.

import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router';
import { FaultNotice } from '../../components/FaultNotice';
import { Icon } from '../../components/Icon';
import { PageTitles } from '../../components/PageHeader';
import { PluginArtwork } from '../../components/PluginArtwork';
import { WindowShell } from '../../components/WindowShell';
import { Tabs } from '../../components/ui/tabs';
import { hydrateIcons, type CatalogSource } from '../../hooks/usePluginMarket';
import { detailPath, filterItems, parseFilter, PLUGIN_FILTERS, type CatalogItem, type PluginFilter } from '../../lib/pluginCatalog';
import { McpImportDialog, exportMcpServers } from './McpImport';
import { MainAction, StateBadge } from './PluginActions';
import { AddMenu } from './AddMenu';
import { SkillReviewQueue } from './SkillReview';
import { formatTime } from '../../lib/formatTime';
import { syncAll, useSyncStore } from './sync';
import { useCatalog, usePluginStore } from './pluginStore';
import { outsideMark } from '../../lib/outsideText';
import { useShownTexts } from './mcpTexts';

// The sources whose rows a filter shows; only their failures show with it.
const SOURCES_SHOWN: Record<PluginFilter, CatalogSource[]> = {
  all: ['bundles', 'mcp', 'skills', 'packages'],
  mcp: ['mcp'],
  skill: ['skills'],
  installed: ['bundles', 'mcp', 'skills', 'packages'],
};

function PluginRow({ item }: { item: CatalogItem }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const shown = useShownTexts(item);
  return (
    <li className="plugin-row" data-testid="plugin-row" data-route-id={item.routeId} data-kind={item.sourceKind}>
      <button type="button" className="plugin-row__main" onClick={() => navigate(detailPath(item.routeId))} data-testid="plugin-open">
        <span className="plugin-row__icon">
          <PluginArtwork plugin={item} size={22} />
        </span>
        <span className="plugin-row__text">
          <span className="plugin-row__title">
            <span className="plugin-row__name" data-outside-text>
              {shown.name}
            </span>
            <span className="chip">{t(`plugins.kind.${item.sourceKind}`)}</span>
            {item.official && <span className="chip chip--info">{t('plugins.official')}</span>}
          </span>
          <span className="plugin-row__desc" {...outsideMark(shown.outside.description)}>
            {shown.description ?? ''}
          </span>
          {shown.provider && (
            <span className="plugin-row__provider" {...outsideMark(shown.outside.provider)}>
              {shown.provider}
            </span>
          )}
        </span>
      </button>
      <StateBadge item={item} />
      <span className="plugin-row__action">
        <MainAction item={item} />
      </span>
    </li>
  );
}

export default function PluginsPage() {
  const { t } = useTranslation();
  const [params, setParams] = useSearchParams();
  const filter = parseFilter(params.get('filter'));
  const [search, setSearch] = useState('');
  const [importing, setImporting] = useState(false);
  const catalog = usePluginStore((s) => s.catalog);
  const loading = usePluginStore((s) => s.loading);
  const reload = usePluginStore((s) => s.reload);
  const syncing = useSyncStore((s) => s.syncing);
  const syncedAt = useSyncStore((s) => s.syncedAt);
  const [icons, setIcons] = useState<Record<string, string>>({});

  useCatalog();

  const items = catalog?.items ?? [];
  useEffect(() => {
    const missing = items.filter((i) => i.sourceKind === 'bundle' && !(i.id in icons));
    if (missing.length === 0) return;
    hydrateIcons(missing).then(
      (done) => setIcons((was) => ({ ...was, ...Object.fromEntries(missing.map((m, n) => [m.id, done[n].iconDataUrl ?? ''])) })),
      () => setIcons((was) => ({ ...was, ...Object.fromEntries(missing.map((m) => [m.id, ''])) })),
    );
  }, [items, icons]);

  const shown = useMemo(
    () => filterItems(items, filter, search).map((i) => (icons[i.id] ? { ...i, iconDataUrl: icons[i.id] } : i)),
    [items, filter, search, icons],
  );
  const counts = useMemo(
    () => Object.fromEntries(PLUGIN_FILTERS.map((f) => [f, filterItems(items, f, '').length])) as Record<PluginFilter, number>,
    [items],
  );
  const setFilter = (next: PluginFilter) => setParams(next === 'all' ? {} : { filter: next }, { replace: true });

  return (
    <WindowShell active="plugins">
      <div className="plugins-page" data-testid="plugins-page">
        <header className="page-header plugins-header">
          <div className="plugins-header__text">
            <PageTitles title={t('plugins.page.title')} subtitle={t('plugins.page.subtitle')} />
          </div>
          <div className="plugins-header__actions">
            <span className="plugins-sync" data-testid="plugins-sync" aria-live="polite">
              {syncing
                ? t('plugins.sync.running')
                : syncedAt
                  ? t('plugins.sync.last', { time: formatTime(syncedAt) })
                  : catalog?.marketNeverSynced
                    ? t('plugins.sync.never')
                    : ''}
            </span>
            <button type="button" className="btn btn--secondary btn--sm" disabled={syncing} onClick={() => void syncAll()} data-testid="plugins-refresh">
              <Icon name="refresh" size={14} />
              {t('common.refresh')}
            </button>
            <button type="button" className="btn btn--secondary btn--sm" onClick={() => setImporting(true)} data-testid="plugins-import">
              <Icon name="upload" size={14} />
              {t('plugins.import.open')}
            </button>
            <button type="button" className="btn btn--secondary btn--sm" onClick={() => void exportMcpServers(items)} data-testid="plugins-export">
              <Icon name="download" size={14} />
              {t('plugins.export.open')}
            </button>
            <AddMenu />
          </div>
        </header>
        <div className="plugins-toolbar">
          <Tabs
            keys={PLUGIN_FILTERS}
            selected={filter}
            onSelect={setFilter}
            label={(f) => (
              <>
                {t(`plugins.filter.${f}`)}
                <span className="plugins-filters__count">{counts[f]}</span>
              </>
            )}
            className="plugins-filters"
            itemClass="tab"
            activeClass="tab--active"
            testId={(f) => `plugins-filter-${f}`}
            ariaLabel={t('plugins.page.filters')}
          />
          <label className="plugins-search">
            <Icon name="search" size={14} />
            <input
              className="input input--search"
              type="search"
              value={search}
              placeholder={t('plugins.page.search')}
              aria-label={t('plugins.page.search')}
              onChange={(e) => setSearch(e.target.value)}
              data-testid="plugins-search"
            />
          </label>
        </div>
        <div className="page-body plugins-body">
          {catalog?.failures.filter((f) => SOURCES_SHOWN[filter].includes(f.source)).map((f) => (
            <div key={f.source} className="plugins-failure" data-testid={`plugins-failure-${f.source}`}>
              <span className="plugins-failure__source">{t(`plugins.source.${f.source}`)}</span>
              <FaultNotice fault={f.fault} onAction={() => void reload()} testId="plugins-source-fault" report="action" />
            </div>
          ))}
          {(filter === 'all' || filter === 'skill') && <SkillReviewQueue />}
          {!catalog && loading ? (
            <p className="plugins-empty">{t('common.loading')}</p>
          ) : shown.length === 0 ? (
            <p className="plugins-empty" data-testid="plugins-empty">
              {search.trim() ? t('plugins.page.noMatch') : t(`plugins.empty.${filter}`)}
            </p>
          ) : (
            <ul className="plugins-list" data-testid="plugins-list">
              {shown.map((item) => (
                <PluginRow key={item.routeId} item={item} />
              ))}
            </ul>
          )}
        </div>
      </div>
      {importing && <McpImportDialog onClose={() => setImporting(false)} />}
    </WindowShell>
  );
}
