import { describe, expect, it } from 'vitest';
import { baseView, deferred, GIB, NOW, ScriptedPage } from './harness';
import { useBrowser } from './setup';
import type { AppView, CommandResult, ConnectionState } from '../../src/types';

const env = useBrowser();
const open = async (view: AppView, opts?: Parameters<typeof ScriptedPage.open>[3]) => env.track(await ScriptedPage.open(env.browser, env.url, view, opts));
const DAY = 86_400_000;

describe('power button', () => {
  it.each<[ConnectionState, string, string, string, string]>([
    ['Disconnected', '连接', '未连接', '点击按钮开始', 'connect'],
    ['Preparing', '断开连接', '正在连接…', '请稍候', 'disconnect'],
    ['Connecting', '断开连接', '正在连接…', '请稍候', 'disconnect'],
    ['Connected', '断开连接', '已连接', '智能分流 · 国内网站不受影响', 'disconnect'],
    ['Disconnecting', '断开连接', '正在断开…', '请稍候', 'disconnect'],
    ['RecoveryRequired', '修复网络', '网络需要修复', '点击按钮开始', 'repair'],
  ])('%s: button %s, heading %s, line %s, sends %s', async (connection, name, heading, line, sends) => {
    const sp = await open(baseView({ connection }));
    const p = sp.page;
    expect(await p.locator('.state-heading').innerText()).toBe(heading);
    expect(await p.locator('.quiet').innerText()).toBe(line);
    await p.getByRole('button', { name, exact: true }).click();
    await expect.poll(() => sp.types()).toEqual(['state', sends]);
  });

  it('walks a whole connection: in flight, connected, disconnected', async () => {
    const sp = await open(baseView({ helperReady: false }));
    const p = sp.page;
    const answer = deferred<CommandResult>();
    sp.responder = (cmd, v) => (cmd.type === 'connect' ? answer.promise : { ok: true, state: v });
    await p.getByRole('button', { name: '连接', exact: true }).click();
    // While the command is in flight the page already shows it connecting.
    await p.getByRole('heading', { name: '正在连接…' }).waitFor();
    expect(await p.locator('.quiet').innerText()).toBe('第一次连接需要输入电脑密码授权');
    expect(await p.locator('.power.working').count()).toBe(1);
    await sp.push(baseView({ connection: 'Connecting', helperReady: true }));
    await expect.poll(() => p.locator('.quiet').innerText()).toBe('请稍候');
    answer.resolve({ ok: true, state: baseView({ connection: 'Connected', actualNode: 'node-2', preferences: { ...baseView().preferences, mode: 'global' } }) });
    await p.getByRole('heading', { name: '已连接' }).waitFor();
    expect(await p.locator('.power.on').count()).toBe(1);
    expect(await p.locator('.quiet').innerText()).toBe('全局代理');
    // Automatic choice while connected shows the node in use.
    expect(await p.locator('.node-name').innerText()).toBe('Hong Kong 02');
    await p.getByRole('button', { name: '断开连接' }).click();
    await expect.poll(() => sp.types()).toEqual(['state', 'connect', 'disconnect']);
  });

  // The pick and the mode switch are preferences commands that take the
  // connection down and build it again; the views meanwhile say
  // Disconnecting, then Disconnected while the node is probed.
  it.each([
    ['picking another node', 'node picker'],
    ['the mode switch', 'settings'],
  ])('%s while connected shows it connecting until the connection is back', async (_name, how) => {
    const prefs = { ...baseView().preferences, nodeId: 'node-2' };
    const connected = baseView({ connection: 'Connected', selectedNode: 'node-2', actualNode: 'node-2', preferences: prefs });
    const sp = await open(connected);
    const p = sp.page;
    const answer = deferred<CommandResult>();
    sp.responder = (cmd, v) => (cmd.type === 'preferences' ? answer.promise : { ok: true, state: v });
    if (how === 'node picker') {
      await p.locator('.node-card').click();
      const dialog = p.getByRole('dialog', { name: '选择线路' });
      await dialog.getByRole('button', { name: /Osaka 03/ }).click();
      await dialog.waitFor({ state: 'detached' });
    } else {
      await p.getByRole('button', { name: '设置' }).click();
      await p.getByRole('switch', { name: '全局代理' }).click();
    }
    await expect.poll(() => sp.types().filter((t) => t !== 'probe-nodes')).toEqual(['state', 'preferences']);
    const heading = () => p.locator('.state-heading').innerText();
    const line = () => p.locator('.quiet').innerText();
    for (const connection of ['Disconnecting', 'Disconnected', 'Preparing', 'Connecting'] as const) {
      await sp.push({ ...connected, connection, actualNode: null });
      await expect.poll(heading).toBe('正在连接…');
      expect(await line()).toBe('请稍候');
      expect(await p.locator('.power.working').count()).toBe(1);
      expect(await p.getByRole('button', { name: '断开连接', exact: true }).count()).toBe(1);
    }
    answer.resolve({ ok: true, state: connected });
    await expect.poll(heading).toBe('已连接');
    // A pick that rebuilt nothing leaves the line to the view.
    await sp.push({ ...connected, connection: 'Disconnected' });
    await expect.poll(heading).toBe('未连接');
    expect(await line()).toBe('点击按钮开始');
  });

  it('a failed connect shows the problem line and no toast; a failed preference change shows a toast', async () => {
    const sp = await open(baseView());
    const p = sp.page;
    sp.responder = (cmd, v) => {
      const code = cmd.type === 'connect' ? 'CONNECT_TIMEOUT' : 'STORAGE_FAILED';
      return { ok: false, state: { ...v, error: code }, error: code };
    };
    await p.getByRole('button', { name: '连接', exact: true }).click();
    await p.locator('.problem').getByText('这条线路暂时连不上').waitFor();
    expect(await p.getByRole('alert').count()).toBe(0);
    await p.getByRole('button', { name: '换个线路' }).click();
    await p.getByRole('dialog', { name: '选择线路' }).waitFor();
    await p.getByRole('button', { name: /Osaka 03/ }).click();
    await p.getByRole('alert').filter({ hasText: '无法安全保存数据，本次变更未提交' }).waitFor();
  });
});

