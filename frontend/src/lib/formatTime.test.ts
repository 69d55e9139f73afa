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

  it('returns text that is no time as it came', () => {
    expect(formatTime('soon', 'dateTime', 'en-US')).toBe('soon');
  });
});

describe('the time since', () => {
  const MIN = 60_000;
  const NOW = Date.parse('2026-03-01T12:00:00Z');
  // At each edge the unit changes; nothing shows less than a minute, and the future is now.
  it.each([
    [0, '1分钟前', '1m ago'],
    [59_000, '1分钟前', '1m ago'],
    [59 * MIN, '59分钟前', '59m ago'],
    [60 * MIN, '1小时前', '1h ago'],
    [23 * 60 * MIN + 59 * MIN, '23小时前', '23h ago'],
    [24 * 60 * MIN, '1天前', '1d ago'],
    [6 * 24 * 60 * MIN, '6天前', '6d ago'],
    [8 * 24 * 60 * MIN, '1周前', '1w ago'],
    [-5 * MIN, '1分钟前', '1m ago'],
  ])('%i ms ago reads %s / %s', (ago, zh, en) => {
    const at = new Date(NOW - ago).toISOString();
    expect(formatTimeSince(at, NOW, 'zh-CN')).toBe(zh);
    expect(formatTimeSince(at, NOW, 'en-US')).toBe(en);
  });

  it('reads SQLite UTC text as UTC and gives nothing for an unreadable time', () => {
    expect(formatTimeSince('2026-03-01 10:00:00', NOW, 'en-US')).toBe('2h ago');
    expect(formatTimeSince('yesterday', NOW, 'zh-CN')).toBe('');
  });
});
