// The social platforms page: one platform at a time and one card for its
// connection phase: install the connector, scan the QR code, confirm the
// user's own identity with "/whoami", and the connected state. Pending phases
// are polled every 700 ms, the connected and identity cards every 2.5 s
// (the identity card with a full reload); at most one action runs at a time.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../../components/Icon';
import { WindowShell } from '../../components/WindowShell';
import { Tabs } from '../../components/ui/tabs';
import { PENDING_PHASES, useImRuntime, type ImConnectionPhase, type ImPlatform } from '../../hooks/useImRuntime';
import { formatError } from '../../lib/faultPresentation';

const PLATFORMS: readonly ImPlatform[] = ['wechat', 'lark'];
type BusyKey = 'install' | 'resume' | 'connect' | 'reconnect' | 'disconnect' | 'save-allow-from' | 'begin-authorization';

const isPending = (phase: ImConnectionPhase) => PENDING_PHASES.includes(phase);

function pollDelay(phase: ImConnectionPhase): number | null {
  if (isPending(phase)) return 700;
  if (phase === 'connected' || phase === 'needs_authorization') return 2500;
  return null;
}

export default function ImRuntimeCenter() {
  const { t } = useTranslation();
  const im = useImRuntime();
  const [platform, setPlatform] = useState<ImPlatform>('wechat');
  const [busy, setBusy] = useState<BusyKey | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [allowFrom, setAllowFrom] = useState('');

  const connection = im.connections[platform];
  const phase: ImConnectionPhase = connection?.phase ?? 'disconnected';
  const qrImage = connection?.qrImageDataUrl ?? null;
  const installed = im.status?.installStatus === 'installed';
  // A build that does not ship the connector: nothing to install; the card
  // says why instead of offering an installation that cannot succeed.
  const notShipped = !installed && im.status?.lastErrorCode === 'im_runtime_resource_missing';
  const account = im.accounts.find((a) => a.platform === platform && a.provider === 'cc-connect');
  const resumePossible = phase === 'failed' && account?.configured === true && account.status === 'connected';
  const windowOpen =
    phase === 'needs_authorization' &&
    im.status?.processStatus === 'running' &&
    im.status.activeProcesses.some((p) => p.platform === platform);
  const visibleError = actionError ?? connection?.errorCode ?? (im.error ? formatError(im.error) : null);
  const label = t(`imRuntime.channels.${platform}.label`);

  // Stable references for the effects below.
  const ops = useRef(im);
  ops.current = im;

  useEffect(() => {
    if (im.loading) return;
    ops.current.connectionStatus(platform).catch(() => {});
  }, [platform, im.loading]);

  useEffect(() => {
    const delay = pollDelay(phase);
    if (delay === null) return;
    const startPhase = phase;
    const timer = window.setInterval(() => {
      ops.current
        .connectionStatus(platform)
        .then((next) => {
          if ((isPending(startPhase) && next.phase === 'connected') || startPhase === 'needs_authorization')
            void ops.current.reload();
        })
        .catch(() => {});
    }, delay);
    return () => window.clearInterval(timer);
  }, [phase, platform]);

  const run = async (key: BusyKey, action: () => Promise<unknown>) => {
    setBusy(key);
    setActionError(null);
    try {
      await action();
    } catch (failure) {
      setActionError(formatError(failure));
    } finally {
      setBusy(null);
    }
  };

  const primary = !installed
    ? { key: 'install' as const, label: t('imRuntime.ccConnect.install'), running: t('imRuntime.ccConnect.installing'), action: () => im.install() }
    : resumePossible
      ? {
          key: 'resume' as const,
          label: t('imRuntime.ccConnect.startService'),
          running: t('imRuntime.ccConnect.startingService'),
          action: async () => {
            await im.resumeConnectedAccounts();
            await im.connectionStatus(platform);
          },
        }
      : {
          key: 'connect' as const,
          label: t('imRuntime.ccConnect.connect', { platform: label }),
          running: t('imRuntime.ccConnect.preparing'),
          action: () => im.connect(platform),
        };
  const runPrimary = () => void run(primary.key, primary.action);

  const localNote = (
    <p className="cc-connect-card__boundary" data-testid="cc-connect-local">
      <Icon name="shield" size={14} />
      <span>
        <strong>{t('imRuntime.ccConnect.localTitle')}</strong> {t('imRuntime.ccConnect.localBody')}
      </span>
    </p>
  );

  const errorBox = (withRetry: boolean) =>
    visibleError && (
      <div className="cc-connect-card__error" role="alert" data-testid="cc-connect-error">
        <strong>{t('imRuntime.ccConnect.errorTitle')}</strong>
        <details>
          <summary>{t('imRuntime.ccConnect.errorDetails')}</summary>
          <code data-testid="cc-connect-error-code">{visibleError}</code>
        </details>
        {withRetry && (
          <button type="button" className="btn btn--secondary" disabled={busy !== null || im.loading} onClick={runPrimary}>
            {t('imRuntime.ccConnect.retry')}
          </button>
        )}
      </div>
    );

  const mark = (
    <div className="cc-connect-card__mark">
      <Icon name={platform} size={40} />
    </div>
  );

  let card: ReactNode;
  if (phase === 'connected') {
    card = (
      <section className="cc-connect-card cc-connect-card--connected" aria-live="polite" data-testid="cc-connect-card-connected">
        <div className="cc-connect-card__connected-summary">
          <div className="cc-connect-card__mark cc-connect-card__mark--success">
            <Icon name="check" size={28} />
          </div>
          <div className="cc-connect-card__connected-copy">
            <h1 className="cc-connect-card__title">{t('imRuntime.ccConnect.connectedTitle', { platform: label })}</h1>
            <p className="cc-connect-card__body">{t('imRuntime.ccConnect.connectedBody')}</p>
          </div>
        </div>
        <div className="cc-connect-card__test">
          <Icon name="chat" size={18} />
          <div>
            <strong>{t('imRuntime.ccConnect.testTitle')}</strong>
            <p>{t('imRuntime.ccConnect.testBody', { platform: label })}</p>
          </div>
        </div>
        {errorBox(false)}
        <div className="cc-connect-card__connected-footer">
          {localNote}
          <div className="cc-connect-card__actions">
            <button
              type="button"
              className="btn btn--secondary"
              disabled={busy !== null}
              onClick={() =>
                void run('reconnect', async () => {
                  await im.disconnect(platform);
                  await im.connect(platform);
                })
              }
            >
              {busy === 'reconnect' ? t('imRuntime.ccConnect.preparing') : t('imRuntime.ccConnect.reconnect')}
            </button>
            <button
              type="button"
              className="btn btn--secondary"
              disabled={busy !== null}
              data-testid="cc-connect-disconnect"
              onClick={() => void run('disconnect', () => im.disconnect(platform))}
            >
              {t('imRuntime.ccConnect.disconnect')}
            </button>
          </div>
        </div>
      </section>
    );
  } else if (isPending(phase)) {
    card = (
      <section className="cc-connect-card" aria-live="polite" data-testid="cc-connect-card-scan">
        {mark}
        <h1 className="cc-connect-card__title">{t('imRuntime.ccConnect.scanTitle', { platform: label })}</h1>
        <p className="cc-connect-card__body">{t('imRuntime.ccConnect.scanBody')}</p>
        {qrImage ? (
          <div className="cc-connect-card__qr">
            <img src={qrImage} alt={t('imRuntime.ccConnect.qrAlt', { platform: label })} data-testid="cc-connect-qr" />
          </div>
        ) : (
          <div className="cc-connect-card__qr cc-connect-card__qr-loading">
            <Icon name="refresh" size={22} />
            <span>{t('imRuntime.ccConnect.qrLoading')}</span>
          </div>
        )}
        <p className="cc-connect-card__waiting">
          <span className="cc-connect-card__waiting-dot" />
          {t('imRuntime.ccConnect.waiting')}
        </p>
        {errorBox(false)}
        {localNote}
      </section>
    );
  } else if (phase === 'needs_authorization') {
    card = (
      <section className="cc-connect-card" aria-live="polite" data-testid="cc-connect-card-identity">
        {mark}
        <h1 className="cc-connect-card__title">{t('imRuntime.ccConnect.authorizationTitle')}</h1>
        <p className="cc-connect-card__body">{t('imRuntime.ccConnect.authorizationBody', { platform: label })}</p>
        <form
          className="cc-connect-card__authorization"
          onSubmit={(e) => {
            e.preventDefault();
            void run('save-allow-from', async () => {
              await im.setAllowFrom(platform, allowFrom);
              setAllowFrom('');
            });
          }}
        >
          <ol className="cc-connect-card__steps">
            <li>
              {t('imRuntime.ccConnect.authorizationStepOne')} <code>/whoami</code>
            </li>
            <li>{t('imRuntime.ccConnect.authorizationStepTwo')}</li>
          </ol>
          <label className="cc-connect-card__field">
            <span>{t('imRuntime.ccConnect.userIdLabel')}</span>
            <input
              value={allowFrom}
              placeholder={t('imRuntime.ccConnect.userIdPlaceholder')}
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setAllowFrom(e.target.value)}
              data-testid="cc-connect-user-id"
            />
          </label>
          <button
            type="submit"
            className="btn btn--primary"
            disabled={busy !== null || allowFrom.trim() === ''}
            data-testid="cc-connect-confirm"
          >
            {busy === 'save-allow-from' ? t('imRuntime.ccConnect.authorizingIdentity') : t('imRuntime.ccConnect.authorizeIdentity')}
          </button>
        </form>
        <div className="cc-connect-card__authorization-window">
          <button
            type="button"
            className="btn btn--secondary"
            disabled={busy !== null || windowOpen}
            data-testid="cc-connect-window"
            onClick={() => void run('begin-authorization', () => im.beginAuthorization(platform))}
          >
            {windowOpen ? t('imRuntime.ccConnect.authorizationWindowActive') : t('imRuntime.ccConnect.authorizationWindowStart')}
          </button>
          <p className="cc-connect-card__authorization-note">{t('imRuntime.ccConnect.authorizationNote')}</p>
        </div>
        {errorBox(false)}
        {localNote}
      </section>
    );
  } else {
    card = (
      <section className="cc-connect-card" aria-live="polite" data-testid="cc-connect-card-connect">
        {mark}
        <h1 className="cc-connect-card__title">{t('imRuntime.ccConnect.title', { platform: label })}</h1>
        <p className="cc-connect-card__body">{t('imRuntime.ccConnect.body', { platform: label })}</p>
        {notShipped ? (
          <div className="cc-connect-card__unavailable" role="status" data-testid="cc-connect-not-shipped">
            <strong>{t('imRuntime.ccConnect.notShippedTitle')}</strong>
            <p>{t('imRuntime.ccConnect.notShippedBody', { platform: label })}</p>
          </div>
        ) : (
          <>
            <button
              type="button"
              className="btn btn--primary cc-connect-card__primary"
              disabled={busy !== null || im.loading}
              data-testid="cc-connect-primary"
              data-action={primary.key}
              onClick={runPrimary}
            >
              <Icon name={installed ? 'chat' : 'download'} size={16} />
              {busy === primary.key ? primary.running : primary.label}
            </button>
            {errorBox(true)}
          </>
        )}
        {localNote}
      </section>
    );
  }

  return (
    <WindowShell active="social">
      <div className="cc-connect-page" data-testid="social-platforms-page">
        <nav className="cc-connect-page__crumbs" aria-label={t('imRuntime.ccConnect.breadcrumb')}>
          {t('app.name')} / {t('settings.socialPlatforms')}
        </nav>
        <Tabs<ImPlatform>
          keys={PLATFORMS}
          selected={platform}
          onSelect={setPlatform}
          label={(p) => (
            <>
              <Icon name={p} size={16} />
              {t(`imRuntime.channels.${p}.label`)}
            </>
          )}
          className="cc-connect-page__platforms"
          itemClass="cc-connect-page__platform"
          activeClass="cc-connect-page__platform--active"
          testId={(p) => `cc-connect-platform-${p}`}
          ariaLabel={t('imRuntime.ccConnect.choose')}
        />
        {card}
      </div>
    </WindowShell>
  );
}
