// A text the page shows from a record: one the app shipped reads in the
// page's language; any other came from outside (a market, a user) and is
// shown as it came, marked so in the markup.
import { createElement, type HTMLAttributes } from 'react';
import { useTranslation } from 'react-i18next';
import { outsideMark } from '../lib/outsideText';
import { shippedText } from '../lib/shippedTexts';

type Props = HTMLAttributes<HTMLElement> & { as?: 'span' | 'p' | 'li' | 'strong' | 'h1'; text: string };

export function ShownText({ as = 'span', text, ...rest }: Props) {
  useTranslation();
  const own = shippedText(text);
  return createElement(as, { ...rest, ...outsideMark(own === null) }, own ?? text);
}
