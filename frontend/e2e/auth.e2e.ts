// The sign-in screens against the real back end and the loopback cloud: wrong
// details as OVX-AUTH-1008, e-mail and password with the remembered password,
// registration by e-mail code and the display-name confirmation, e-mail code,
// Google through the browser and the loopback redirect, WeChat by polling,
// phone code, password reset, and signing out from the account menu. One page
// walks the scenes in turn; pictures of each screen in both languages and sizes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, startBackend, type Backend } from './harness';
import { startFakeCloud, type FakeCloud } from './fakeCloud';
import { pictureSet, SIZES } from './pictures';

// How long a screen may take to follow the back end (the machine may be busy).
const WAIT_MS = 15_000;

// The first screen waits for the real runtime preparation.
const READY_MS = 150_000;
const PASSWORD = 'correct-horse-1';

let cloud: FakeCloud;
let backend: Backend;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  cloud = await startFakeCloud();
  backend = await startBackend({}, undefined, { sharedNodeRuntime: true, privateKeyring: true, settings: { orvane_proxy_url: cloud.url } });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: SIZES[0] });
  await page.goto(`${backend.url}#/auth/login`);
  await page.locator('[data-testid=login-screen]').waitFor({ timeout: READY_MS }).catch(async (e) => {
    throw new Error(`${e}\n${await page.innerText('body')}\n${backend.output().slice(-4000)}`);
  });
}, READY_MS + 60_000);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await cloud?.stop();
});

async function go(hash: string, screen: string) {
  await page.evaluate((h) => (location.hash = h), hash);
  await page.locator(`[data-testid=${screen}]`).waitFor();
}

const pictures = (name: string, own: string[] = []) => pictureSet(page, `auth-${name}`, { own });

const codeFor = async (to: string, kind: string) => {
  await expect.poll(async () => (await cloud.outbox()).filter((m) => m.to === to && m.kind === kind).length, { timeout: WAIT_MS }).toBeGreaterThan(0);
  return (await cloud.outbox()).filter((m) => m.to === to && m.kind === kind).at(-1)!.code;
};

async function signedInAs(name: string) {
  await expect.poll(() => page.evaluate(() => location.hash), { timeout: 30_000 }).toBe('#/chat');
  await expect.poll(() => page.locator('[data-testid=account-name]').innerText(), { timeout: 60_000 }).toBe(name);
}

// Signs out from the account menu; the back end ends the cloud session.
async function signOut() {
  const before = (await cloud.requests('POST', '/auth/logout')).length;
  await page.getByRole('button', { name: '账号菜单' }).click();
  await page.getByRole('menuitem', { name: '退出登录' }).click();
  await expect.poll(() => cloud.requests('POST', '/auth/logout').then((r) => r.length), { timeout: WAIT_MS }).toBe(before + 1);
  await go('#/auth/login', 'login-screen');
}

