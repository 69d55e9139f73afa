// The title and subtitle that open a page. The title carries the `page-title`
// test id; the page decides what stands around them (its own header classes
// and actions) or takes the plain header below.

import type { ReactNode } from 'react';

export function PageTitles({ title, subtitle }: { title: ReactNode; subtitle: ReactNode }) {
  return (
    <>
      <h1 className="page-header__title" data-testid="page-title">
        {title}
      </h1>
      <p className="page-header__subtitle">{subtitle}</p>
    </>
  );
}

export function PageHeader({ title, subtitle }: { title: ReactNode; subtitle: ReactNode }) {
  return (
    <div className="page-header">
      <PageTitles title={title} subtitle={subtitle} />
    </div>
  );
}
