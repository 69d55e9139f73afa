// How a plugin's own texts are shown. The built-in MCP catalogue ships its
// texts in Chinese with English beside them (`english`), chosen by the page's
// language; an imported server's description and provider are the app's own
// words, shown in the page's language; what comes from outside (a market's or
// the official registry's texts, the name a user gave) is shown as it came
// and marked so, for the locale checks to skip.

import { useTranslation } from 'react-i18next';
import { isRow, text, texts, type CatalogItem } from '../../lib/pluginCatalog';

export interface ShownTexts {
  name: string;
  description: string | null;
  provider: string | null;
  permissions: string[];
  // Which of them came from outside.
  outside: { name: boolean; description: boolean; provider: boolean };
}

// An imported server: the import stores "custom", which no catalogue entry has.
export const isImportedMcp = (item: CatalogItem) => item.sourceKind === 'mcp' && item.record.officialStatus === 'custom';

export function useShownTexts(item: CatalogItem): ShownTexts {
  const { t, i18n } = useTranslation();
  const permissions = texts(item.record.permissions);
  if (isImportedMcp(item)) {
    return {
      name: item.name,
      description: t('plugins.mcp.imported.description'),
      provider: t('plugins.mcp.imported.provider'),
      permissions,
      outside: { name: true, description: false, provider: false },
    };
  }
  const english = item.sourceKind === 'mcp' && isRow(item.record.english) ? item.record.english : null;
  if (!english) {
    return {
      name: item.name,
      description: item.description ?? null,
      provider: item.provider ?? null,
      permissions,
      outside: { name: true, description: true, provider: true },
    };
  }
  const en = i18n.language === 'en-US';
  return {
    name: (en && text(english.displayName)) || item.name,
    description: (en && text(english.description)) || (item.description ?? null),
    provider: (en && text(english.provider)) || (item.provider ?? null),
    permissions: en ? texts(english.permissions) : permissions,
    // Providers are third parties' own names.
    outside: { name: false, description: false, provider: true },
  };
}
