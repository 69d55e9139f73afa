import { describe, expect, it } from 'vitest';
import { activeKeyForPath, clampWidth } from '../components/WindowShell';
import { cn } from './cn';
import { detectPlatform } from './platform';
import { menuAnchor, normalizeSelectionText, readExplanation } from './selectionText';
import { websiteUrl } from './website';

describe('platform', () => {
  const cases: Array<[Parameters<typeof detectPlatform>[0], string]> = [
    [{ userAgentData: { platform: 'Windows' }, platform: 'Linux x86_64' }, 'windows'],
    [{ platform: 'MacIntel' }, 'macos'],
    [{ platform: 'Linux x86_64' }, 'linux'],
    [{ platform: '', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, 'linux'],
    [{ userAgentData: { platform: 'darwin-win' } }, 'windows'],
    [{ platform: 'FreeBSD' }, 'unknown'],
  ];
  for (const [nav, platform] of cases) it(`${JSON.stringify(nav)} → ${platform}`, () => expect(detectPlatform(nav)).toBe(platform));
});

describe('window shell', () => {
  const keys: Array<[string, string]> = [
    ['/chat', 'chat'],
    ['/plugins/x', 'plugins'],
    ['/settings/general', 'settings'],
    ['/report-bug', 'settings'],
    ['/workflows/builder', 'workflows'],
    ['/tool-plugins', 'toolPlugins'],
  ];
  for (const [path, key] of keys) it(`${path} highlights ${key}`, () => expect(activeKeyForPath(path)).toBe(key));
  it('keeps pane widths within bounds', () => {
    expect([clampWidth(100, 220, 420), clampWidth(300, 220, 420), clampWidth(900, 220, 420)]).toEqual([220, 300, 420]);
  });
  it('lets a later conflicting utility class win', () => expect(cn('px-2 btn', false, 'px-4')).toBe('btn px-4'));
  it('prefixes English website links', () => {
    expect(websiteUrl('/faq', 'en-US', 'https://site.test/')).toBe('https://site.test/en-US/faq');
    expect(websiteUrl('/faq', 'zh-CN', 'https://site.test')).toBe('https://site.test/faq');
  });
});

describe('selection menu', () => {
  it('collapses white space and cuts at 500 characters', () => {
    expect(normalizeSelectionText('  a \n\t b  ')).toBe('a b');
    expect(normalizeSelectionText('x'.repeat(800))).toHaveLength(500);
  });
  it('keeps the card 16 px inside the window and below its top', () => {
    expect(menuAnchor({ left: 0, top: 5, width: 10 }, 1000)).toEqual({ left: 16, top: 16 });
    expect(menuAnchor({ left: 400, top: 300, width: 100 }, 1000)).toEqual({ left: 450, top: 290 });
    expect(menuAnchor({ left: 990, top: 300, width: 20 }, 1000).left).toBe(984);
  });
  it('reads list answers joined and missing parts as empty', () => {
    expect(readExplanation({ payload: { origin: [' a ', '', 'b'], principle: ' p ', example: 3 } })).toEqual({
      origin: 'a b',
      principle: 'p',
      example: '',
    });
    expect(readExplanation(null)).toEqual({ origin: '', principle: '', example: '' });
  });
});
