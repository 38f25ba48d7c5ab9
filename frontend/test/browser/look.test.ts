import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { baseView, GIB, NOW, nodeView, ScriptedPage, screenshotDir } from './harness';
import { useBrowser } from './setup';
import { audit, focusRings } from './a11y';
import type { AppView } from '../../src/types';

const env = useBrowser();

const system = { ...baseView().preferences, theme: 'system' as const };
const nodes = [
  nodeView(1, { name: '🇭🇰 香港 01 · IPLC', region: 'HK', latency: 42, probe: 'healthy' }),
  nodeView(2, { name: '🇭🇰 香港 02', region: 'HK', latency: 268, probe: 'healthy' }),
  nodeView(3, { name: '🇯🇵 东京 01', region: 'JP', latency: 96, probe: 'healthy' }),
  nodeView(4, { name: '🇯🇵 大阪 02', region: 'JP', probe: 'testing' }),
  nodeView(5, { name: '🇸🇬 新加坡 01', region: 'SG', latency: 612, probe: 'healthy' }),
  nodeView(6, { name: '🇺🇸 洛杉矶 01', region: 'US', probe: 'timeout' }),
  nodeView(7, { name: '🇺🇸 圣何塞 Hysteria', region: 'US', compatible: false, reason: '不支持' }),
];
const view = (over: Partial<AppView> = {}) =>
  baseView({ nodes, preferences: system, selectedNode: 'node-3', account: { ...baseView().account!, usedBytes: String(Math.round(37.4 * GIB)), quotaBytes: String(200 * GIB) }, ...over });

const many = Array.from({ length: 14 }, (_, i) =>
  nodeView(i + 1, { name: `🇯🇵 东京 ${i + 1}`, region: 'JP', latency: 80 + i * 50, probe: 'healthy' }),
);
const openSettings = async (sp: ScriptedPage) => {
  await sp.page.getByRole('button', { name: '设置' }).click();
  await sp.page.getByRole('dialog').waitFor();
};
const openReport = async (sp: ScriptedPage) => {
  await openSettings(sp);
  const toggle = sp.page.getByRole('button', { name: /^上报问题/ });
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
};

type Screen = [string, AppView, (sp: ScriptedPage) => Promise<void>];
const screens: Screen[] = [
  ['login', view({ loggedIn: false, account: null, nodes: [] }), async () => {}],
  ['login-demo', view({ loggedIn: false, account: null, nodes: [], demo: true }), async () => {}],
  ['home-disconnected', view({ error: 'CONNECT_TIMEOUT' }), async () => {}],
  ['home-connected', view({ connection: 'Connected', actualNode: 'node-3', announcement: '本周六 02:00–04:00 例行维护，期间可能短暂断开。' }), async () => {}],
  ['home-connecting', view({ connection: 'Connecting', helperReady: false }), async () => {}],
  ['home-warning', view({
    demo: true,
    selectedNode: 'node-4',
    error: 'ACCOUNT_EXPIRED',
    pendingRenewal: true,
    download: { status: 'ready', version: '1.4.0', received: 1, total: 1, error: null },
    account: { ...baseView().account!, expiresAt: new Date(NOW + 3 * 86_400_000).toISOString(), usedBytes: String(190 * GIB), quotaBytes: String(200 * GIB) },
  }), async () => {}],
  ['home-slow-node', view({ selectedNode: 'node-5' }), async () => {}],
  ['home-toast', view(), async (sp) => {
    sp.responder = (_cmd, v) => ({ ok: false, state: v, error: 'STORAGE_FAILED' });
    await sp.page.getByRole('button', { name: '续费', exact: true }).click();
    await sp.page.getByRole('alert').waitFor();
  }],
  ['node-picker', view(), async (sp) => {
    await sp.page.locator('.node-card').click();
    await sp.page.getByRole('dialog').waitFor();
  }],
  ['node-picker-auto', view({ nodes: many, selectedNode: null }), async (sp) => {
    await sp.page.locator('.node-card').click();
    await sp.page.getByRole('searchbox').waitFor();
  }],
  ['node-picker-empty', view({ nodes: [], selectedNode: null }), async (sp) => {
    await sp.page.locator('.node-card').click();
    await sp.page.getByRole('dialog').waitFor();
  }],
  ['settings', view({ download: { status: 'downloading', version: '1.4.0', received: 6_300_000, total: 10_000_000, error: null } }), openSettings],
  ['settings-update', view({ environment: 'test', helperReady: false, preferences: { ...system, launchAtLogin: true, mode: 'global' }, download: { status: 'available', version: '1.4.0', received: 0, total: 0, error: null } }), openSettings],
  ['report', view(), async (sp) => {
    await openReport(sp);
    await sp.page.getByRole('textbox', { name: '问题描述' }).fill('晚上看视频很卡');
  }],
  ['report-sending', view({ report: { status: 'sending', code: null } }), openReport],
  ['report-failed', view({ report: { status: 'failed', code: null } }), openReport],
  ['report-export', view({ reportAvailable: false }), openReport],
  ['report-sent', view({ report: { status: 'sent', code: 'KX7-42QP' } }), async (sp) => {
    await openReport(sp);
    await sp.page.getByText('KX7-42QP').waitFor();
  }],
];

