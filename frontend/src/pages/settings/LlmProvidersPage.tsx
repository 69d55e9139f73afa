// The model services page: own-key provider accounts (list, add and edit from
// the catalog's form fields, delete, test with a chosen model, model list),
// the default model route among the ready accounts' models and the managed
// model, and the provider sign-in section (hidden while its commands fail).
// A secret is never shown back; an edit with empty secret fields keeps it.

import { useEffect, useRef, useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { PageHeader } from '../../components/PageHeader';
import { WindowShell } from '../../components/WindowShell';
import { useLlmProviders } from '../../hooks/useLlmProviders';
import { invokeCommand } from '../../lib/invokeCommand';
import { outsideMark } from '../../lib/outsideText';
import {
  buildUpsertRequest,
  emptyForm,
  formForAccount,
  accountModels,
  catalogueText,
  fieldLabel,
  isProviderAccountReady,
  providerName,
  routeKey,
  routeOptions,
  signInProviderName,
  type AccountForm,
  type AuthCatalogEntry,
  type ProviderAccountRecord,
  type ProviderEntry,
} from '../../lib/llmProviders';
import { useAuthStore } from '../../stores/authStore';
import { pushFault, pushToast } from '../../stores/toastStore';
import { SettingsSecondary } from './SettingsSecondary';
import { SignInPrompts } from './SignInPrompts';

const PROVIDER_ERRORS = ['authentication', 'rate_limited', 'context_length', 'model_unavailable', 'timeout', 'provider_error'];

interface TestOutcome {
  ok: boolean;
  errorCode: string | null;
  latencyMs: number;
}

function AccountEditor({
  entry,
  form,
  onChange,
  onSave,
  onCancel,
  saving,
}: {
  entry: ProviderEntry;
  form: AccountForm;
  onChange(form: AccountForm): void;
  onSave(): void;
  onCancel(): void;
  saving: boolean;
}) {
  const { t } = useTranslation();
  return (
    <form
      className="settings-card provider-form"
      data-testid="provider-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      <header className="settings-card__head">
        <h2 className="settings-card__title">
          {form.id ? t('llmProviders.editTitle', { name: providerName(entry) }) : t('llmProviders.addTitle', { name: providerName(entry) })}
        </h2>
      </header>
      <div className="settings-card__body">
        <label className="settings-row">
          <span className="settings-row__label">{t('llmProviders.accountName')}</span>
          <input
            className="settings-field"
            value={form.displayName}
            onChange={(e) => onChange({ ...form, displayName: e.target.value })}
            data-testid="provider-field-displayName"
          />
        </label>
        {entry.fields.map((field) => (
          <label key={field.key} className="settings-row">
            <span className="settings-row__label">
              <span>
                {fieldLabel(field)}
                {field.required && !(field.secret && form.id) ? ' *' : ''}
              </span>
              {field.secret && form.id && <span className="settings-row__hint">{t('llmProviders.secretKeptHint')}</span>}
            </span>
            <input
              className="settings-field"
              type={field.secret ? 'password' : 'text'}
              autoComplete="off"
              placeholder={field.placeholder ?? ''}
              value={form.values[field.key] ?? ''}
              onChange={(e) => onChange({ ...form, values: { ...form.values, [field.key]: e.target.value } })}
              data-testid={`provider-field-${field.key}`}
            />
          </label>
        ))}
        <label className="settings-row">
          <span className="settings-row__label">{t('llmProviders.enabled')}</span>
          <span className="settings-row__value">
            <input
              type="checkbox"
              checked={form.enabled}
              onChange={(e) => onChange({ ...form, enabled: e.target.checked })}
              data-testid="provider-field-enabled"
            />
          </span>
        </label>
        <div className="provider-form__actions">
          <button type="button" className="btn btn--secondary" onClick={onCancel}>
            {t('llmProviders.cancel')}
          </button>
          <button type="submit" className="btn btn--primary" disabled={saving} data-testid="provider-save">
            {t('llmProviders.save')}
          </button>
        </div>
      </div>
    </form>
  );
}

export default function LlmProvidersPage() {
  const { t, i18n } = useTranslation();
  const { catalog, authCatalog, accounts, defaultRoute, loading, refresh, setDefaultRoute } = useLlmProviders({ onFault: pushFault });
  const [models, setModels] = useState<Record<string, string[]>>({});
  const [chosenModel, setChosenModel] = useState<Record<string, string>>({});
  const [tests, setTests] = useState<Record<string, TestOutcome>>({});
  const [addProvider, setAddProvider] = useState('');
  // One sign-in action at a time: a check still running when the user signs
  // out would answer after the sign-out and show the account verified again.
  const [signInBusy, setSignInBusy] = useState(false);
  const [form, setForm] = useState<AccountForm | null>(null);
  const [saving, setSaving] = useState(false);

  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const entryOf = (providerId: string) => catalog.find((e) => e.id === providerId);
  const formEntry = form ? entryOf(form.providerId) : undefined;

  // A ready account's models are listed as the page opens, quietly: the
  // catalogue's suggestions and the stored default show until they arrive,
  // and a provider that cannot list them keeps those.
  const listModels = async (account: ProviderAccountRecord, onFault?: (fault: unknown) => void) => {
    try {
      const listed = await invokeCommand<unknown>('llm_provider_models', { accountId: account.id });
      const names = Array.isArray(listed) ? listed.filter((m): m is string => typeof m === 'string') : [];
      if (names.length > 0 || onFault) setModels((m) => ({ ...m, [account.id]: names }));
    } catch (fault) {
      onFault?.(fault);
    }
  };
  const asked = useRef(new Set<string>());
  useEffect(() => {
    for (const account of accounts) {
      if (asked.current.has(account.id) || !isProviderAccountReady(account)) continue;
      asked.current.add(account.id);
      void listModels(account);
    }
  }, [accounts]);

  const save = async () => {
    if (!form || !formEntry) return;
    const built = buildUpsertRequest(formEntry, form);
    if ('problem' in built) {
      pushToast(
        built.problem.kind === 'blankName'
          ? t('llmProviders.blankName')
          : t('llmProviders.missingField', { label: catalogueText(built.problem.label) }),
      );
      return;
    }
    setSaving(true);
    try {
      await invokeCommand('llm_provider_account_upsert', { request: built.request });
      setForm(null);
      await refresh();
    } catch (fault) {
      // A keyring that was unavailable may be unlocked by now: the toast saves again.
      pushFault(fault, { onAction: () => void save() });
    } finally {
      setSaving(false);
    }
  };

  const remove = async (account: ProviderAccountRecord) => {
    try {
      await invokeCommand('llm_provider_account_delete', { accountId: account.id });
      await refresh();
    } catch (fault) {
      pushFault(fault);
    }
  };

  const test = async (account: ProviderAccountRecord) => {
    const modelId = chosenModel[account.id] ?? modelsFor(account)[0];
    if (!modelId) {
      pushToast(t('llmProviders.chooseModel'));
      return;
    }
    try {
      const result = (await invokeCommand<Record<string, unknown>>('llm_provider_account_test', { accountId: account.id, modelId })) ?? {};
      setTests((all) => ({
        ...all,
        [account.id]: {
          ok: result.ok === true,
          errorCode: typeof result.errorCode === 'string' ? result.errorCode : null,
          latencyMs: typeof result.latencyMs === 'number' ? result.latencyMs : 0,
        },
      }));
      await refresh();
    } catch (fault) {
      pushFault(fault);
    }
  };

  const chooseDefault = async (key: string) => {
    const option = options.find((o) => routeKey(o.route) === key);
    if (!option) return;
    try {
      await setDefaultRoute(option.route);
    } catch (fault) {
      pushFault(fault);
    }
  };

  const signIn = async (command: string, args: Record<string, unknown>) => {
    setSignInBusy(true);
    try {
      await invokeCommand(command, args);
    } catch (fault) {
      pushFault(fault);
    }
    await refresh();
    setSignInBusy(false);
  };

  // The sign-in makes its own account once the helper offers the method.
  const startSignIn = (item: AuthCatalogEntry, name: string, authType: string) =>
    signIn('llm_provider_auth_start', { request: { providerId: item.providerId, displayName: name, authType } });

  // A provider error code as its sentence; the code stays in the tooltip.
  const errorText = (code: string) =>
    t(PROVIDER_ERRORS.includes(code) ? `llmProviders.errorCodes.${code}` : 'llmProviders.errorCodes.provider_error');
  const modelsFor = (account: ProviderAccountRecord) => accountModels(account, catalog, models, defaultRoute);

  const options = routeOptions(accounts, catalog, models, defaultRoute);
  if (defaultRoute && !options.some((o) => routeKey(o.route) === routeKey(defaultRoute)))
    options.push({ route: defaultRoute, accountName: accounts.find((a) => a.id === defaultRoute.accountId)?.displayName ?? null });
  const ownAccounts = accounts.filter((a) => a.nonSecretConfig.piOfficial !== 'true');
  const signInAccounts = accounts.filter((a) => a.nonSecretConfig.piOfficial === 'true');
  // Shown by name, in the page's language, in the catalogue's order.
  const signInEntries = (authCatalog ?? []).map((item) => {
    const key = `llmProviders.signInProviders.${item.providerId}`;
    return { item, name: signInProviderName(item, i18n.exists(key) ? t(key) : null) };
  });

  return (
    <WindowShell active="settings" secondary={<SettingsSecondary activeItem="providers" />}>
      <PageHeader title={t('llmProviders.title')} subtitle={t('llmProviders.subtitle')} />
      <div className="page-body settings-body" aria-busy={loading || undefined}>
        <section className="settings-card" id="default-route" data-testid="default-route">
          <header className="settings-card__head">
            <h2 className="settings-card__title">{t('llmProviders.defaultRoute')}</h2>
          </header>
          <div className="settings-row">
            <span className="settings-row__label">
              <span>{t('llmProviders.defaultRouteLabel')}</span>
              <span className="settings-row__hint">{t('llmProviders.defaultRouteHint')}</span>
            </span>
            <select
              className="settings-field"
              value={defaultRoute ? routeKey(defaultRoute) : ''}
              onChange={(e) => void chooseDefault(e.target.value)}
              data-testid="default-route-select"
            >
              {!defaultRoute && <option value="">{t('llmProviders.noDefaultRoute')}</option>}
              {options.map(({ route, accountName }) => (
                <option key={routeKey(route)} value={routeKey(route)} {...outsideMark(route.accessMode !== 'managed')}>
                  {route.accessMode === 'managed'
                    ? t(signedIn ? 'llmProviders.managedModel' : 'llmProviders.managedModelSignIn', { model: route.modelId })
                    : `${accountName ?? route.providerId} · ${route.modelId}`}
                </option>
              ))}
            </select>
          </div>
        </section>

        <section className="settings-card" data-testid="provider-accounts">
          <header className="settings-card__head">
            <h2 className="settings-card__title">{t('llmProviders.accounts')}</h2>
            <div className="settings-card__actions">
              <select className="settings-field" value={addProvider} onChange={(e) => setAddProvider(e.target.value)} data-testid="provider-add-select">
                <option value="">{t('llmProviders.chooseProvider')}</option>
                {catalog.map((e) => (
                  <option key={e.id} value={e.id}>
                    {providerName(e)}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="btn btn--primary btn--sm"
                disabled={!entryOf(addProvider)}
                onClick={() => {
                  const entry = entryOf(addProvider);
                  if (entry) setForm(emptyForm(entry));
                }}
                data-testid="provider-add"
              >
                {t('llmProviders.add')}
              </button>
            </div>
          </header>
          {ownAccounts.length === 0 && <p className="settings-row settings-row__hint">{t('llmProviders.noAccounts')}</p>}
          {ownAccounts.map((account) => {
            const outcome = tests[account.id];
            const accountModels = modelsFor(account);
            return (
              <div key={account.id} className="provider-account" data-testid={`provider-account-${account.id}`}>
                <div className="provider-account__main">
                  <strong className="provider-account__name" data-outside-text>
                    {account.displayName}
                  </strong>
                  <span className="provider-account__meta">{providerName(entryOf(account.providerId) ?? account.providerId)}</span>
                  <span className={account.enabled ? 'chip chip--success' : 'chip'}>
                    {account.enabled ? t('llmProviders.enabled') : t('llmProviders.disabled')}
                  </span>
                  <span
                    className={`chip ${account.verificationStatus === 'verified' ? 'chip--success' : account.verificationStatus === 'failed' ? 'chip--danger' : 'chip--info'}`}
                    data-testid="provider-account-status"
                  >
                    {t(`llmProviders.status.${account.verificationStatus}`)}
                  </span>
                  {account.lastTestErrorCode && (
                    <span className="provider-account__code" title={account.lastTestErrorCode} data-code={account.lastTestErrorCode}>
                      {errorText(account.lastTestErrorCode)}
                    </span>
                  )}
                  <span className="provider-account__meta">{account.hasSecret ? t('llmProviders.secretStored') : t('llmProviders.noSecret')}</span>
                </div>
                <div className="provider-account__actions">
                  <select
                    className="settings-field provider-account__model"
                    value={chosenModel[account.id] ?? accountModels[0] ?? ''}
                    onChange={(e) => setChosenModel((m) => ({ ...m, [account.id]: e.target.value }))}
                    aria-label={t('llmProviders.testModel')}
                    data-testid="provider-test-model"
                  >
                    {accountModels.length === 0 && <option value="">{t('llmProviders.noModels')}</option>}
                    {accountModels.map((m) => (
                      <option key={m} value={m} data-outside-text>
                        {m}
                      </option>
                    ))}
                  </select>
                  <button type="button" className="btn btn--secondary btn--sm" onClick={() => void listModels(account, pushFault)} data-testid="provider-list-models">
                    {t('llmProviders.listModels')}
                  </button>
                  <button type="button" className="btn btn--secondary btn--sm" onClick={() => void test(account)} data-testid="provider-test">
                    {t('llmProviders.test')}
                  </button>
                  <button
                    type="button"
                    className="btn btn--ghost btn--sm"
                    onClick={() => {
                      const entry = entryOf(account.providerId);
                      if (entry) setForm(formForAccount(entry, account));
                    }}
                    data-testid="provider-edit"
                  >
                    {t('llmProviders.edit')}
                  </button>
                  <button type="button" className="btn btn--danger btn--sm" onClick={() => void remove(account)} data-testid="provider-delete">
                    {t('llmProviders.delete')}
                  </button>
                </div>
                {outcome && (
                  <p className={outcome.ok ? 'settings-ok' : 'settings-warn'} data-testid="provider-test-result">
                    {outcome.ok
                      ? t('llmProviders.testPassed', { ms: outcome.latencyMs })
                      : t('llmProviders.testFailed', { reason: errorText(outcome.errorCode ?? 'provider_error') })}
                  </p>
                )}
              </div>
            );
          })}
        </section>

        {form && formEntry && (
          <AccountEditor entry={formEntry} form={form} onChange={setForm} onSave={() => void save()} onCancel={() => setForm(null)} saving={saving} />
        )}

        {authCatalog && (
          <section className="settings-card" data-testid="provider-sign-in">
            <header className="settings-card__head">
              <h2 className="settings-card__title">{t('llmProviders.signIn')}</h2>
            </header>
            <SignInPrompts />
            {signInEntries.map(({ item, name }) => {
              const account = signInAccounts.find((a) => a.providerId === item.providerId);
              return (
                <div key={item.providerId} className="provider-account" data-testid={`sign-in-${item.providerId}`}>
                  <div className="provider-account__main">
                    <strong className="provider-account__name" data-outside-text>
                      {name}
                    </strong>
                    {account && (
                      <span className="chip chip--info" data-testid="sign-in-status">
                        {t(`llmProviders.status.${account.verificationStatus}`)}
                      </span>
                    )}
                  </div>
                  <div className="provider-account__actions">
                    {!account &&
                      item.methods.map((method) => (
                        <button
                          key={method.authType}
                          type="button"
                          className="btn btn--secondary btn--sm"
                          onClick={() => void startSignIn(item, name, method.authType)}
                          data-testid={`sign-in-start-${method.authType}`}
                        >
                          {method.authType === 'api_key' ? (
                            t('llmProviders.signInApiKey')
                          ) : (
                            <span>
                              <Trans i18nKey="llmProviders.signInWith" values={{ name }} components={[<span key="name" data-outside-text />]} />
                            </span>
                          )}
                        </button>
                      ))}
                    {account && (
                      <>
                        <button type="button" className="btn btn--secondary btn--sm" disabled={signInBusy} onClick={() => void signIn('llm_provider_auth_check', { accountId: account.id })} data-testid="sign-in-check">
                          {t('llmProviders.signInCheck')}
                        </button>
                        <button type="button" className="btn btn--ghost btn--sm" disabled={signInBusy} onClick={() => void signIn('llm_provider_auth_logout', { accountId: account.id })} data-testid="sign-in-logout">
                          {t('llmProviders.signOut')}
                        </button>
                      </>
                    )}
                  </div>
                </div>
              );
            })}
          </section>
        )}
      </div>
    </WindowShell>
  );
}
