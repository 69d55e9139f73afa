// A thin rail beside long conversations: one marker per drawn message, the
// one nearest the reading line active, a preview on hover or focus, and a
// smooth jump on click. It measures the list at most once per frame.

import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../../lib/cn';
import { minimapHeight, minimapPreview, nearestMarker } from '../../lib/historyMinimap';
import { useChatStore, type ChatMessage } from '../../stores/chatStore';
import { CHAT_MINIMAP_MIN_CONVERSATION_TURNS } from './ChatLive';

export interface ChatMessageMinimapProps {
  messages: ChatMessage[];
  turns: number;
  list: RefObject<HTMLDivElement | null>;
  bottomOffset: number;
  // Scrolls the list so that the message's top comes to `line` of its visible height.
  scrollToMessage: (id: string, line: number) => void;
}

interface Marker {
  id: string;
  ratio: number;
}

// A marker's title, once per message record: the rail redraws on every
// streaming delta, and a long conversation holds megabytes of text.
const titles = new WeakMap<ChatMessage, string>();
function titleOf(message: ChatMessage): string {
  let title = titles.get(message);
  if (title === undefined) titles.set(message, (title = minimapPreview(message.content || message.reasoningContent || '').title));
  return title;
}

const READING_LINE = 0.38;
const JUMP_LINE = 0.28;

export function ChatMessageMinimap({ messages, turns, list, bottomOffset, scrollToMessage }: ChatMessageMinimapProps) {
  const { t } = useTranslation();
  const [markers, setMarkers] = useState<Marker[]>([]);
  const [active, setActive] = useState(-1);
  const [hover, setHover] = useState(-1);
  const [area, setArea] = useState(0);
  const frame = useRef(0);
  const byId = useMemo(() => new Map(messages.map((m) => [m.id, m])), [messages]);

  const measure = useCallback(() => {
    frame.current = 0;
    const el = list.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top;
    const span = Math.max(1, el.scrollHeight - 1);
    const found: Marker[] = [];
    el.querySelectorAll<HTMLElement>('[data-chat-message-id]').forEach((node) => {
      const id = node.dataset.chatMessageId!;
      if (!byId.has(id)) return;
      const y = node.getBoundingClientRect().top - top + el.scrollTop;
      found.push({ id, ratio: Math.min(1, Math.max(0, y / span)) });
    });
    setMarkers(found);
    setArea(el.clientHeight);
    setActive(nearestMarker(found.map((m) => m.ratio), (el.scrollTop + READING_LINE * el.clientHeight) / span));
  }, [list, byId]);

  const schedule = useCallback(() => {
    if (!frame.current) frame.current = window.requestAnimationFrame(measure);
  }, [measure]);

  useEffect(() => {
    const el = list.current;
    schedule();
    if (!el) return;
    el.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    observer?.observe(el);
    if (el.firstElementChild) observer?.observe(el.firstElementChild);
    return () => {
      el.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      observer?.disconnect();
      if (frame.current) window.cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [list, schedule, messages]);

  if (turns < CHAT_MINIMAP_MIN_CONVERSATION_TURNS || markers.length === 0) return null;
  const height = minimapHeight(markers.length, area);
  const jump = (index: number) => {
    scrollToMessage(markers[index].id, JUMP_LINE);
    setActive(index);
  };
  const shown = hover >= 0 ? markers[hover] : null;
  // The hovered message as it is now (a reply may still be streaming).
  const shownMessage = shown ? (useChatStore.getState().messages.find((m) => m.id === shown.id) ?? byId.get(shown.id)) : undefined;
  const preview = shownMessage ? minimapPreview(shownMessage.content || shownMessage.reasoningContent || '') : null;

  return (
    <nav className="chat-minimap" aria-label={t('chat.messageMinimap.label')} style={{ bottom: bottomOffset }} data-testid="minimap">
      <div className="chat-minimap__rail" style={{ height }} data-testid="minimap-rail">
        {markers.map((m, i) => {
          const message = byId.get(m.id)!;
          const title = titleOf(message);
          const fallback = message.role === 'user' ? t('chat.messageMinimap.userMessage') : t('chat.messageMinimap.assistantMessage');
          const distance = hover >= 0 && Math.abs(i - hover) <= 3 ? Math.abs(i - hover) : undefined;
          return (
            <button
              key={m.id}
              type="button"
              className={cn('chat-minimap__marker', `chat-minimap__marker--${message.role}`, i === active && 'chat-minimap__marker--active')}
              style={{ top: markers.length === 1 ? height / 2 : (i * height) / (markers.length - 1) }}
              data-distance={distance}
              aria-label={title ? t('chat.messageMinimap.jumpTo', { preview: title }) : fallback}
              aria-current={i === active ? 'true' : undefined}
              data-testid="minimap-marker"
              onMouseEnter={() => setHover(i)}
              onMouseLeave={() => setHover(-1)}
              onFocus={() => setHover(i)}
              onBlur={() => setHover(-1)}
              onClick={() => jump(i)}
            />
          );
        })}
        {shown && preview && (preview.title || preview.detail) && (
          <div
            className="chat-minimap__preview"
            style={{ top: markers.length === 1 ? height / 2 : (hover * height) / (markers.length - 1) }}
            data-testid="minimap-preview"
          >
            <strong>{preview.title}</strong>
            {preview.detail && <span>{preview.detail}</span>}
          </div>
        )}
      </div>
    </nav>
  );
}
