// The brand duck, always in full colour.
import type { SVGProps } from 'react';

export function DuckGlyphColor({ size = 42, ...rest }: SVGProps<SVGSVGElement> & { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 96 96" aria-hidden="true" focusable="false" {...rest}>
      <path d="M24 56C24 42 36 36 50 36C70 36 80 46 80 58C80 72 68 80 50 80C32 80 24 70 24 56Z" fill="#FCD34D" />
      <path d="M44 58C52 52 68 54 74 60C70 70 54 72 44 66Z" fill="#F59E0B" />
      <circle cx="36" cy="36" r="16" fill="#FCD34D" />
      <ellipse cx="34" cy="44" rx="3.5" ry="2" fill="#FB7185" opacity="0.42" />
      <path d="M13 28L22 32L22 44Z" fill="#F97316" />
      <ellipse cx="38" cy="34" rx="4.5" ry="5" fill="#1F2937" />
      <ellipse cx="36.6" cy="32" rx="1.7" ry="2" fill="#FFFFFF" />
      <circle cx="39.5" cy="36" r="0.9" fill="#FFFFFF" opacity="0.8" />
    </svg>
  );
}
