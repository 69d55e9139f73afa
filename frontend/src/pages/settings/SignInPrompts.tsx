// The provider sign-in helper's questions and notices while a sign-in runs:
// a choice among options, a text to type (a code, a key), or a notice (the
// sign-in page to open, progress). Answers go back through the agent
// runtime's extension-UI reply; only the helper's own requests show here.

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useAgentRuntime } from '../../hooks/useAgentRuntime';
import type { AgentExtensionUiRequest, AgentExtensionUiResponse } from '../../lib/agentActivity';
import { openUrl } from '../../shell';
import { pushFault } from '../../stores/toastStore';

const SIGN_IN_EXTENSION = 'pi-provider-auth';

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The sign-in page's address, when the notice carries one a browser may open.
function signInUrl(request: AgentExtensionUiRequest): string | null {
  const event = request.authEvent as Record<string, unknown> | null | undefined;
  const url = text(event?.url);
  return /^https?:\/\//i.test(url) ? url : null;
}

function optionsOf(request: AgentExtensionUiRequest): { id: string; label: string }[] {
  const details = Array.isArray(request.optionDetails) ? (request.optionDetails as Record<string, unknown>[]) : [];
  const ids = Array.isArray(request.options) ? request.options.filter((o): o is string => typeof o === 'string') : [];
  return ids.map((id) => ({ id, label: text(details.find((d) => d?.id === id)?.label) || id }));
}

function Prompt({ request, answer, dismiss }: { request: AgentExtensionUiRequest; answer(r: AgentExtensionUiResponse): void; dismiss(): void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState('');
  const cancel = () => answer({ id: request.id, cancelled: true });

  if (request.method === 'notify') {
    const url = signInUrl(request);
    return (
      <div className="sign-in-prompt" data-testid="sign-in-prompt" data-method="notify">
        <p className="sign-in-prompt__text">{text(request.message)}</p>
        <div className="provider-form__actions">
          {url && (
            <button type="button" className="btn btn--primary btn--sm" onClick={() => void openUrl(url).catch(pushFault)} data-testid="sign-in-open">
              {t('llmProviders.openSignInPage')}
            </button>
          )}
          <button type="button" className="btn btn--ghost btn--sm" onClick={dismiss}>
            {t('llmProviders.dismiss')}
          </button>
        </div>
      </div>
    );
  }
  if (request.method === 'select') {
    return (
      <div className="sign-in-prompt" data-testid="sign-in-prompt" data-method="select">
        <p className="sign-in-prompt__text">{text(request.title)}</p>
        <div className="provider-form__actions">
          {optionsOf(request).map((option) => (
            <button key={option.id} type="button" className="btn btn--secondary btn--sm" onClick={() => answer({ id: request.id, value: option.id })}>
              {option.label}
            </button>
          ))}
          <button type="button" className="btn btn--ghost btn--sm" onClick={cancel}>
            {t('llmProviders.cancel')}
          </button>
        </div>
      </div>
    );
  }
  if (request.method !== 'input') return null;
  return (
    <form
      className="sign-in-prompt"
      data-testid="sign-in-prompt"
      data-method="input"
      onSubmit={(e) => {
        e.preventDefault();
        if (value.trim()) answer({ id: request.id, value: value.trim() });
      }}
    >
      <label className="settings-row">
        <span className="settings-row__label">{text(request.title)}</span>
        <input
          className="settings-field"
          type={request.inputType === 'password' ? 'password' : 'text'}
          autoComplete="off"
          placeholder={text(request.placeholder)}
          value={value}
          onChange={(e) => setValue(e.target.value)}
          data-testid="sign-in-input"
        />
      </label>
      <div className="provider-form__actions">
        <button type="button" className="btn btn--ghost btn--sm" onClick={cancel}>
          {t('llmProviders.cancel')}
        </button>
        <button type="submit" className="btn btn--primary btn--sm" disabled={!value.trim()} data-testid="sign-in-submit">
          {t('llmProviders.submit')}
        </button>
      </div>
    </form>
  );
}

export function SignInPrompts() {
  const { extensionUiRequests, respondToExtensionUi, dismissExtensionUi } = useAgentRuntime();
  const requests = extensionUiRequests.filter((r) => r.extensionId === SIGN_IN_EXTENSION);
  if (requests.length === 0) return null;
  return (
    <div className="sign-in-prompts" data-testid="sign-in-prompts">
      {requests.map((request) => (
        <Prompt
          key={request.id}
          request={request}
          answer={(response) => void respondToExtensionUi(response).catch(pushFault)}
          dismiss={() => dismissExtensionUi(request.id)}
        />
      ))}
    </div>
  );
}