describe('sign-in screens', () => {
  it('shows each screen, and wrong details as their fault', async () => {
    await pictures('login', ['[data-testid=login-email]']);
    await page.click('[data-testid=login-method-phone]');
    await pictures('login-phone');
    await page.click('[data-testid=login-method-password]');

    await page.fill('[data-testid=login-email]', 'nobody@example.com');
    await page.fill('[data-testid=login-password]', 'wrong-password');
    await page.click('[data-testid=login-submit]');
    const fault = page.locator('[data-testid=auth-fault]');
    await fault.waitFor();
    expect(await fault.getAttribute('data-code')).toBe('OVX-AUTH-1008');
    expect(await fault.innerText()).toContain('登录信息不正确');
    // A wrong password is no reason to report anything.
    expect(await page.locator('[data-testid=auth-fault-report]').count()).toBe(0);
    await pictures('login-fault', ['[data-testid=login-email]']);

    await page.click('[data-testid=login-to-register]');
    await page.locator('[data-testid=register-screen]').waitFor();
    await pictures('register');
    await page.click('[data-testid=register-submit]');
    expect(await page.innerText('[data-testid=register-email-problem]')).toBe('请输入有效的邮箱地址。');

    await go('#/auth/forgot-password', 'reset-screen');
    await page.fill('[data-testid=reset-email]', '');
    await pictures('reset');
    await go('#/auth/login', 'login-screen');
  }, 120_000);

  it('signs in with e-mail and password, remembers the password, and signs out', async () => {
    await cloud.seed({ email: 'ada@example.com', password: PASSWORD, displayName: 'Ada' });
    await page.fill('[data-testid=login-email]', 'ada@example.com');
    await page.fill('[data-testid=login-password]', PASSWORD);
    await page.check('[data-testid=login-remember-password]');
    await page.click('[data-testid=login-submit]');
    await signedInAs('Ada');
    const [login] = await cloud.requests('POST', '/auth/login').then((r) => r.filter((x) => x.body.email === 'ada@example.com'));
    expect(login.body).toEqual({ email: 'ada@example.com', password: PASSWORD, device_name: 'Orvane desktop' });

    await signOut();
    // The address from the page, the password from the credential store.
    await expect.poll(() => page.inputValue('[data-testid=login-password]'), { timeout: WAIT_MS }).toBe(PASSWORD);
    expect(await page.inputValue('[data-testid=login-email]')).toBe('ada@example.com');
    expect(await page.isChecked('[data-testid=login-remember-password]')).toBe(true);
    await page.uncheck('[data-testid=login-remember-password]');
    await page.click('[data-testid=login-submit]');
    await signedInAs('Ada');
    await signOut();
    // Unchecked, the password is forgotten again.
    await page.waitForTimeout(500);
    expect(await page.inputValue('[data-testid=login-password]')).toBe('');
  }, 120_000);

  it('shows the account profile with the invitation and renames the account', async () => {
    await page.fill('[data-testid=login-email]', 'ada@example.com');
    await page.fill('[data-testid=login-password]', PASSWORD);
    await page.click('[data-testid=login-submit]');
    await signedInAs('Ada');
    // The dialog covers the language switch: it is opened for each picture.
    const open = async () => {
      await page.locator('[data-testid=account-name]').click();
      await page.getByRole('menuitem', { name: /账号资料|Account profile/ }).click();
      await page.locator('[data-testid=profile-referral-code]').waitFor();
    };
    const close = () => page.keyboard.press('Escape');
    await open();
    expect(await page.innerText('[data-testid=profile-referral-code]')).toMatch(/^ORV-USER-\d+$/);
    expect(await page.innerText('[data-testid=profile-referral-successful]')).toBe('2');
    expect(await page.innerText('[data-testid=profile-email]')).toBe('ada@example.com');
    await close();
    await pictureSet(page, 'auth-profile', {
      own: ['[data-testid=profile-name]', '[data-testid=profile-email]', '[data-testid=profile-referral-code]'],
      masks: ['.llm-status'],
      before: async () => {
        await open();
        // The chat behind greets by the hour; the dialog covers it anyway.
        await page.evaluate(() => document.querySelector<HTMLElement>('.chat-start__greeting')?.style.setProperty('visibility', 'hidden'));
      },
      after: close,
    });
    await open();
    await page.fill('[data-testid=profile-name]', 'Ada Lovelace');
    await page.click('[data-testid=profile-save]');
    await page.locator('[data-testid=profile-saved]').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('[data-testid=account-name]').innerText(), { timeout: WAIT_MS }).toBe('Ada Lovelace');
    await signOut();
  }, 120_000);

  it('registers with the e-mail code and confirms the display name', async () => {
    await go('#/auth/register', 'register-screen');
    await page.fill('[data-testid=register-email]', 'grace@example.com');
    await page.fill('[data-testid=register-password]', PASSWORD);
    await page.fill('[data-testid=register-confirm]', PASSWORD);
    await page.click('[data-testid=register-submit]');
    await page.locator('[data-testid=register-code]').waitFor();
    await page.fill('[data-testid=register-code]', await codeFor('grace@example.com', 'verification'));
    await page.click('[data-testid=register-submit]');
    await page.locator('[data-testid=confirm-name-screen]').waitFor();
    await pictures('confirm-name', ['[data-testid=confirm-name]']);
    await page.fill('[data-testid=confirm-name]', '  Grace   Hopper ');
    await page.click('[data-testid=confirm-name-submit]');
    await signedInAs('Grace Hopper');
    const profile = (await cloud.requests('PUT', '/me/profile')).at(-1)!;
    expect(profile.body).toEqual({ display_name: 'Grace Hopper' });
    await signOut();
  }, 120_000);

  it('signs in with an e-mail code', async () => {
    await cloud.seed({ email: 'linus@example.com', password: PASSWORD, displayName: 'Linus', verified: false });
    await page.click('[data-testid=login-method-emailCode]');
    await page.fill('[data-testid=login-email]', 'linus@example.com');
    await page.fill('[data-testid=login-password]', PASSWORD);
    await page.click('[data-testid=login-send-code]');
    await page.fill('[data-testid=login-code]', await codeFor('linus@example.com', 'verification'));
    await page.click('[data-testid=login-submit]');
    await signedInAs('Linus');
    await signOut();
  }, 120_000);

  it('signs in with Google through the browser and the loopback redirect', async () => {
    const popup = page.waitForEvent('popup');
    await page.click('[data-testid=login-google]');
    // The consent page sends the browser back to the desktop's loopback address.
    const tab = await popup;
    await tab.waitForLoadState();
    await expect.poll(() => tab.content(), { timeout: WAIT_MS }).toContain('登录已完成');
    await tab.close();
    await page.locator('[data-testid=confirm-name-screen]').waitFor({ timeout: 30_000 });
    expect(await page.inputValue('[data-testid=confirm-name]')).toBe('Google User');
    const [exchange] = await cloud.requests('POST', '/auth/google/exchange');
    expect(Object.keys(exchange.body)).toEqual(['client', 'code', 'code_verifier', 'redirect_uri', 'state']);
    expect(exchange.body.redirect_uri).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/oauth\/google$/);
    await page.click('[data-testid=confirm-name-submit]');
    await signedInAs('Google User');
    await signOut();
  }, 120_000);

  it('signs in with WeChat once the code is scanned', async () => {
    const popup = page.waitForEvent('popup');
    await page.click('[data-testid=login-wechat]');
    const tab = await popup;
    const session = new URL(tab.url()).searchParams.get('session');
    expect(session).toBeTruthy();
    await tab.close();
    const waiting = await page.innerText('[data-testid=login-waiting]').catch(async (e) => {
      throw new Error(`${e}\nHASH ${await page.evaluate(() => location.hash)}\nBODY ${await page.innerText('body')}\nBACKEND ${backend.output().slice(-6000)}`);
    });
    expect(waiting).toContain('微信');
    await cloud.get(`/__wechat/scan?session=${session}`);
    await page.locator('[data-testid=confirm-name-screen]').waitFor({ timeout: 30_000 });
    expect(await page.inputValue('[data-testid=confirm-name]')).toBe('微信用户');
    // Without a display name the chat asks for the local name.
    await page.click('[data-testid=confirm-name-later]');
    await page.fill('#local-user-name', 'Wei');
    await page.click('[data-testid=local-name-screen] button[type=submit]');
    await signedInAs('Wei');
    await signOut();
  }, 120_000);

  it('signs in with a phone code and asks for a password reset', async () => {
    await page.click('[data-testid=login-method-phone]');
    await page.fill('[data-testid=login-phone]', '138 0013 8000');
    await page.click('[data-testid=login-send-code]');
    await page.fill('[data-testid=login-code]', await codeFor('+8613800138000', 'sms'));
    await page.click('[data-testid=login-submit]');
    await page.locator('[data-testid=confirm-name-screen]').waitFor({ timeout: 30_000 });
    expect(await page.inputValue('[data-testid=confirm-name]')).toBe('用户8000');
    const [phoneLogin] = await cloud.requests('POST', '/auth/phone/login');
    expect(phoneLogin.body).toMatchObject({ phone: '+8613800138000', client: 'desktop' });
    // The local name of the page stands in while the account has none.
    await page.click('[data-testid=confirm-name-later]');
    await signedInAs('Wei');
    await signOut();

    await page.click('[data-testid=login-to-reset]');
    await page.locator('[data-testid=reset-screen]').waitFor();
    await page.fill('[data-testid=reset-email]', 'ada@example.com');
    await page.click('[data-testid=reset-submit]');
    await page.locator('[data-testid=reset-sent]').waitFor();
    expect(await codeFor('ada@example.com', 'reset')).toMatch(/^\d{6}$/);
  }, 120_000);

  it("signs in from the composer's Orvane model and runs a chat through the managed proxy", async () => {
    await go('#/chat', 'composer');
    await page.click('[data-testid=model-picker-trigger]');
    await page.click('[data-testid=model-picker-managed]');
    await page.locator('[data-testid=login-screen]').waitFor();
    await page.fill('[data-testid=login-email]', 'ada@example.com');
    await page.fill('[data-testid=login-password]', PASSWORD);
    await page.click('[data-testid=login-submit]');
    await signedInAs('Ada Lovelace');
    await expect.poll(() => page.innerText('[data-testid=model-picker-trigger]'), { timeout: WAIT_MS }).toBe('deepseek-chat');
    await page.fill('[data-testid=composer-input]', '你好');
    await page.press('[data-testid=composer-input]', 'Enter');
    await expect
      .poll(() => page.locator('[data-testid=assistant-body]').last().innerText().catch(() => ''), { timeout: 90_000 })
      .toContain('你好，我是 Orvane 托管模型。');
    const [completion] = await cloud.requests('POST', '/v1/chat/completions');
    expect(completion.headers.authorization).toMatch(/^Bearer .+\..+\..+$/);
    expect(completion.headers['x-orvane-client-surface']).toBe('agent_runtime');
  }, 180_000);
});
