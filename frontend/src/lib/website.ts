// Links to the product website: its base address is a build setting; English
// pages live under "/en-US".
export const WEBSITE_BASE_URL: string = import.meta.env.VITE_ORVANE_WEBSITE_URL || 'https://orvane.app';

export function websiteUrl(path: string, language: string, base: string = WEBSITE_BASE_URL): string {
  return `${base.replace(/\/+$/, '')}${language.startsWith('en') ? '/en-US' : ''}${path}`;
}
