// The composer's model button and its pop-over: the service's managed model
// or a model of one of the user's ready provider accounts. The pop-over
// closes only once the chosen route was applied; a failed apply keeps it
// open with the route as it was.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { ProviderAccount, ProviderCatalogEntry, SignInCatalogEntry as AuthCatalogEntry } from '../../lib/modelRoutePicker';
import { useDismiss } from '../../hooks/useDismiss';
import { cn } from '../../lib/cn';
import { MANAGED_ROUTE, routeGroups, searchGroups } from '../../lib/modelRoutePicker';
import type { ModelRoute } from '../../stores/chatStore';
import { pushFault } from '../../stores/toastStore';
import { Icon } from '../Icon';

export interface ModelRoutePickerProps {
  accounts: ProviderAccount[];
  authCatalog: AuthCatalogEntry[];
  catalog: ProviderCatalogEntry[];
  isAuthenticated: boolean;
  loading: boolean;
  route: ModelRoute | null;
  onApply(route: ModelRoute): Promise<void>;
  onSignIn(): void;
  onOpenSettings(): void;
  onRefresh(): void;
  openRequests: number;
}

export function ModelRoutePicker(props: ModelRoutePickerProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (props.openRequests > 0) setOpen(true);
  }, [props.openRequests]);

  useEffect(() => {
    if (open) search.current?.focus();
  }, [open]);
  useDismiss(open, root, () => setOpen(false));

  const groups = useMemo(
    () => searchGroups(routeGroups(props.accounts, props.authCatalog, props.catalog, props.route), query),
    [props.accounts, props.authCatalog, props.catalog, props.route, query],
  );

  const apply = async (route: ModelRoute) => {
    try {
      await props.onApply(route);
    } catch (rejection) {
      pushFault(rejection);
      return;
    }
    setOpen(false);
    setQuery('');
  };
  const toSettings = () => {
    setOpen(false);
    props.onOpenSettings();
  };

  const managed = props.route?.accessMode === 'managed';
  return (
    <div className="model-picker" ref={root}>
      <button
        type="button"
        className="composer__tool model-picker__trigger"
        aria-expanded={open}
        aria-haspopup="dialog"
        data-testid="model-picker-trigger"
        onClick={() => setOpen((o) => !o)}
      >
        {props.route?.modelId ? (
          <span className="model-picker__current" data-outside-text>
            {props.route.modelId}
          </span>
        ) : (
          <span className="model-picker__current">{t('llmProviders.modelPicker.choose')}</span>
        )}
        <Icon name="chevD" size={12} />
      </button>
      {open && (
        <div className="model-picker__popover" role="dialog" aria-label={t('llmProviders.modelPicker.title')} data-testid="model-picker">
          <div className="model-picker__title">{t('llmProviders.modelPicker.title')}</div>
          <input
            ref={search}
            className="model-picker__search"
            value={query}
            placeholder={t('llmProviders.modelPicker.search')}
            aria-label={t('llmProviders.modelPicker.search')}
            onChange={(e) => setQuery(e.target.value)}
          />
          <div className="model-picker__scroll">
            <div className="model-picker__heading">{t('llmProviders.modelPicker.orvaneGroup')}</div>
            <button
              type="button"
              className={cn('model-picker__option', managed && 'model-picker__option--selected')}
              data-testid="model-picker-managed"
              onClick={() => {
                if (!props.isAuthenticated) {
                  setOpen(false);
                  props.onSignIn();
                } else void apply(MANAGED_ROUTE);
              }}
            >
              <span className="model-picker__text">
                <span>{t('llmProviders.modelPicker.orvaneModel')}</span>
                <small>{t(props.isAuthenticated ? 'llmProviders.modelPicker.orvaneReady' : 'llmProviders.modelPicker.orvaneSignIn')}</small>
              </span>
              {managed && <Icon name="check" size={13} />}
            </button>
            <div className="model-picker__heading">{t('llmProviders.modelPicker.myServices')}</div>
            {groups.length === 0 ? (
              <button type="button" className="model-picker__option model-picker__connect" onClick={toSettings}>
                <span className="model-picker__text">
                  <span>{t('llmProviders.modelPicker.addService')}</span>
                  <small>{t('llmProviders.modelPicker.addServiceHint')}</small>
                </span>
              </button>
            ) : (
              groups.map((g) => (
                <div key={g.account.id} className="model-picker__group" data-testid="model-picker-group">
                  <div className="model-picker__group-head">
                    <span>{g.account.displayName}</span>
                    <small>{g.providerName}</small>
                  </div>
                  {g.models.map((model) => {
                    const chosen = props.route?.accessMode === 'byok' && props.route.accountId === g.account.id && props.route.modelId === model;
                    return (
                      <button
                        key={model}
                        type="button"
                        className={cn('model-picker__option', chosen && 'model-picker__option--selected')}
                        data-testid="model-picker-model"
                        onClick={() => void apply({ accessMode: 'byok', providerId: g.account.providerId, accountId: g.account.id, modelId: model })}
                      >
                        <span className="model-picker__text">
                          <span>{model}</span>
                        </span>
                        {chosen && <Icon name="check" size={13} />}
                      </button>
                    );
                  })}
                </div>
              ))
            )}
          </div>
          <div className="model-picker__footer">
            <button type="button" className="btn btn--ghost btn--sm" disabled={props.loading} onClick={props.onRefresh}>
              <Icon name="refresh" size={13} />
              {t('llmProviders.modelPicker.refresh')}
            </button>
            <button type="button" className="btn btn--ghost btn--sm" onClick={toSettings}>
              {t('llmProviders.modelPicker.manage')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
