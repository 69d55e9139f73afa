// @vitest-environment happy-dom
// The sign-in screen while two of its calls overlap: the remembered
// password's load, started when the screen opens, and a WeChat sign-in the
// user starts before that load answers.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../../test/fakeShell';
import { click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { default: LoginScreen } = await import('./LoginScreen');
const { rememberEmail } = await import('./authRules');

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
  rememberEmail(null);
});

describe('the sign-in screen', () => {
  it.each([
    ['answers', (settleLoad: Settle) => settleLoad.resolve({ password: '' })],
    ['fails', (settleLoad: Settle) => settleLoad.reject(backendFault('OVX-CORE-9001'))],
  ])('keeps waiting for WeChat when the earlier load %s first', async (_, endLoad) => {
    rememberEmail('ada@example.com');
    const load = pending();
    const wechat = pending();
    fake.on('auth_get_remembered_login_password', () => load.promise).on('auth_wechat_login', () => wechat.promise);
    mounted = await mount(<LoginScreen />, '/auth/login');
    const root = mounted.container;
    await click(root.querySelector('[data-testid=login-wechat]'));
    expect(root.querySelector('[data-testid=login-waiting]')).not.toBeNull();

    await act(async () => endLoad(load));
    await settle();
    expect(root.querySelector('[data-testid=login-waiting]')).not.toBeNull();
    expect(root.querySelector('[data-testid=auth-fault]')).toBeNull();
    expect(root.querySelector<HTMLButtonElement>('[data-testid=login-wechat]')?.disabled).toBe(true);

    await act(async () => wechat.resolve(null));
    await settle();
    expect(root.querySelector('[data-testid=login-waiting]')).toBeNull();
    expect(root.querySelector<HTMLButtonElement>('[data-testid=login-wechat]')?.disabled).toBe(false);
  });
});

interface Settle {
  promise: Promise<unknown>;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

function pending(): Settle {
  let resolve: (value: unknown) => void = () => {};
  let reject: (reason: unknown) => void = () => {};
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
