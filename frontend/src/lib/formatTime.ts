// The one formatter of every time the page shows: RFC 3339 text, epoch
// milliseconds or a Date, in the active interface language. Text that is no
// time is returned as it came, so a malformed value is never hidden.
import { i18n } from '../i18n';

export type TimeStyle = 'dateTime' | 'date' | 'time';

const styles: Record<TimeStyle, Intl.DateTimeFormatOptions> = {
  dateTime: { dateStyle: 'medium', timeStyle: 'short' },
  date: { dateStyle: 'medium' },
  time: { timeStyle: 'short' },
};

// SQLite's datetime('now') text: UTC without a zone, which Date would read as local time.
const SQLITE_UTC = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(\.\d+)?)$/;

export function formatTime(value: string | number | Date, style: TimeStyle = 'dateTime', locale: string = i18n.language): string {
  const sqlite = typeof value === 'string' ? SQLITE_UTC.exec(value) : null;
  const date = value instanceof Date ? value : new Date(sqlite ? `${sqlite[1]}T${sqlite[2]}Z` : value);
  if (Number.isNaN(date.getTime())) return typeof value === 'string' ? value : '';
  return new Intl.DateTimeFormat(locale, styles[style]).format(date);
}