describe('every screen', () => {
  it.each(screens)('%s: every control is named, every text readable and every focus ring visible, in both themes', async (name, v, setup) => {
    const problems: string[] = [];
    for (const dark of [false, true]) {
      const sp = env.track(await ScriptedPage.open(env.browser, env.url, v, { dark }));
      await setup(sp);
      // Unnamed controls show up in the accessibility tree as a bare role.
      const tree = await sp.page.locator('body').ariaSnapshot();
      const unnamed = tree.split('\n').filter((l) => /^\s*- (button|switch|textbox|searchbox|progressbar|dialog)\s*(\[.*\])?:?\s*$/.test(l));
      expect(unnamed, tree).toEqual([]);
      const buttons = await sp.page.locator('button').evaluateAll((els) =>
        els.filter((b) => !b.closest('[inert]')).map((b) => b.getAttribute('aria-label') ?? b.textContent?.trim() ?? ''),
      );
      expect(buttons.filter((b) => b === '')).toEqual([]);
      const bg = await sp.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      expect(bg).toBe(dark ? 'rgb(19, 21, 30)' : 'rgb(247, 248, 251)');
      await sp.page.waitForTimeout(250);
      await sp.page.screenshot({ path: join(screenshotDir(), `${name}-${dark ? 'dark' : 'light'}.png`), animations: 'disabled' });
      // Every text run readable (WCAG AA), whatever the theme.
      const theme = dark ? 'dark' : 'light';
      for (const p of await audit(sp.page)) problems.push(`${theme}: ${p}`);
      const rings = await focusRings(sp.page);
      for (const p of rings.faults) problems.push(`${theme}: ${p}`);
      expect(rings.seen).toBeGreaterThan(0);
      expect(sp.errors).toEqual([]);
      await sp.close();
      env.pages.pop();
    }
    expect(problems).toEqual([]);
  });

  it.each([
    ['waiting', '() => new Promise(() => {})'],
    ['refused', "() => Promise.reject(new Error('down'))"],
  ])('the loading screen (%s) is readable in both themes', async (_n, command) => {
    const problems: string[] = [];
    for (const dark of [false, true]) {
      const ctx = await env.browser.newContext({ viewport: { width: 420, height: 700 }, colorScheme: dark ? 'dark' : 'light' });
      try {
        const page = await ctx.newPage();
        await page.addInitScript(`window.kestrune = { command: ${command}, subscribe: () => () => {} };`);
        await page.goto(env.url);
        await page.locator('main.loading p').waitFor();
        await page.waitForTimeout(100);
        problems.push(...(await audit(page)).map((p) => `${dark ? 'dark' : 'light'}: ${p}`));
      } finally {
        await ctx.close();
      }
    }
    expect(problems).toEqual([]);
  });

  it('tells where the screenshots are', () => {
    console.log(`screenshots: ${screenshotDir()}`);
    expect(screenshotDir()).toBeTruthy();
  });
});
