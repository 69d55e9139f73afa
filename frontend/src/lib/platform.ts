// The platform the page runs on, fixed once at boot on the root element as
// data-platform and the class "platform-<value>"; style sheets and the top
// bar read it from there.

export type Platform = 'macos' | 'windows' | 'linux' | 'unknown';

interface NavigatorLike {
  userAgentData?: { platform?: string };
  platform?: string;
  userAgent?: string;
}

export function detectPlatform(nav: NavigatorLike): Platform {
  const hint = [nav.userAgentData?.platform, nav.platform, nav.userAgent].find((v) => typeof v === 'string' && v) ?? '';
  const text = hint.toLowerCase();
  if (text.includes('win')) return 'windows';
  if (text.includes('mac')) return 'macos';
  if (text.includes('linux')) return 'linux';
  return 'unknown';
}

export function markPlatform(root: HTMLElement, platform: Platform): void {
  root.dataset.platform = platform;
  root.classList.add(`platform-${platform}`);
}

export function currentPlatform(): Platform {
  const value = document.documentElement.dataset.platform;
  return value === 'macos' || value === 'windows' || value === 'linux' ? value : 'unknown';
}
