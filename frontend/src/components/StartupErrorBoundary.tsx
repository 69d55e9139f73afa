// Catches any render failure below it and shows the crash screen with a fresh
// internal fault, reported once. It sits outside the router, so the screen
// offers only a reload.

import { Component, type ReactNode } from 'react';
import { createClientFault, type ClientFault } from '../lib/clientFault';
import { formatFaultText } from '../lib/faultPresentation';
import { captureClientFault, logClientFault } from '../lib/faultReport';
import { t } from '../i18n';

interface State {
  hasError: boolean;
  fault: ClientFault | null;
}

export class StartupErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { hasError: false, fault: null };

  static getDerivedStateFromError(): State {
    return { hasError: true, fault: createClientFault('OVX-CORE-9001') };
  }

  componentDidCatch(): void {
    const fault = this.state.fault;
    if (!fault) return;
    captureClientFault(fault, 'desktop.startup.react_render', 'react_render_error');
    logClientFault('error', fault, { operation: 'desktop.startup.react_render', sourceKind: 'react_render' });
  }

  render(): ReactNode {
    if (!this.state.hasError || !this.state.fault) return this.props.children;
    return (
      <div className="crash-screen" role="alert" data-testid="crash-screen">
        <div className="crash-screen__card">
          <h1 className="crash-screen__title">{t('desktopFaults.codes.OVX-CORE-9001.title')}</h1>
          <p className="crash-screen__text">{formatFaultText(this.state.fault)}</p>
          <button type="button" className="btn btn--brand" onClick={() => window.location.reload()}>
            {t('desktopFaults.actions.retry')}
          </button>
        </div>
      </div>
    );
  }
}
