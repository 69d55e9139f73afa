import { describe, expect, it } from 'vitest';
import { formatTime, formatTimeSince } from './formatTime';

// Away from UTC, a zone-less time read as local would be eight hours off.
process.env.TZ = 'Asia/Shanghai';

describe('the one time formatter', () => {
  // The same instant in the forms the back end writes: RFC 3339 with nanoseconds and SQLite's UTC text.
  it.each([
    ['RFC 3339 with nanoseconds', '2026-12-28T08:05:13.298298619+00:00'],
    ['SQLite UTC text', '2026-12-28 08:05:13'],
  ])('reads %s as UTC and writes it in the locale', (_, value) => {
    expect(formatTime(value, 'dateTime', 'en-US')).toBe(formatTime(new Date(Date.UTC(2026, 11, 28, 8, 5, 13)), 'dateTime', 'en-US'));
    expect(formatTime(value, 'dateTime', 'zh-CN')).not.toMatch(/T|\+00:00|298298619/);
  });

  it('keeps each language and style apart', () => {
    const at = new Date(Date.UTC(2026, 11, 28, 8, 5, 13));
    const shown = [formatTime(at, 'dateTime', 'en-US'), formatTime(at, 'dateTime', 'zh-CN'), formatTime(at, 'date', 'en-US'), formatTime(at, 'time', 'zh-CN')];
    expect(new Set(shown).size).toBe(4);
    expect(formatTime(at, 'dateTime', 'en-US')).toBe(shown[0]);
  });

  it('returns text that is no time as it came', () => {
    expect(formatTime('soon', 'dateTime', 'en-US')).toBe('soon');
  });
});

describe('the time since', () => {
  const MIN = 60_000;
  const NOW = Date.parse('2026-03-01T12:00:00Z');
  // At each edge the unit changes; nothing shows less than a minute, and the future is now.
  it.each([
    [0, '1 分', '1m'],
    [59_000, '1 分', '1m'],
    [59 * MIN, '59 分', '59m'],
    [60 * MIN, '1 小时', '1h'],
    [23 * 60 * MIN + 59 * MIN, '23 小时', '23h'],
    [24 * 60 * MIN, '1 天', '1d'],
    [6 * 24 * 60 * MIN, '6 天', '6d'],
    [8 * 24 * 60 * MIN, '1 周', '1w'],
    [-5 * MIN, '1 分', '1m'],
  ])('%i ms ago reads %s / %s', (ago, zh, en) => {
    const at = new Date(NOW - ago).toISOString();
    expect(formatTimeSince(at, NOW, 'zh-CN')).toBe(zh);
    expect(formatTimeSince(at, NOW, 'en-US')).toBe(en);
  });

  it('reads SQLite UTC text as UTC and gives nothing for an unreadable time', () => {
    expect(formatTimeSince('2026-03-01 10:00:00', NOW, 'en-US')).toBe('2h');
    expect(formatTimeSince('yesterday', NOW, 'zh-CN')).toBe('');
  });
});
