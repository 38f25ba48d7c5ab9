import { afterAll, afterEach, beforeAll } from 'vitest';
import type { Browser } from 'playwright-core';
import { launch, serveDist, type ScriptedPage } from './harness';

/** One loopback server and one Chromium per test file, always stopped. */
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
  afterEach(async () => {
    for (const sp of env.pages.splice(0)) await sp.close();
  });
  afterAll(async () => {
    await env.browser?.close();
    await server?.close();
  });
  return env;
}
