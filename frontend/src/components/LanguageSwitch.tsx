// The small "中" / "EN" button that flips the interface language.
import { useTranslation } from 'react-i18next';
import { useLocale } from '../hooks/useLocale';
import { Button } from './ui/button';

export function LanguageSwitch() {
  const { t } = useTranslation();
  const { locale, setLocale } = useLocale();
  const chinese = locale.startsWith('zh');
  return (
    <Button
      variant="ghost"
      size="sm"
      className="lang-switch"
      data-testid="lang-switch"
      title={chinese ? t('shell.langSwitchEnHint') : t('shell.langSwitchZhHint')}
      onClick={() => void setLocale(chinese ? 'en-US' : 'zh-CN')}
    >
      {chinese ? '中' : 'EN'}
    </Button>
  );
}
