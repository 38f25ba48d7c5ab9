import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { baseView, launch, serveDist } from './harness';
import type { AppView } from '../../src/types';

const runtime = readFileSync(join(__dirname, 'fixtures/kestrune-runtime.js'), 'utf8');
const calls: Array<{ methodName: string; args: unknown[] }> = [];
let moduleLoads = 0;
let answerView: AppView = baseView();

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
beforeAll(async () => {
  server = await serveDist((path, body) => {
    if (path === '/assets/kestrune-runtime.js') {
      moduleLoads += 1;
      return { type: 'text/javascript', body: runtime };
    }
    if (path === '/_test/call') {
      const call = JSON.parse(body);
      calls.push(call);
      const type = call.args[0].type;
      const ok = type !== 'connect';
      return {
        type: 'application/json',
        body: JSON.stringify(ok ? { ok, state: answerView } : { ok, state: { ...answerView, error: 'PERMISSION_REQUIRED' }, error: 'PERMISSION_REQUIRED' }),
      };
    }
    return null;
  });
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe('native backend', () => {
  it('loads the runtime beside the page once, calls the bridge and takes pushed views', async () => {
    const ctx = await browser.newContext({ viewport: { width: 420, height: 700 } });
    try {
      const page = await ctx.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      // The shell's start-up script defines its page global before the page runs.
      await page.addInitScript(() => Object.defineProperty(window, '__kestruneHost', { value: {} }));
      await page.goto(server.url);
      await page.getByRole('heading', { name: '未连接' }).waitFor();
      expect(calls).toEqual([{ methodName: 'kestrune.Bridge.Command', args: [{ type: 'state' }] }]);

      const pushed = baseView({ connection: 'Connected', brand: 'Pushed Brand' });
      await page.evaluate((json) => {
        window.dispatchEvent(new CustomEvent('test-runtime:event', { detail: { name: 'kestrune:state', data: json } }));
      }, JSON.stringify(pushed));
      await page.getByRole('heading', { name: '已连接' }).waitFor();
      expect(await page.locator('.top-title').innerText()).toBe('Pushed Brand');

      await page.evaluate((json) => {
        window.dispatchEvent(new CustomEvent('test-runtime:event', { detail: { name: 'kestrune:state', data: json } }));
      }, JSON.stringify(baseView()));
      await page.getByRole('button', { name: '连接', exact: true }).click();
      await page.locator('.problem').getByText('需要允许系统授权才能连接').waitFor();
      expect(calls.map((c) => c.args[0])).toEqual([{ type: 'state' }, { type: 'connect' }]);
      expect(moduleLoads).toBe(1);
      expect(errors).toEqual([]);
    } finally {
      await ctx.close();
    }
  });

  it.each([
    ['never arrives', '正在打开…'],
    ['is refused', '客户端没有正常启动，请重新打开'],
  ])('when the runtime %s the window still shows the loading screen, saying %s', async (how, text) => {
    const ctx = await browser.newContext({ viewport: { width: 420, height: 700 } });
    try {
      const page = await ctx.newPage();
      await page.route('**/assets/kestrune-runtime.js', (route) =>
        how === 'is refused' ? route.fulfill({ status: 404, body: '' }) : new Promise(() => {}),
      );
      await page.addInitScript(() => Object.defineProperty(window, '__kestruneHost', { value: {} }));
      const before = calls.length;
      await page.goto(server.url, { waitUntil: 'commit' });
      await page.locator('main.loading').getByText(text).waitFor({ timeout: 3000 });
      expect(calls.length).toBe(before);
    } finally {
      await ctx.close();
    }
  });
});
