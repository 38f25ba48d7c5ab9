import { describe, expect, it } from 'vitest';
import { baseView, deferred, ScriptedPage } from './harness';
import { useBrowser } from './setup';
import type { AppView, CommandResult, DownloadView } from '../../src/types';

const env = useBrowser();
const open = async (view: AppView) => env.track(await ScriptedPage.open(env.browser, env.url, view));
const openSettings = async (sp: ScriptedPage) => {
  await sp.page.getByRole('button', { name: '设置' }).click();
  const dialog = sp.page.getByRole('dialog', { name: '设置' });
  await dialog.waitFor();
  return dialog;
};
const prefs = baseView().preferences;
const expand = async (dialog: ReturnType<ScriptedPage['page']['getByRole']>) => {
  const toggle = dialog.getByRole('button', { name: /^上报问题/ });
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  return toggle;
};

describe('switches', () => {
  it.each([
    ['开机自动启动', { launchAtLogin: false }, { launchAtLogin: true }],
    ['开机自动启动', { launchAtLogin: true }, { launchAtLogin: false }],
    ['全局代理', { mode: 'rule' as const }, { mode: 'global' }],
    ['全局代理', { mode: 'global' as const }, { mode: 'rule' }],
  ])('%s from %j sends the whole record with %j', async (name, from, to) => {
    const start = { ...prefs, nodeId: 'node-2', theme: 'dark' as const, ...from };
    const sp = await open(baseView({ preferences: start }));
    const dialog = await openSettings(sp);
    const sw = dialog.getByRole('switch', { name });
    expect(await sw.getAttribute('aria-checked')).toBe(String(Object.values(from)[0] === true || Object.values(from)[0] === 'global'));
    await sw.click();
    await expect.poll(() => sp.sent.at(-1)).toEqual({ type: 'preferences', preferences: { ...start, ...to } });
  });
});

