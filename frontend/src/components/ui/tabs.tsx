// A row of tabs: one button per key, the selected one marked for assistive
// technology and by `activeClass`; the caller draws the panel.
import type { ReactNode } from 'react';
import { cn } from '../../lib/cn';

export interface TabsProps<K extends string> {
  keys: readonly K[];
  selected: K;
  onSelect(key: K): void;
  label: (key: K) => ReactNode;
  className: string;
  itemClass: string;
  activeClass: string;
  testId: (key: K) => string;
  ariaLabel?: string;
}

export function Tabs<K extends string>({ keys, selected, onSelect, label, className, itemClass, activeClass, testId, ariaLabel }: TabsProps<K>) {
  return (
    <div className={className} role="tablist" aria-label={ariaLabel}>
      {keys.map((key) => (
        <button
          key={key}
          type="button"
          role="tab"
          aria-selected={key === selected}
          className={cn(itemClass, key === selected && activeClass)}
          onClick={() => onSelect(key)}
          data-testid={testId(key)}
        >
          {label(key)}
        </button>
      ))}
    </div>
  );
}
