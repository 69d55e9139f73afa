// The one formatter of every time the page shows: RFC 3339 text, epoch
// milliseconds or a Date, in the active interface language, as a date and
// time or as the time since then. Text that is no time is returned as it
// came, so a malformed value is never hidden; a time since an unreadable
// value is nothing.
import { i18n } from '../i18n';

export type TimeStyle = 'dateTime' | 'date' | 'time';

const styles: Record<TimeStyle, Intl.DateTimeFormatOptions> = {
  dateTime: { dateStyle: 'medium', timeStyle: 'short' },
  date: { dateStyle: 'medium' },
  time: { timeStyle: 'short' },
};

// SQLite's datetime('now') text: UTC without a zone, which Date would read as local time.
const SQLITE_UTC = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(\.\d+)?)$/;

function toDate(value: string | number | Date): Date {
  const sqlite = typeof value === 'string' ? SQLITE_UTC.exec(value) : null;
  return value instanceof Date ? value : new Date(sqlite ? `${sqlite[1]}T${sqlite[2]}Z` : value);
}

// Making a formatter costs far more than using one; a streamed reply redraws
// its time at every frame.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(locale: string, style: TimeStyle): Intl.DateTimeFormat {
  const key = `${locale}|${style}`;
  let made = formatters.get(key);
  if (!made) formatters.set(key, (made = new Intl.DateTimeFormat(locale, styles[style])));
  return made;
}

export function formatTime(value: string | number | Date, style: TimeStyle = 'dateTime', locale: string = i18n.language): string {
  const date = toDate(value);
  if (Number.isNaN(date.getTime())) return typeof value === 'string' ? value : '';
  return formatter(locale, style).format(date);
}

const MINUTE = 60_000;
// Each unit with its short word in Chinese ("3 分") and its letter otherwise ("3m").
const UNITS = [
  { ms: MINUTE, below: 60 * MINUTE, zh: ' 分', other: 'm' },
  { ms: 60 * MINUTE, below: 24 * 60 * MINUTE, zh: ' 小时', other: 'h' },
  { ms: 24 * 60 * MINUTE, below: 7 * 24 * 60 * MINUTE, zh: ' 天', other: 'd' },
  { ms: 7 * 24 * 60 * MINUTE, below: Infinity, zh: ' 周', other: 'w' },
];

// The time since `value` in whole minutes (at least one) under an hour, hours
// under a day, days under a week, else weeks, in the short form a list row
// has room for. A time in the future counts as now.
export function formatTimeSince(value: string | number | Date, now: number, locale: string = i18n.language): string {
  const at = toDate(value).getTime();
  if (Number.isNaN(at)) return '';
  const since = Math.max(0, now - at);
  const unit = UNITS.find((u) => since < u.below)!;
  const count = Math.max(1, Math.floor(since / unit.ms));
  return `${count}${locale.startsWith('zh') ? unit.zh : unit.other}`;
}
