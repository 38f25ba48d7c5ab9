import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import type { AppView, Command, CommandResult, NodeView } from '../../src/types';

export const DIST = resolve(__dirname, '../../dist');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
// The policy the shell sends: the page's own meta policy, read from the page.
function pagePolicy(): string {
  const html = readFileSync(resolve(__dirname, '../../index.html'), 'utf8');
  const found = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html);
  if (!found) throw new Error('index.html carries no content-security policy');
  return `${found[1]}; frame-ancestors 'none'`;
}
const CSP = pagePolicy();
const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

/** Serves the built page on loopback with the shell's content-security policy. */
export type ExtraRoute = (path: string, body: string) => { type: string; body: string } | null;

export async function serveDist(extra?: ExtraRoute): Promise<{ url: string; close(): Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`build the page first: ${DIST} is missing`);
  const server: Server = createServer(async (req, res) => {
    if (extra) {
      const chunks: Buffer[] = [];
      for await (const c of req) chunks.push(c as Buffer);
      const answer = extra(new URL(req.url ?? '/', 'http://x').pathname, Buffer.concat(chunks).toString('utf8'));
      if (answer) {
        res.writeHead(200, { 'content-type': answer.type, 'content-security-policy': CSP });
        return void res.end(answer.body);
      }
    }
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    // Browsers ask for an icon the page does not have.
    if (path === '/favicon.ico') return void res.writeHead(204).end();
    const file = join(DIST, path === '/' ? 'index.html' : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'content-security-policy': CSP });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--lang=zh-CN'] });
}

const DAY = 86_400_000;
export const NOW = 1767225600000;
export const GIB = 1073741824;

export function nodeView(i: number, over: Partial<NodeView> = {}): NodeView {
  return {
    id: `node-${i}`,
    name: `Node ${i}`,
    group: 'g',
    region: 'JP',
    protocol: 'vless',
    compatible: true,
    reason: null,
    latency: null,
    probe: 'untested',
    ...over,
  };
}

export function baseView(over: Partial<AppView> = {}): AppView {
  return {
    brand: 'Kestrune Network',
    version: '1.2.3',
    environment: 'production',
    demo: false,
    loggedIn: true,
    account: {
      email: 'al***@example.com',
      planName: '年度套餐',
      expiryKind: 'finite',
      expiresAt: new Date(NOW + 30 * DAY).toISOString(),
      quotaKind: 'finite',
      usedBytes: String(3 * GIB),
      quotaBytes: String(10 * GIB),
      observedAt: new Date(NOW).toISOString(),
      status: '套餐可用',
    },
    connection: 'Disconnected',
    selectedNode: null,
    actualNode: null,
    sync: 'Fresh',
    lastSync: NOW,
    usableUntil: NOW + DAY,
    error: null,
    nodes: [
      nodeView(1, { name: '🇯🇵 Tokyo 01', region: 'JP', latency: 86, probe: 'healthy' }),
      nodeView(2, { name: '🇭🇰 Hong Kong 02', region: 'HK', latency: 312, probe: 'healthy' }),
      nodeView(3, { name: '🇺🇸 Los Angeles 01', region: 'US', probe: 'timeout' }),
      nodeView(4, { name: '🇯🇵 Osaka 03', region: 'JP', latency: 640, probe: 'healthy' }),
      nodeView(5, { name: 'Relay', region: null, compatible: false, reason: 'x' }),
    ],
    preferences: { mode: 'rule', nodeId: null, autoConnect: true, launchAtLogin: false, closeBehavior: 'ask', theme: 'light' },
    storage: 'encrypted',
    helperReady: true,
    policy: '已验证策略 v3',
    announcement: null,
    update: '已是最新版本',
    manualUpdate: false,
    pendingRenewal: false,
    download: { status: 'idle', version: null, received: 0, total: 0, error: null },
    rules: '规则已更新',
    showTrafficSummary: true,
    links: { website: true, renew: true, help: true },
    report: { status: 'idle', code: null },
    reportAvailable: true,
    now: NOW,
    ...over,
  };
}

type Answer = CommandResult | 'reject' | Promise<CommandResult | 'reject'>;
export type Responder = (cmd: Command, view: AppView) => Answer;

/**
 * The page with a scripted window.kestrune: every command is recorded and
 * answered by the responder (by default ok with the current view); views can
 * be pushed at any time.
 */
export class ScriptedPage {
  sent: Command[] = [];
  view: AppView;
  responder: Responder = (_cmd, view) => ({ ok: true, state: view });
  errors: string[] = [];

  private constructor(
    readonly page: Page,
    view: AppView,
  ) {
    this.view = view;
  }

  static async open(
    browser: Browser,
    url: string,
    view: AppView,
    opts: { dark?: boolean; viewport?: { width: number; height: number } } = {},
  ) {
    const context = await browser.newContext({
      viewport: opts.viewport ?? { width: 420, height: 700 },
      colorScheme: opts.dark ? 'dark' : 'light',
      locale: 'zh-CN',
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
    const page = await context.newPage();
    const sp = new ScriptedPage(page, view);
    page.on('pageerror', (e) => sp.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') sp.errors.push(m.text());
    });
    await page.exposeFunction('__kestruneAnswer', async (cmd: Command) => {
      sp.sent.push(cmd);
      const a = await sp.responder(cmd, sp.view);
      if (a === 'reject') return { reject: true };
      sp.view = a.state;
      return a;
    });
    await page.addInitScript(() => {
      const listeners = new Set<(v: unknown) => void>();
      const w = window as unknown as Record<string, unknown>;
      w.__kestrunePush = (v: unknown) => listeners.forEach((l) => l(v));
      w.kestrune = {
        async command(cmd: unknown) {
          const a = await (w.__kestruneAnswer as (c: unknown) => Promise<{ reject?: boolean }>)(cmd);
          w.__kestruneAnswered = ((w.__kestruneAnswered as number | undefined) ?? 0) + 1;
          if (a.reject) throw new Error('bridge failed');
          return a;
        },
        subscribe(l: (v: unknown) => void) {
          listeners.add(l);
          return () => listeners.delete(l);
        },
      };
    });
    await page.goto(url);
    await page.getByRole('heading').first().waitFor();
    return sp;
  }

  async push(view: AppView) {
    this.view = view;
    await this.page.evaluate((v) => (window as unknown as { __kestrunePush(v: unknown): void }).__kestrunePush(v), view);
  }

  /** Waits until the page holds the answer to every command sent so far and has had a turn to apply it. */
  async settled() {
    await this.page.waitForFunction(
      (n) => ((window as unknown as { __kestruneAnswered?: number }).__kestruneAnswered ?? 0) >= n,
      this.sent.length,
    );
    await this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  types() {
    return this.sent.map((c) => c.type);
  }

  async close() {
    await this.page.context().close();
  }
}

/** A deferred answer the test releases when it wants. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

let shotDir: string | null = null;
export function screenshotDir(): string {
  if (!shotDir) {
    shotDir = process.env.SCREENSHOT_DIR ?? mkdtempSync(join(tmpdir(), 'kestrune-shots-'));
  }
  return shotDir;
}