describe('problem line', () => {
  it.each([
    ['NETWORK_CONFLICT', 'Disconnected', '其他加速软件正在占用网络，请先关闭它', null, null],
    ['RATE_LIMITED', 'Disconnected', '请求过于频繁，请稍后重试', '上报问题', 'settings'],
    ['ACCOUNT_EXPIRED', 'Disconnected', '套餐已到期', '去续费', 'open-link'],
    ['COMPONENTS_UNAVAILABLE', 'Disconnected', '网络组件需要修复', '修复', 'repair'],
    ['PERMISSION_REQUIRED', 'Disconnected', '需要允许系统授权才能连接', '重新连接', 'connect'],
    ['CONNECT_TIMEOUT', 'Connected', null, null, null],
  ])('%s while %s', async (error, connection, text, action, effect) => {
    const sp = await open(baseView({ error, connection: connection as ConnectionState }));
    const p = sp.page;
    if (text === null) {
      expect(await p.locator('.problem').count()).toBe(0);
      expect(await p.locator('.quiet').innerText()).toBe('智能分流 · 国内网站不受影响');
      return;
    }
    expect(await p.locator('.problem > span').innerText()).toBe(text);
    const buttons = p.locator('.problem button');
    if (action === null) return expect(await buttons.count()).toBe(0);
    expect(await buttons.innerText()).toBe(action);
    await buttons.click();
    if (effect === 'settings') {
      await p.getByRole('dialog', { name: '设置' }).waitFor();
      const dialog = p.getByRole('dialog', { name: '设置' });
      expect(await dialog.getByRole('button', { name: /^上报问题/ }).getAttribute('aria-expanded')).toBe('true');
      expect(await p.getByRole('textbox', { name: '问题描述' }).count()).toBe(1);
    } else {
      await expect.poll(() => sp.types()).toEqual(['state', effect]);
    }
  });
});

