// The brand lockup: the duck beside the product name.
import { cn } from '../../lib/cn';
import { DuckGlyphColor } from './DuckGlyphColor';

export function OrvaneBrand({ size, className }: { size?: 'sm' | 'lg'; className?: string }) {
  return (
    <div className={cn('orvane-brand', size && `orvane-brand--${size}`, className)}>
      <DuckGlyphColor className="orvane-brand__glyph" />
      <span className="orvane-brand__name">Orvane</span>
    </div>
  );
}
