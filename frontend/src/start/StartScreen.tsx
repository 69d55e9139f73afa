// The first screen: shows who is starting and where its data lives, and once
// painted asks the shell to show the window.

import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { afterFirstPaint } from './revealWindow';
import { useStartStore } from './startStore';
import './StartScreen.css';

export function StartScreen() {
  const { t } = useTranslation();
  const appInfo = useStartStore((s) => s.appInfo);
  const faultCode = useStartStore((s) => s.faultCode);

  useEffect(() => {
    const { loadAppInfo, revealWindow } = useStartStore.getState();
    void loadAppInfo();
    return afterFirstPaint(() => void revealWindow());
  }, []);

  return (
    <main className="start-screen" data-testid="start-screen">
      <h1 className="start-title">{t('start.title')}</h1>
      {faultCode ? (
        <p className="start-fault" data-testid="start-fault">{t('start.failed', { code: faultCode })}</p>
      ) : appInfo ? (
        <dl className="start-info">
          <dd data-testid="start-version">{t('start.version', { name: appInfo.name, version: appInfo.version })}</dd>
          <dd data-testid="start-data-dir">
            {appInfo.data_dir ? t('start.dataDir', { path: appInfo.data_dir }) : t('start.dataDirUnknown')}
          </dd>
        </dl>
      ) : (
        <p className="start-loading">{t('start.loading')}</p>
      )}
    </main>
  );
}