describe('node card and plan card', () => {
  it.each([
    [{ selectedNode: 'node-1' }, 'Tokyo 01', '86 ms', 'fast'],
    [{ selectedNode: 'node-4' }, 'Osaka 03', '640 ms', 'slow'],
    [{ selectedNode: 'gone' }, '原线路已下线，请重新选择', null, null],
    [{ selectedNode: null, actualNode: 'node-2' }, '自动选择', null, null],
    [{ selectedNode: null, actualNode: 'node-2', connection: 'Connected' as const }, 'Hong Kong 02', '312 ms', 'ok'],
  ])('%j shows %s', async (over, name, latency, cls) => {
    const sp = await open(baseView(over));
    const card = sp.page.locator('.node-card');
    expect(await card.locator('.node-name').innerText()).toBe(name);
    const lat = card.locator('.latency');
    if (latency === null) return expect(await lat.count()).toBe(0);
    expect(await lat.innerText()).toBe(latency);
    expect(await lat.getAttribute('class')).toContain(cls);
  });

  const account = baseView().account!;
  it.each([
    ['traffic at 90 percent warns', { usedBytes: String(9 * GIB) }, {}, '剩余 30 天', '已用 9 GB / 10 GB', '90', true],
    ['just under 90 percent', { usedBytes: String(9 * GIB - 1) }, {}, '剩余 30 天', '已用 8.9 GB / 10 GB', '89.9', false],
    ['7 days left warns', { expiresAt: new Date(NOW + 7 * DAY).toISOString() }, {}, '剩余 7 天', '已用 3 GB / 10 GB', '30', true],
    ['7 days and 1 ms', { expiresAt: new Date(NOW + 7 * DAY + 1).toISOString() }, {}, '剩余 8 天', '已用 3 GB / 10 GB', '30', false],
    ['unlimited time, quota 0 hides the bar', { expiryKind: 'unlimited' as const, quotaBytes: '0' }, {}, '长期有效', null, null, false],
    ['traffic summary off', {}, { showTrafficSummary: false }, '剩余 30 天', null, null, false],
    ['expired plan warns', {}, { error: 'ACCOUNT_EXPIRED' }, '剩余 30 天', '已用 3 GB / 10 GB', '30', true],
  ])('%s', async (_n, acc, over, expiry, traffic, percent, warning) => {
    const sp = await open(baseView({ account: { ...account, ...acc }, ...over }));
    const plan = sp.page.getByRole('region', { name: '套餐' });
    expect(await plan.locator('.plan-line').first().locator('span').first().innerText()).toBe(expiry);
    const bar = plan.getByRole('progressbar', { name: '流量用量' });
    if (traffic === null) {
      expect(await plan.locator('.traffic').count()).toBe(0);
      expect(await bar.count()).toBe(0);
    } else {
      expect(await plan.locator('.traffic').innerText()).toBe(traffic);
      expect(await bar.getAttribute('aria-valuenow')).toBe(percent);
    }
    expect((await plan.getAttribute('class'))!.includes('warning')).toBe(warning);
    const renew = plan.getByRole('button', { name: '续费' });
    expect(await renew.getAttribute('class')).toBe(warning ? 'primary small' : 'link');
    await renew.click();
    await expect.poll(() => sp.sent.at(-1)).toEqual({ type: 'open-link', link: 'renew' });
  });

  it('renewal return, announcement and the update pill', async () => {
    const sp = await open(
      baseView({
        pendingRenewal: true,
        announcement: '今晚 23:00 维护\n约 30 分钟',
        download: { status: 'ready', version: '1.3.0', received: 10, total: 10, error: null },
      }),
    );
    const p = sp.page;
    expect(await p.locator('.announcement').innerText()).toBe('今晚 23:00 维护\n约 30 分钟');
    await p.getByRole('button', { name: '已经续费？点这里刷新' }).click();
    await p.getByRole('button', { name: '新版本已下载 · 点击重启更新' }).click();
    await expect.poll(() => sp.types()).toEqual(['state', 'renewal-return', 'install-update']);
    // An answer still on its way would bring back the view it carries.
    await sp.settled();
    await sp.push(baseView());
    await expect.poll(() => p.getByRole('button', { name: '新版本已下载 · 点击重启更新' }).count()).toBe(0);
    await expect.poll(() => p.getByRole('button', { name: '已经续费？点这里刷新' }).count()).toBe(0);
    await expect.poll(() => p.locator('.announcement').count()).toBe(0);
  });
});