describe('updates and components', () => {
  const dl = (over: Partial<DownloadView>): DownloadView => ({ status: 'idle', version: null, received: 0, total: 0, error: null, ...over });
  it.each([
    ['idle', dl({}), false, '已是最新版本', '检查', 'check-update', false],
    ['downloading 0 of 0', dl({ status: 'downloading' }), false, '正在下载 0%', '检查', null, true],
    ['downloading half', dl({ status: 'downloading', received: 512, total: 1024 }), false, '正在下载 50%', '检查', null, true],
    ['verifying', dl({ status: 'verifying', received: 1024, total: 1024 }), false, '已是最新版本', '检查', 'check-update', false],
    ['ready', dl({ status: 'ready', version: '2.0.1' }), false, '新版本 2.0.1 已下载', '重启更新', 'install-update', false],
    ['available', dl({ status: 'available', version: '2.0.1' }), false, '已是最新版本', '下载', 'download-update', false],
    ['available, manual', dl({ status: 'available' }), true, '已是最新版本', '去下载', 'download-update', false],
    ['paused', dl({ status: 'paused' }), false, '已是最新版本', '下载', 'download-update', false],
    ['failed', dl({ status: 'failed', error: 'x' }), true, '已是最新版本', '去下载', 'download-update', false],
  ])('%s', async (_n, download, manualUpdate, hint, label, sends, disabled) => {
    const sp = await open(baseView({ download, manualUpdate }));
    const dialog = await openSettings(sp);
    const row = dialog.locator('.row').filter({ hasText: '检查更新' });
    expect(await row.locator('.row-hint').innerText()).toBe(hint);
    const button = row.getByRole('button', { name: label, exact: true });
    expect(await button.isDisabled()).toBe(disabled);
    if (sends) {
      await button.click();
      await expect.poll(() => sp.types()).toEqual(['state', sends]);
    }
  });

  it('follows the download as views arrive', async () => {
    const sp = await open(baseView({ download: dl({ status: 'downloading', received: 0, total: 3000 }) }));
    const dialog = await openSettings(sp);
    const hint = dialog.locator('.row').filter({ hasText: '检查更新' }).locator('.row-hint');
    for (const [received, text] of [[1000, '正在下载 33%'], [2000, '正在下载 67%'], [3000, '正在下载 100%']] as const) {
      await sp.push(baseView({ download: dl({ status: 'downloading', received, total: 3000 }) }));
      await expect.poll(() => hint.innerText()).toBe(text);
    }
    await sp.push(baseView({ download: dl({ status: 'ready', version: '9.9.9' }) }));
    await expect.poll(() => hint.innerText()).toBe('新版本 9.9.9 已下载');
  });

  it('check and repair are disabled while a command is in flight', async () => {
    const sp = await open(baseView({ helperReady: false }));
    const dialog = await openSettings(sp);
    expect(await dialog.getByText('第一次连接时会自动安装').count()).toBe(1);
    const answer = deferred<CommandResult>();
    sp.responder = (cmd, v) => (cmd.type === 'repair' ? answer.promise : { ok: true, state: v });
    await dialog.getByRole('button', { name: '修复', exact: true }).click();
    await expect.poll(() => dialog.getByRole('button', { name: '检查', exact: true }).isDisabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: '修复', exact: true }).isDisabled()).toBe(true);
    answer.resolve({ ok: true, state: baseView({ helperReady: true }) });
    await expect.poll(() => dialog.getByRole('button', { name: '检查', exact: true }).isDisabled()).toBe(false);
    expect(await dialog.getByText('组件正常').count()).toBe(1);
  });

  it('the update check shows that it runs, and its answer when it ends', async () => {
    const sp = await open(baseView({ update: '已是最新版本' }));
    const dialog = await openSettings(sp);
    const row = dialog.locator('.row').filter({ hasText: '检查更新' });
    const answer = deferred<CommandResult>();
    sp.responder = (cmd, v) => (cmd.type === 'check-update' ? answer.promise : { ok: true, state: v });
    await row.getByRole('button', { name: '检查', exact: true }).click();
    const running = row.getByRole('button', { name: '检查中…', exact: true });
    await running.waitFor();
    expect(await running.isDisabled()).toBe(true);
    expect(await running.getAttribute('aria-busy')).toBe('true');
    expect(await row.locator('.row-hint').innerText()).toBe('正在检查更新…');
    answer.resolve({ ok: true, state: baseView({ update: '当前没有兼容的新版本' }) });
    await row.getByRole('button', { name: '检查', exact: true }).waitFor();
    expect(await row.locator('.row-hint').innerText()).toBe('当前没有兼容的新版本');
    expect(sp.sent.filter((c) => c.type === 'check-update')).toHaveLength(1);
  });

  it('an update check that answers at once still shows it ran', async () => {
    const sp = await open(baseView({ update: '已是最新版本' }));
    const dialog = await openSettings(sp);
    const row = dialog.locator('.row').filter({ hasText: '检查更新' });
    await row.getByRole('button', { name: '检查', exact: true }).click();
    await row.getByRole('button', { name: '检查中…', exact: true }).waitFor({ timeout: 400 });
    await row.getByRole('button', { name: '检查', exact: true }).waitFor();
  });

  it.each([
    ['COMPONENTS_UNAVAILABLE', '修复没能进行：无法弹出系统授权窗口或安装组件'],
    ['PERMISSION_REQUIRED', '需要允许系统授权才能连接'],
  ])('a repair that fails (%s) says what did not happen', async (code, text) => {
    const sp = await open(baseView());
    const dialog = await openSettings(sp);
    sp.responder = (cmd, v) => (cmd.type === 'repair' ? { ok: false, state: { ...v, error: code }, error: code } : { ok: true, state: v });
    await dialog.getByRole('button', { name: '修复', exact: true }).click();
    const toast = sp.page.getByRole('alert');
    await toast.waitFor();
    expect(await toast.innerText()).toContain(text);
  });

  // The toast's × lies over 退出登录: a click aimed at it as the toast goes
  // (the second of a double click, or one just after it timed out) must not
  // sign out.
  it.each([
    ['closed with its ×, clicked again at once', true],
    ['gone by itself, clicked just after', false],
  ])('a toast %s: the click goes nowhere', async (_name, byClose) => {
    // A window short enough that the toast's × lies on 退出登录.
    const sp = env.track(await ScriptedPage.open(env.browser, env.url, baseView(), { viewport: { width: 420, height: 560 } }));
    const dialog = await openSettings(sp);
    sp.responder = (cmd, v) =>
      cmd.type === 'repair' ? { ok: false, state: v, error: 'COMPONENTS_UNAVAILABLE' } : { ok: true, state: v };
    await dialog.getByRole('button', { name: '修复', exact: true }).click();
    const close = sp.page.getByRole('button', { name: '关闭提示' });
    await close.waitFor();
    const box = (await close.boundingBox())!;
    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    if (byClose) await sp.page.mouse.click(at.x, at.y);
    await sp.page.getByRole('alert').waitFor({ state: 'detached', timeout: 8000 });
    await sp.page.mouse.click(at.x, at.y);
    await sp.page.waitForTimeout(300);
    expect(sp.types()).not.toContain('logout');
    expect(await dialog.isVisible()).toBe(true);
    // Nor later: the toast's band stays its own, and no button of the sheet
    // comes out from under where it was.
    await sp.page.getByTestId('toast-gone').waitFor({ state: 'detached' });
    const beneath = await sp.page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.textContent ?? null, at);
    expect(beneath).toBeNull();
    expect(sp.types()).not.toContain('logout');
  });

  // No toast lies over 退出登录 or any other button of the sheet, in short and
  // narrow windows, the report panel open or not, the body scrolled anywhere:
  // rects apart, and a point of the toast is the toast's, a point of a button
  // the button's.
  it.each([
    ['420×560, report panel open', 420, 560, { status: 'idle', code: null }, true],
    ['420×560, report code shown', 420, 560, { status: 'sent', code: 'K7Q2-91XA' }, true],
    ['360×480, report panel open', 360, 480, { status: 'idle', code: null }, true],
    ['320×640, report panel open', 320, 640, { status: 'failed', code: null }, true],
    ['480×720, report panel closed', 480, 720, { status: 'idle', code: null }, false],
    ['480×900, everything in view', 480, 900, { status: 'idle', code: null }, true],
  ] as const)('%s: the toast covers no button', async (_name, width, height, report, expanded) => {
    const sp = env.track(await ScriptedPage.open(env.browser, env.url, baseView({ report }), { viewport: { width, height } }));
    const dialog = await openSettings(sp);
    if (expanded) await expand(dialog);
    sp.responder = (cmd, v) =>
      cmd.type === 'open-link' ? { ok: false, state: v, error: 'CONTROL_UNAVAILABLE' } : { ok: true, state: v };
    await dialog.getByRole('button', { name: '使用帮助' }).click();
    await sp.page.getByRole('alert').waitFor();
    for (const where of [0, 0.5, 1]) {
      const seen = await sp.page.evaluate((where) => {
        const body = document.querySelector<HTMLElement>('dialog[open] .sheet-body')!;
        body.scrollTop = (body.scrollHeight - body.clientHeight) * where;
        const toast = document.querySelector('[role="alert"]')!.getBoundingClientRect();
        const clip = body.getBoundingClientRect();
        const overlaps = (a: DOMRect, b: { left: number; top: number; right: number; bottom: number }) =>
          a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const wrong: string[] = [];
        const buttons = [...body.querySelectorAll('button')];
        for (const b of buttons) {
          const r = b.getBoundingClientRect();
          const top = Math.max(r.top, clip.top);
          const bottom = Math.min(r.bottom, clip.bottom);
          if (bottom - top < 2) continue; // scrolled out of sight
          const shown = { left: r.left, top, right: r.right, bottom };
          if (overlaps(toast, shown)) wrong.push(`${b.textContent} lies under the toast`);
          const hit = document.elementFromPoint((r.left + r.right) / 2, (top + bottom) / 2);
          if (hit?.closest('button') !== b) wrong.push(`${b.textContent} is not what a click on it reaches`);
        }
        for (const [fx, fy] of [[0.02, 0.1], [0.5, 0.5], [0.98, 0.9], [0.95, 0.5]] as const) {
          const hit = document.elementFromPoint(toast.left + toast.width * fx, toast.top + toast.height * fy);
          if (!hit?.closest('[role="alert"]')) wrong.push(`the toast at ${fx},${fy} is ${hit?.textContent}`);
        }
        const logout = buttons.find((b) => b.textContent === '退出登录');
        return { wrong, checked: buttons.length, logout: logout ? logout.getBoundingClientRect().bottom - clip.bottom : null };
      }, where);
      expect(seen.wrong, `scrolled ${where}`).toEqual([]);
      expect(seen.checked).toBeGreaterThan(3);
      expect(seen.logout).not.toBeNull();
    }
    // 退出登录, scrolled to the end of the body, takes a real click.
    const logout = dialog.getByRole('button', { name: '退出登录' });
    await logout.scrollIntoViewIfNeeded();
    expect(await sp.page.getByRole('alert').isVisible()).toBe(true);
    await logout.click({ trial: true });
    await logout.click();
    await expect.poll(() => sp.types()).toContain('logout');
  });

  it('help, sign-out and the version line', async () => {
    const sp = await open(baseView({ environment: 'test' }));
    const dialog = await openSettings(sp);
    expect(await dialog.locator('.version-line').innerText()).toBe('Kestrune Network 1.2.3 · 测试版');
    const noHelp = baseView({ links: { website: true, renew: true, help: false } });
    sp.responder = (cmd, v) => ({ ok: true, state: cmd.type === 'open-link' ? noHelp : v });
    await dialog.getByRole('button', { name: '使用帮助' }).click();
    await dialog.getByRole('button', { name: '使用帮助' }).waitFor({ state: 'detached' });
    expect(await dialog.locator('.version-line').innerText()).toBe('Kestrune Network 1.2.3');
    await dialog.getByRole('button', { name: '退出登录' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => sp.sent.slice(1)).toEqual([{ type: 'open-link', link: 'help' }, { type: 'logout' }]);
    await sp.settled();
    await sp.push(baseView({ loggedIn: false, account: null }));
    await sp.page.getByRole('button', { name: '登录' }).waitFor();
    expect(await sp.page.getByRole('button', { name: '设置' }).count()).toBe(0);
  });
});

