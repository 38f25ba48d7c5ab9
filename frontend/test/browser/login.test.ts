import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { baseView, deferred, launch, serveDist, ScriptedPage } from './harness';
import type { CommandResult } from '../../src/types';
import { errorMessages } from '../../src/errors';

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let sp: ScriptedPage | null = null;

beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});
afterEach(async () => {
  await sp?.close();
  sp = null;
});

const signedOut = (over = {}) => baseView({ loggedIn: false, account: null, nodes: [], ...over });

describe('login screen', () => {
  it('sends the trimmed e-mail and the password as typed, then clears the form', async () => {
    sp = await ScriptedPage.open(browser, server.url, signedOut());
    const p = sp.page;
    const answer = deferred<CommandResult>();
    sp.responder = (cmd, v) => (cmd.type === 'login' ? answer.promise : { ok: true, state: v });
    await p.getByRole('textbox', { name: '邮箱' }).fill('  user@example.com  ');
    await p.getByLabel('密码').fill('  pa ss ');
    await p.getByRole('button', { name: '登录' }).click();
    const busyButton = p.getByRole('button', { name: '正在登录…' });
    await busyButton.waitFor();
    expect(await busyButton.isDisabled()).toBe(true);
    answer.resolve({ ok: true, state: signedOut() });
    await p.getByRole('button', { name: '登录', exact: true }).waitFor();
    expect(sp.sent.filter((c) => c.type === 'login')).toEqual([
      { type: 'login', email: 'user@example.com', password: '  pa ss ' },
    ]);
    await expect.poll(() => p.getByLabel('密码').inputValue()).toBe('');
    expect(await p.getByRole('textbox', { name: '邮箱' }).inputValue()).toBe('');
    expect(sp.errors).toEqual([]);
  });

  it.each([
    ['LOGIN_FAILED', errorMessages.get('LOGIN_FAILED')!],
    ['RATE_LIMITED', '请求过于频繁，请稍后重试'],
    ['CONTROL_UNAVAILABLE', '暂时连不上服务器，请检查网络'],
  ])('a refused sign-in (%s) keeps the form and shows its text', async (code, text) => {
    sp = await ScriptedPage.open(browser, server.url, signedOut());
    const p = sp.page;
    sp.responder = (cmd, v) => (cmd.type === 'login' ? { ok: false, state: { ...v, error: code }, error: code } : { ok: true, state: v });
    await p.getByRole('textbox', { name: '邮箱' }).fill('user@example.com');
    await p.getByLabel('密码').fill('secret');
    await p.getByRole('button', { name: '登录' }).click();
    const toast = p.getByRole('alert');
    await toast.waitFor();
    expect(await toast.innerText()).toContain(text);
    expect(await p.getByLabel('密码').inputValue()).toBe('secret');
    await p.getByRole('button', { name: '关闭提示' }).click();
    await toast.waitFor({ state: 'detached' });
  });

  it.each([
    ['COMPONENTS_UNAVAILABLE', '没能打开网页，请检查电脑的默认浏览器'],
    // the browser's own failure: answered without a code, the view untouched
    ['CONTROL_UNAVAILABLE', '没能打开网页，请检查电脑的默认浏览器'],
    ['CONFIGURATION_REQUIRED', errorMessages.get('CONFIGURATION_REQUIRED')!],
  ])('a link that could not be opened (%s) says why', async (code, text) => {
    sp = await ScriptedPage.open(browser, server.url, signedOut());
    sp.responder = (cmd, v) => (cmd.type === 'open-link' ? { ok: false, state: v, error: code } : { ok: true, state: v });
    await sp.page.getByRole('button', { name: '注册账号' }).click();
    const toast = sp.page.getByRole('alert');
    await toast.waitFor();
    expect(await toast.innerText()).toContain(text);
    expect(await toast.innerText()).not.toContain('网络');
  });

  it('a failed bridge call shows the retry text', async () => {
    sp = await ScriptedPage.open(browser, server.url, signedOut());
    sp.responder = (cmd, v) => (cmd.type === 'login' ? 'reject' : { ok: true, state: v });
    await sp.page.getByRole('textbox', { name: '邮箱' }).fill('user@example.com');
    await sp.page.getByLabel('密码').fill('secret');
    await sp.page.getByRole('button', { name: '登录' }).click();
    await sp.page.getByRole('alert').filter({ hasText: '操作没有完成，请重试' }).waitFor();
  });

  it.each([
    ['not-an-email', 'secret'],
    ['user@example.com', ''],
    ['', 'secret'],
  ])('the browser refuses %j / %j before anything is sent', async (email, password) => {
    sp = await ScriptedPage.open(browser, server.url, signedOut());
    await sp.page.getByRole('textbox', { name: '邮箱' }).fill(email);
    await sp.page.getByLabel('密码').fill(password);
    await sp.page.getByRole('button', { name: '登录' }).click();
    await sp.page.waitForTimeout(150);
    expect(sp.types()).toEqual(['state']);
  });

  it('shows the links and the preview note only when the view says so', async () => {
    sp = await ScriptedPage.open(browser, server.url, signedOut({ demo: true }));
    const p = sp.page;
    await p.getByRole('button', { name: '注册账号' }).click();
    await p.getByRole('button', { name: '忘记密码' }).click();
    expect(sp.sent.slice(1)).toEqual([
      { type: 'open-link', link: 'website' },
      { type: 'open-link', link: 'website' },
    ]);
    expect(await p.getByText('预览模式不能登录真实账号').count()).toBe(1);
    await sp.settled();
    await sp.push(signedOut({ links: { website: false, renew: true, help: true } }));
    await p.getByRole('button', { name: '注册账号' }).waitFor({ state: 'detached' });
    expect(await p.getByText('预览模式不能登录真实账号').count()).toBe(0);
  });

  it('can be walked with the keyboard alone', async () => {
    sp = await ScriptedPage.open(browser, server.url, signedOut());
    const p = sp.page;
    const focused = () => p.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
    await p.keyboard.press('Tab');
    expect(await focused()).toBe('邮箱');
    await p.keyboard.type('kb@example.com');
    await p.keyboard.press('Tab');
    expect(await focused()).toBe('密码');
    await p.keyboard.type('typed');
    await p.keyboard.press('Tab');
    expect(await focused()).toBe('登录');
    await p.keyboard.press('Tab');
    expect(await focused()).toBe('注册账号');
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Enter');
    await expect.poll(() => sp!.types()).toEqual(['state', 'login']);
    expect(sp.sent[1]).toEqual({ type: 'login', email: 'kb@example.com', password: 'typed' });
  });
});
