// The account store's start: the back end's sign-in status (its snake_case
// record) and then the cloud's profile; a cloud that no longer accepts the
// session signs out locally, one that cannot be reached leaves the stored name.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../test/fakeShell';

const fake = createFakeShell();
vi.mock('../shell', async (load) => ({
  ...(await load<typeof import('../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { useAuthStore } = await import('./authStore');

const STATUS = {
  is_authenticated: true,
  onboarding_completed: true,
  post_signup_onboarding_required: false,
  post_signup_onboarding_completed: false,
  user_email: 'ada@example.com',
  user_id: 'u-1',
  display_name: 'Ada',
  display_name_confirmed_at: '2026-01-01T00:00:00Z',
  profile_status: 'complete',
};
const PROFILE = { id: 'u-1', email: 'ada@example.com', display_name: 'Ada L.', display_name_confirmed_at: 't', display_name_updated_at: null, profile_status: 'complete' };

afterEach(() => {
  fake.reset();
  useAuthStore.setState({ isInitializing: true, isAuthenticated: false, displayName: null, userEmail: null });
});

describe('account store start', () => {
  it.each([
    ['the cloud profile', () => PROFILE, { isAuthenticated: true, displayName: 'Ada L.', profileStatus: 'complete' }],
    ['the stored name while the cloud is away', () => Promise.reject(backendFault('OVX-NET-2001')), { isAuthenticated: true, displayName: 'Ada', profileStatus: 'complete' }],
    ['signed out when the cloud refuses the session', () => Promise.reject(backendFault('OVX-AUTH-1006')), { isAuthenticated: false, displayName: null }],
  ])('takes %s', async (_name, profile, expected) => {
    fake.on('check_auth_status', STATUS).on('auth_get_profile', profile).on('auth_logout', null).on('chat_list_sessions', []);
    await useAuthStore.getState().init();
    expect(useAuthStore.getState()).toMatchObject({ isInitializing: false, ...expected });
    expect(fake.names().includes('auth_logout')).toBe(!expected.isAuthenticated);
  });

  it('counts a signed-out status as signed out without asking for the profile', async () => {
    fake.on('check_auth_status', { ...STATUS, is_authenticated: false });
    await useAuthStore.getState().init();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(fake.names()).toEqual(['check_auth_status']);
  });
});
