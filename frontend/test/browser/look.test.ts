import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { baseView, GIB, nodeView, ScriptedPage, screenshotDir } from './harness';
import { useBrowser } from './setup';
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

type Screen = [string, AppView, (sp: ScriptedPage) => Promise<void>];
const screens: Screen[] = [
  ['login', view({ loggedIn: false, account: null, nodes: [] }), async () => {}],
  ['home-disconnected', view({ error: 'CONNECT_TIMEOUT' }), async () => {}],
  ['home-connected', view({ connection: 'Connected', actualNode: 'node-3', announcement: '本周六 02:00–04:00 例行维护，期间可能短暂断开。' }), async () => {}],
  ['home-connecting', view({ connection: 'Connecting', helperReady: false }), async () => {}],
  ['node-picker', view(), async (sp) => {
    await sp.page.locator('.node-card').click();
    await sp.page.getByRole('dialog').waitFor();
  }],
  ['settings', view({ download: { status: 'downloading', version: '1.4.0', received: 6_300_000, total: 10_000_000, error: null } }), async (sp) => {
    await sp.page.getByRole('button', { name: '设置' }).click();
    await sp.page.getByRole('dialog').waitFor();
  }],
  ['report', view(), async (sp) => {
    await sp.page.getByRole('button', { name: '设置' }).click();
    await sp.page.getByRole('button', { name: /^上报问题/ }).click();
    await sp.page.getByRole('textbox', { name: '问题描述' }).fill('晚上看视频很卡');
  }],
  ['report-sent', view({ report: { status: 'sent', code: 'KX7-42QP' } }), async (sp) => {
    await sp.page.getByRole('button', { name: '设置' }).click();
    await sp.page.getByText('KX7-42QP').waitFor();
  }],
];

describe('every screen', () => {
  it.each(screens)('%s: every control is named, and the screen is drawn in both themes', async (name, v, setup) => {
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
      await sp.page.waitForTimeout(150);
      await sp.page.screenshot({ path: join(screenshotDir(), `${name}-${dark ? 'dark' : 'light'}.png`), animations: 'disabled' });
      expect(sp.errors).toEqual([]);
      await sp.close();
      env.pages.pop();
    }
  });

  it('tells where the screenshots are', () => {
    console.log(`screenshots: ${screenshotDir()}`);
    expect(screenshotDir()).toBeTruthy();
  });
});