describe('sheet', () => {
  it('Escape and the back button close it, and Tab stays inside', async () => {
    const sp = await open(baseView());
    let dialog = await openSettings(sp);
    await sp.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    dialog = await openSettings(sp);
    const inside = () => sp.page.evaluate(() => !!document.activeElement?.closest('dialog'));
    for (let i = 0; i < 25; i++) {
      await sp.page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
      expect(await inside()).toBe(true);
    }
    await dialog.getByRole('button', { name: '返回' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(sp.types()).toEqual(['state']);
  });
});

describe('problem report', () => {

  it('sends the note, shows progress, then the code, and copies it', async () => {
    const sp = await open(baseView());
    const dialog = await openSettings(sp);
    const toggle = await expand(dialog);
    expect(await toggle.getAttribute('aria-expanded')).toBe('true');
    const answer = deferred<CommandResult>();
    sp.responder = (cmd, v) => (cmd.type === 'report' ? answer.promise : { ok: true, state: v });
    await dialog.getByRole('textbox', { name: '问题描述' }).fill('打不开网页');
    await dialog.getByRole('button', { name: '发送' }).click();
    await sp.push(baseView({ report: { status: 'sending', code: null } }));
    const busy = dialog.getByRole('button', { name: '正在检查网络并上传…' });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await dialog.getByRole('textbox', { name: '问题描述' }).isDisabled()).toBe(true);
    answer.resolve({ ok: true, state: baseView({ report: { status: 'sent', code: 'K7Q2-91XA' } }) });
    await dialog.getByLabel('问题编号', { exact: true }).filter({ hasText: 'K7Q2-91XA' }).waitFor();
    await dialog.getByRole('button', { name: '复制编号' }).click();
    await dialog.getByRole('button', { name: '已复制' }).waitFor();
    expect(await sp.page.evaluate(() => navigator.clipboard.readText())).toBe('K7Q2-91XA');
    expect(sp.sent.filter((c) => c.type === 'report')).toEqual([{ type: 'report', note: '打不开网页' }]);
    expect(await dialog.getByText('把编号发给客服，我们能看到你的连接情况').count()).toBe(1);
  });

  it('a refused clipboard leaves the copy button as it was', async () => {
    const sp = await open(baseView({ report: { status: 'sent', code: 'ABCD' } }));
    await sp.page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('no')) } });
    });
    const dialog = await openSettings(sp);
    await dialog.getByRole('button', { name: '复制编号' }).click();
    await sp.page.waitForTimeout(100);
    expect(await dialog.getByRole('button', { name: '复制编号' }).count()).toBe(1);
    expect(await dialog.getByRole('button', { name: '已复制' }).count()).toBe(0);
  });

  it('a failed report shows no toast and offers the diagnostics export', async () => {
    const sp = await open(baseView());
    sp.responder = (cmd, v) =>
      cmd.type === 'report'
        ? { ok: false, state: { ...v, report: { status: 'failed', code: null }, error: 'CONTROL_UNAVAILABLE' }, error: 'CONTROL_UNAVAILABLE' }
        : { ok: true, state: v };
    const dialog = await openSettings(sp);
    await expand(dialog);
    await dialog.getByRole('button', { name: '发送' }).click();
    await dialog.getByText('发送失败。可以导出诊断文件发给客服：').waitFor();
    expect(await sp.page.getByRole('alert').count()).toBe(0);
    await dialog.getByRole('button', { name: '导出', exact: true }).click();
    await expect.poll(() => sp.types()).toEqual(['state', 'report', 'diagnostics']);
    expect(sp.sent[1]).toEqual({ type: 'report', note: '' });
  });

  it('without an upload address only the export is offered', async () => {
    const sp = await open(baseView({ reportAvailable: false }));
    const dialog = await openSettings(sp);
    await expand(dialog);
    expect(await dialog.getByText('导出诊断文件后发给客服').count()).toBe(1);
    expect(await dialog.getByRole('textbox', { name: '问题描述' }).count()).toBe(0);
    await dialog.getByRole('button', { name: '导出诊断文件' }).click();
    await expect.poll(() => sp.types()).toEqual(['state', 'diagnostics']);
  });

  it.each([
    ['idle', false],
    ['sending', true],
    ['failed', true],
    ['sent', true],
  ])('opening the settings while the report is %s starts expanded: %s', async (status, expanded) => {
    const sp = await open(baseView({ report: { status: status as AppView['report']['status'], code: status === 'sent' ? 'C0DE' : null } }));
    const dialog = await openSettings(sp);
    expect(await dialog.getByRole('button', { name: /^上报问题/ }).getAttribute('aria-expanded')).toBe(String(expanded));
  });

  it('the code of a sent report stays on show when the sheet is closed and opened again', async () => {
    const sp = await open(baseView());
    sp.responder = (cmd, v) =>
      cmd.type === 'report' ? { ok: true, state: baseView({ report: { status: 'sent', code: 'K7Q2-91XA' } }) } : { ok: true, state: v };
    let dialog = await openSettings(sp);
    await expand(dialog);
    await dialog.getByRole('button', { name: '发送' }).click();
    const code = () => dialog.getByLabel('问题编号', { exact: true }).filter({ hasText: 'K7Q2-91XA' });
    await code().waitFor();
    // Collapsing and expanding the group keeps it too.
    const toggle = dialog.getByRole('button', { name: /^上报问题/ });
    await toggle.click();
    await toggle.click();
    await code().waitFor();
    for (const close of ['Escape', 'back']) {
      if (close === 'Escape') await sp.page.keyboard.press('Escape');
      else await dialog.getByRole('button', { name: '返回' }).click();
      await dialog.waitFor({ state: 'detached' });
      dialog = await openSettings(sp);
      expect(await dialog.getByRole('button', { name: /^上报问题/ }).getAttribute('aria-expanded')).toBe('true');
      await code().waitFor();
      expect(await dialog.getByRole('textbox', { name: '问题描述' }).count()).toBe(0);
      await dialog.getByRole('button', { name: '复制编号' }).click();
      await dialog.getByRole('button', { name: '已复制' }).waitFor();
      expect(await sp.page.evaluate(() => navigator.clipboard.readText())).toBe('K7Q2-91XA');
    }
    expect(sp.types()).toEqual(['state', 'report']);
  });

  it('a report sent while the sheet was closed shows its code on opening', async () => {
    const sp = await open(baseView());
    await sp.push(baseView({ report: { status: 'sending', code: null } }));
    await sp.push(baseView({ report: { status: 'sent', code: 'Q9Z' } }));
    const dialog = await openSettings(sp);
    await dialog.getByLabel('问题编号', { exact: true }).filter({ hasText: 'Q9Z' }).waitFor();
  });
});
