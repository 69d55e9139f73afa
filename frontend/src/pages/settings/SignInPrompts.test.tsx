// @vitest-environment happy-dom
// The sign-in helper's prompts as the model services page shows them: only
// the helper's own requests, a choice, a typed code and a notice with the
// sign-in page, each answered through the agent runtime's reply command.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createShell, type TransportSink } from '../../shell/bridge';
import { backendFault, createFakeShell } from '../../test/fakeShell';
import { byText, click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
let sink: TransportSink | null = null;
const adapter = createShell((s) => {
  sink = s;
  return { send: () => {} };
});
const opened: string[] = [];
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
  listen: (event: string, handler: (payload: unknown) => void) => adapter.listen(event, handler),
  openUrl: async (url: string) => void opened.push(url),
}));
const { SignInPrompts } = await import('./SignInPrompts');
const { Toaster } = await import('../../components/Toaster');
const { useToastStore } = await import('../../stores/toastStore');

const base = { sessionId: 'provider-auth', executionId: 'auth-1', extensionId: 'pi-provider-auth' };
const deliver = (payload: unknown) => act(() => sink!.receive({ kind: 'event', event: 'agent:extension-ui-request', payload }));
const prompts = (root: HTMLElement) => [...root.querySelectorAll('[data-testid=sign-in-prompt]')].map((e) => e.getAttribute('data-method'));
const responses = () => fake.calls.filter((c) => c.cmd === 'agent_extension_ui_respond').map((c) => c.args?.response);

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
  opened.length = 0;
  useToastStore.setState({ toasts: [] });
});

describe('sign-in prompts', () => {
  it('answers a choice, a typed code and a cancel, and shows only the sign-in helper’s requests', async () => {
    fake.on('agent_extension_ui_respond', null);
    mounted = await mount(<SignInPrompts />);
    const root = mounted.container;
    await deliver({ ...base, extensionId: 'pi-extension', id: 'chat-1', method: 'input', title: 'Chat question' });
    expect(prompts(root)).toEqual([]);

    await deliver({
      ...base,
      id: 'p1',
      method: 'select',
      title: 'Choose an organisation',
      options: ['org-a', 'org-b'],
      optionDetails: [{ id: 'org-a', label: 'Team A' }, { id: 'org-b' }],
    });
    await deliver({ ...base, id: 'p2', method: 'input', title: 'API key for openai', inputType: 'password', placeholder: 'API key' });
    await deliver({ ...base, id: 'p3', method: 'input', title: 'Paste the authorization code', inputType: 'text' });
    expect(prompts(root)).toEqual(['select', 'input', 'input']);
    expect(byText(root, 'button', 'org-b')).not.toBeNull();

    await click(byText(root, 'button', 'Team A'));
    const [key, code] = [...root.querySelectorAll<HTMLInputElement>('[data-testid=sign-in-input]')];
    expect([key.type, key.placeholder, code.type]).toEqual(['password', 'API key', 'text']);
    const submit = () => root.querySelector<HTMLButtonElement>('[data-testid=sign-in-submit]')!;
    expect(submit().disabled).toBe(true);
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(key, ' sk-typed ');
      key.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click(submit());
    await click(byText(root.querySelector('[data-method=input]')!, 'button', '取消'));
    expect(responses()).toEqual([
      { id: 'p1', value: 'org-a' },
      { id: 'p2', value: 'sk-typed' },
      { id: 'p3', cancelled: true },
    ]);
    expect(prompts(root)).toEqual([]);
  });

  it('opens the sign-in page of a notice, offers no button for another scheme, and keeps a prompt whose answer fails', async () => {
    mounted = await mount(
      <>
        <SignInPrompts />
        <Toaster />
      </>,
    );
    const root = mounted.container;
    await deliver({ ...base, id: 'n1', method: 'notify', message: 'Open the page', authEvent: { type: 'auth_url', url: 'https://auth.example/login' } });
    await deliver({ ...base, id: 'n2', method: 'notify', message: 'Bad link', authEvent: { type: 'auth_url', url: 'file:///etc/passwd' } });
    expect(root.querySelectorAll('[data-testid=sign-in-open]')).toHaveLength(1);
    await click(root.querySelector('[data-testid=sign-in-open]'));
    expect(opened).toEqual(['https://auth.example/login']);
    await click(byText(root, 'button', '知道了'));
    await click(byText(root, 'button', '知道了'));
    expect(prompts(root)).toEqual([]);
    expect(responses()).toEqual([]);

    fake.on('agent_extension_ui_respond', () => Promise.reject(backendFault('OVX-AGENT-3102')));
    await deliver({ ...base, id: 'p9', method: 'select', title: 'Choose', options: ['x'] });
    await click(byText(root, 'button', 'x'));
    await settle();
    expect(prompts(root)).toEqual(['select']);
    expect(root.querySelector('[data-testid=toast][data-code="OVX-AGENT-3102"]')).not.toBeNull();
  });
});
