// Text rules of the chat history dialog and the message minimap: an entry's
// label and search match, and a message's preview split into title and
// detail, plus the minimap's geometry.

import type { SessionSummary } from '../stores/chatStore';

export const HISTORY_PREVIEW_CHARS = 40;
export const MINIMAP_PITCH_PX = 8;
export const MINIMAP_MAX_PX = 320;
export const MINIMAP_TITLE_CHARS = 56;
export const MINIMAP_DETAIL_CHARS = 132;

const fold = (text: string) => text.normalize('NFKC').toLowerCase();

// Its title; else its preview, cut to 40 characters; else "(empty chat <id>)".
export function historyLabel(entry: Pick<SessionSummary, 'id' | 'title' | 'preview'>, emptyLabel: (id: string) => string): string {
  const title = entry.title?.trim();
  if (title) return title;
  const preview = entry.preview?.replace(/\s+/g, ' ').trim();
  if (preview) {
    const chars = [...preview];
    return chars.length > HISTORY_PREVIEW_CHARS ? `${chars.slice(0, HISTORY_PREVIEW_CHARS).join('')}…` : preview;
  }
  return emptyLabel(entry.id.slice(0, 6));
}

export function historyMatches(entry: Pick<SessionSummary, 'id' | 'title' | 'preview'>, query: string): boolean {
  const q = fold(query.trim());
  if (!q) return true;
  const text = [entry.title, entry.preview, entry.id].filter((v): v is string => !!v && v.trim() !== '').join(' ');
  return fold(text).includes(q);
}

// Markup out: tags and runs of # * _ > ~ - ` become spaces, white space collapses.
export function minimapPreview(text: string): { title: string; detail: string } {
  const plain = text
    .replace(/<[^>]*>/g, ' ')
    .replace(/[#*_>~`-]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  const chars = [...plain];
  const head = chars.slice(0, MINIMAP_TITLE_CHARS);
  const end = head.findIndex((c) => '。！？.!?'.includes(c));
  const cut = end >= 0 ? end + 1 : head.length;
  return {
    title: chars.slice(0, cut).join('').trim(),
    detail: [...chars.slice(cut).join('').trim()].slice(0, MINIMAP_DETAIL_CHARS).join(''),
  };
}

// Height of the marker rail, within the list area less 24 px.
export function minimapHeight(markers: number, areaHeight: number): number {
  const want = Math.min(MINIMAP_MAX_PX, Math.max(2, (markers - 1) * MINIMAP_PITCH_PX));
  return Math.max(0, Math.min(want, areaHeight - 24));
}

// The marker nearest to the anchor (first of equals).
export function nearestMarker(ratios: readonly number[], anchor: number): number {
  let best = -1;
  let distance = Infinity;
  ratios.forEach((r, i) => {
    const d = Math.abs(r - anchor);
    if (d < distance) {
      best = i;
      distance = d;
    }
  });
  return best;
}
