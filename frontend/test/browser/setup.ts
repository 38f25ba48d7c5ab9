import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { audit } from './a11y';
import type { Browser } from 'playwright-core';
import { launch, serveDist, type ScriptedPage } from './harness';

/**
 * One loopback server and one Chromium per test file, always stopped. Each
 * page a test leaves open is checked by axe-core as the test left it, so every
 * state the tests reach is held to WCAG AA, not only the screens drawn for it.
 */
export function useBrowser() {
  const env = {
    browser: null as unknown as Browser,
    url: '',
    pages: [] as ScriptedPage[],
    track(sp: ScriptedPage) {
      env.pages.push(sp);
      return sp;
    },
  };
  let server: Awaited<ReturnType<typeof serveDist>> | null = null;
  beforeAll(async () => {
    server = await serveDist();
    env.url = server.url;
    env.browser = await launch();
  });
  afterEach(async (ctx) => {
    const problems: string[] = [];
    for (const sp of env.pages.splice(0)) {
      try {
        if (ctx.task.result?.state !== 'fail' && !sp.page.isClosed()) problems.push(...(await audit(sp.page)));
      } finally {
        await sp.close();
      }
    }
    expect(problems, 'axe-core on the page as the test left it').toEqual([]);
  });
  afterAll(async () => {
    await env.browser?.close();
    await server?.close();
  });
  return env;
}
