import { describe, expect, it } from 'vitest';
import { useBrowser } from './setup';

const env = useBrowser();

describe('preview backend in the browser', () => {
  it('shows the sample view and answers as the preview does', async () => {
    const ctx = await env.browser.newContext({ viewport: { width: 420, height: 700 }, colorScheme: 'light' });
    try {
      const p = await ctx.newPage();
      const errors: string[] = [];
      p.on('pageerror', (e) => errors.push(String(e)));
      await p.goto(env.url);
      await p.getByRole('heading', { name: '未连接' }).waitFor();
      expect(await p.locator('.top-bar .chip').innerText()).toBe('预览');
      const plan = p.getByRole('region', { name: '套餐' });
      expect(await plan.innerText()).toContain('剩余 19 天');
      expect(await plan.locator('.traffic').innerText()).toBe('已用 29.1 GB / 200 GB');
      expect(await plan.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('14.5');
      expect(await plan.locator('.plan-name').innerText()).toBe('标准套餐（示例）');
      expect(await p.locator('.node-name').innerText()).toBe('自动选择');
      // No components in the preview: connecting fails on the home screen itself.
      await p.getByRole('button', { name: '连接', exact: true }).click();
      await p.locator('.problem').getByText('网络组件需要修复').waitFor();
      expect(await p.getByRole('alert').count()).toBe(0);
      // Choosing a node is kept.
      await p.locator('.node-card').click();
      const dialog = p.getByRole('dialog', { name: '选择线路' });
      expect(await dialog.locator('.group-head').allInnerTexts()).toEqual(['🇯🇵 日本', '🇸🇬 新加坡', '🇭🇰 香港', '🇺🇸 美国']);
      await dialog.getByRole('button', { name: /Singapore 01/ }).click();
      await expect.poll(() => p.locator('.node-name').innerText()).toBe('Singapore 01');
      // Links are not configured in the preview.
      await p.getByRole('region', { name: '套餐' }).getByRole('button', { name: '续费' }).click();
      await p.getByRole('alert').filter({ hasText: '尚未配置并确认真实面板合同' }).waitFor();
      // Signing out leads to the login screen, where signing in is refused.
      await p.getByRole('button', { name: '设置' }).click();
      await p.getByRole('button', { name: '退出登录' }).click();
      await p.getByText('预览模式不能登录真实账号').waitFor();
      expect(errors).toEqual([]);
    } finally {
      await ctx.close();
    }
  });
});
