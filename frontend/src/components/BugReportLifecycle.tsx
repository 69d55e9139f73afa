// Tells the back end which page is shown, for bug reports, and turns uncaught
// window errors and unhandled rejections into automatic fault reports.

import { useEffect } from 'react';
import { useLocation } from 'react-router';
import { captureClientFault } from '../lib/faultReport';
import { invokeCommand } from '../lib/invokeCommand';

// The last page shown before the bug report page: the page a report is about.
let pageBefore = '/report-bug';
export function pageBeforeReport(): string {
  return pageBefore;
}

export function BugReportLifecycle() {
  const { pathname } = useLocation();

  useEffect(() => {
    invokeCommand('bug_report_track_page', { page: pathname }).catch(() => {});
    return () => {
      if (pathname !== '/report-bug') pageBefore = pathname;
    };
  }, [pathname]);

  useEffect(() => {
    const onError = (e: ErrorEvent) => captureClientFault(e.error, 'frontend.window_error', 'window_error');
    const onRejection = (e: PromiseRejectionEvent) =>
      captureClientFault(e.reason, 'frontend.unhandled_rejection', 'unhandled_rejection');
    window.addEventListener('error', onError);
    window.addEventListener('unhandledrejection', onRejection);
    return () => {
      window.removeEventListener('error', onError);
      window.removeEventListener('unhandledrejection', onRejection);
    };
  }, []);

  return null;
}
