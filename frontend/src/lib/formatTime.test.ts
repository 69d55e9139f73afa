import { describe, expect, it } from 'vitest';
import { formatTime } from './formatTime';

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