describe('application root', () => {
  it.each([
    ['never answers', '() => new Promise(() => {})', '正在打开…'],
    ['is refused', "() => Promise.reject(new Error('down'))", '客户端没有正常启动，请重新打开'],
  ])('before the first view, when the first state call %s, the loading screen says %s', async (_n, command, text) => {
    const ctx = await env.browser.newContext({ viewport: { width: 420, height: 700 } });
    try {
      const page = await ctx.newPage();
      await page.addInitScript(`window.kestrune = { command: ${command}, subscribe: () => () => {} };`);
      await page.goto(env.url);
      await page.locator('main.loading').getByText(text).waitFor();
      expect(await page.locator('main.loading svg').count()).toBe(1);
      expect(await page.getByRole('heading').count()).toBe(0);
    } finally {
      await ctx.close();
    }
  });

  it('a second toast replaces the first and lasts five seconds from its own start', async () => {
    const sp = await open(baseView());
    const p = sp.page;
    await p.clock.install();
    sp.responder = (cmd, v) => ({ ok: false, state: v, error: cmd.type === 'repair' ? 'RATE_LIMITED' : 'STORAGE_FAILED' });
    await p.getByRole('button', { name: '设置' }).click();
    await p.getByRole('button', { name: '修复', exact: true }).click();
    await p.getByRole('alert').filter({ hasText: '请求过于频繁' }).waitFor();
    await p.clock.runFor(3000);
    await p.getByRole('switch', { name: '全局代理' }).click();
    await p.getByRole('alert').filter({ hasText: '无法安全保存数据' }).waitFor();
    expect(await p.getByRole('alert').count()).toBe(1);
    await p.clock.runFor(4000);
    expect(await p.getByRole('alert').count()).toBe(1);
    await p.clock.runFor(1100);
    await p.getByRole('alert').waitFor({ state: 'detached' });
  });

  it('follows the theme of the view and shows the preview chip', async () => {
    const sp = await open(baseView({ demo: true }));
    const p = sp.page;
    const theme = () => p.evaluate(() => document.documentElement.dataset.theme);
    const bg = () => p.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await theme()).toBe('light');
    expect(await bg()).toBe('rgb(247, 248, 251)');
    expect(await p.locator('.top-bar .chip').innerText()).toBe('预览');
    await sp.push(baseView({ preferences: { ...baseView().preferences, theme: 'dark' } }));
    await expect.poll(theme).toBe('dark');
    expect(await bg()).toBe('rgb(19, 21, 30)');
    expect(await p.locator('.top-bar .chip').count()).toBe(0);
  });
});

describe('narrow window', () => {
  const long = '年度套餐（高级版 · 含 IPLC 专线 · 不限设备数量 · 全球加速）';
  it.each([
    ['warning, long plan name', long, 3],
    ['warning, short plan name', '年度套餐', 3],
    ['no warning, long plan name', long, 30],
  ])('at 360x600, %s: "续费" on one line inside the card', async (_n, planName, days) => {
    const account = { ...baseView().account!, planName, expiresAt: new Date(NOW + days * DAY).toISOString() };
    const sp = await open(baseView({ account }), { viewport: { width: 360, height: 600 } });
    const renew = sp.page.getByRole('button', { name: '续费', exact: true });
    expect(await renew.getAttribute('class')).toBe(days <= 7 ? 'primary small' : 'link');
    const m = await renew.evaluate((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
      const card = b.closest('.plan-card')!.getBoundingClientRect();
      const own = b.getBoundingClientRect();
      const name = b.closest('.plan-card')!.querySelector('.plan-name')!.getBoundingClientRect();
      return {
        lines,
        inside: own.left >= card.left && own.right <= card.right,
        clear: name.right <= own.left,
        nameInside: name.left >= card.left && name.right <= card.right,
        pageWidth: document.documentElement.scrollWidth,
        clipped: b.scrollWidth > b.clientWidth,
      };
    });
    expect(m).toEqual({ lines: 1, inside: true, clear: true, nameInside: true, pageWidth: 360, clipped: false });
  });
});
