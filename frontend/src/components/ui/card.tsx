import type { HTMLAttributes } from 'react';
import { cn } from '../../lib/cn';

type DivProps = HTMLAttributes<HTMLDivElement>;

export const Card = ({ className, ...rest }: DivProps) => <div className={cn('card', className)} {...rest} />;
export const CardHeader = ({ className, ...rest }: DivProps) => <div className={cn('card__header', className)} {...rest} />;
export const CardTitle = ({ className, ...rest }: DivProps) => <div className={cn('card__title', className)} {...rest} />;
export const CardDescription = ({ className, ...rest }: DivProps) => (
  <div className={cn('card__description', className)} {...rest} />
);
export const CardContent = ({ className, ...rest }: DivProps) => <div className={cn('card__content', className)} {...rest} />;
export const CardFooter = ({ className, ...rest }: DivProps) => <div className={cn('card__footer', className)} {...rest} />;
