// Form primitives pass every attribute through to one element and join their
// classes with the caller's, the caller's winning on conflicts.
import { forwardRef, type ButtonHTMLAttributes } from 'react';
import { cn } from '../../lib/cn';

export type ButtonVariant = 'default' | 'destructive' | 'outline' | 'secondary' | 'ghost' | 'link';
export type ButtonSize = 'default' | 'sm' | 'lg' | 'icon';

const VARIANT_CLASS: Record<ButtonVariant, string> = {
  default: 'btn--brand',
  destructive: 'btn--danger',
  outline: 'btn--secondary',
  secondary: 'btn--primary',
  ghost: 'btn--ghost',
  link: 'btn--link',
};

const SIZE_CLASS: Record<ButtonSize, string> = { default: '', sm: 'btn--sm', lg: 'btn--lg', icon: 'btn--icon' };

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'default', size = 'default', className, type = 'button', ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={cn('btn', VARIANT_CLASS[variant], SIZE_CLASS[size], className)} {...rest} />;
});
