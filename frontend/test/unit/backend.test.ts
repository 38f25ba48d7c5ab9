import { describe, expect, it, vi } from 'vitest';
import {
  BRIDGE_COMMAND,
  STATE_EVENT,
  nativeBackend,
  previewBackend,
  runtimeSettled,
  sampleView,
  selectBackend,
  type PageRuntime,
} from '../../src/backend';
import type { AppView, Command, UiBackend } from '../../src/types';

const DAY = 86_400_000;
const T0 = 1767225600000;

describe('preview backend', () => {
  it('starts with the sample view', () => {
    const v = sampleView(T0);
    expect(v).toMatchObject({
      version: '0.1.0',
      environment: 'test',
      demo: true,
      loggedIn: true,
      connection: 'Disconnected',
      selectedNode: null,
      sync: 'Fresh',
      lastSync: T0,
      usableUntil: T0 + DAY,
      error: null,
      storage: 'memory',
      helperReady: false,
      policy: '使用内置设置',
      update: '更新发布源尚未配置',
      rules: '使用内置大陆分流规则',
      reportAvailable: false,
      report: { status: 'idle', code: null },
      download: { status: 'idle', version: null, received: 0, total: 0, error: null },
      links: { website: true, renew: true, help: true },
      preferences: { mode: 'rule', nodeId: null, autoConnect: false, launchAtLogin: false, closeBehavior: 'tray', theme: 'system' },
    });
    expect(v.account).toMatchObject({
      planName: '标准套餐（示例）',
      expiryKind: 'finite',
      quotaKind: 'finite',
      quotaBytes: '214748364800',
      usedBytes: '31353261260',
    });
    expect(Date.parse(v.account!.expiresAt!)).toBe(T0 + 19 * DAY);
    expect(v.account!.email).toMatch(/^.{1,2}\*\*\*@/u);
    expect(v.nodes.map((n) => [n.name, n.region])).toEqual([
      ['🇯🇵 Tokyo 01', 'JP'],
      ['🇸🇬 Singapore 01', 'SG'],
      ['🇭🇰 Hong Kong 01', 'HK'],
      ['🇺🇸 Los Angeles 01', 'US'],
    ]);
    for (const [i, n] of v.nodes.entries()) {
      expect(n.id).toHaveLength(64);
      expect(BigInt(n.id)).toBe(BigInt(i + 1));
      expect(n).toMatchObject({ group: '示例节点', protocol: 'vless', compatible: true, latency: null, probe: 'untested' });
    }
  });

  const cases: Array<[Command, string | null, (v: AppView) => void]> = [
    [{ type: 'connect' }, 'COMPONENTS_UNAVAILABLE', () => {}],
    [{ type: 'repair' }, 'COMPONENTS_UNAVAILABLE', () => {}],
    [{ type: 'probe-nodes', nodeIds: ['a'] }, 'COMPONENTS_UNAVAILABLE', () => {}],
    [{ type: 'login', email: 'a@b.cc', password: 'x' }, 'CONFIGURATION_REQUIRED', (v) => expect(v.loggedIn).toBe(true)],
    [{ type: 'open-link', link: 'renew' }, 'CONFIGURATION_REQUIRED', () => {}],
    [{ type: 'diagnostics' }, 'CONFIGURATION_REQUIRED', () => {}],
    [{ type: 'download-update' }, 'CONFIGURATION_REQUIRED', () => {}],
    [{ type: 'install-update' }, 'CONFIGURATION_REQUIRED', () => {}],
    [{ type: 'sync' }, null, (v) => expect([v.lastSync, v.sync]).toEqual([T0 + 5000, 'Fresh'])],
    [{ type: 'renewal-return' }, null, (v) => expect(v.lastSync).toBe(T0 + 5000)],
    [{ type: 'state' }, null, (v) => expect(v.lastSync).toBe(T0)],
    [{ type: 'logout' }, null, (v) => expect([v.loggedIn, v.account, v.nodes]).toEqual([false, null, []])],
    [
      {
        type: 'preferences',
        preferences: { mode: 'global', nodeId: 'n1', autoConnect: true, launchAtLogin: true, closeBehavior: 'ask', theme: 'dark' },
      },
      null,
      (v) => {
        expect(v.selectedNode).toBe('n1');
        expect(v.preferences).toEqual({ mode: 'global', nodeId: 'n1', autoConnect: true, launchAtLogin: true, closeBehavior: 'ask', theme: 'dark' });
      },
    ],
  ];

  it.each(cases)('%j answers %s', async (cmd, code, check) => {
    let now = T0;
    const b = previewBackend(() => now);
    const pushed: AppView[] = [];
    b.subscribe((v) => pushed.push(v));
    now = T0 + 5000;
    const r = await b.command(cmd);
    expect(r.ok).toBe(code === null);
    expect(r.error).toBe(code ?? undefined);
    expect('error' in r).toBe(code !== null);
    expect(r.state.error).toBe(code);
    expect(r.state.now).toBe(T0 + 5000);
    expect(pushed).toEqual([r.state]);
    check(r.state);
  });

  it('a later success clears the error, and a removed listener hears nothing', async () => {
    const b = previewBackend(() => T0);
    const heard: Array<string | null> = [];
    const off = b.subscribe((v) => heard.push(v.error));
    await b.command({ type: 'connect' });
    await b.command({ type: 'state' });
    off();
    await b.command({ type: 'connect' });
    expect(heard).toEqual(['COMPONENTS_UNAVAILABLE', null]);
  });
});

function fakeRuntime() {
  const handlers = new Map<string, Set<(d: unknown) => void>>();
  const runtime: PageRuntime & { emit(e: string, d: unknown): void; calls: unknown[][] } = {
    calls: [],
    async callByName(method, args) {
      runtime.calls.push([method, ...args]);
      return JSON.stringify({ ok: true, state: { brand: 'from native' } });
    },
    on(event, listener) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(listener);
      return () => set!.delete(listener);
    },
    emit(e, d) {
      for (const l of handlers.get(e) ?? []) l(d);
    },
  };
  return runtime;
}

describe('native backend', () => {
  it('loads the runtime once, lazily, and calls the bridge with the command', async () => {
    const rt = fakeRuntime();
    const load = vi.fn(async () => rt);
    const b = nativeBackend(load);
    expect(load).not.toHaveBeenCalled();
    const [a, c] = await Promise.all([b.command({ type: 'state' }), b.command({ type: 'report', note: 'x' })]);
    expect(load).toHaveBeenCalledTimes(1);
    expect(a).toEqual({ ok: true, state: { brand: 'from native' } });
    expect(c.ok).toBe(true);
    expect(rt.calls).toEqual([
      [BRIDGE_COMMAND, { type: 'state' }],
      [BRIDGE_COMMAND, { type: 'report', note: 'x' }],
    ]);
  });

  it('hands pushed views to listeners, decoding JSON text, until removed', async () => {
    const rt = fakeRuntime();
    const b = nativeBackend(async () => rt);
    const seen: unknown[] = [];
    const off = b.subscribe((v) => seen.push(v));
    await b.command({ type: 'state' });
    rt.emit(STATE_EVENT, '{"brand":"one"}');
    rt.emit(STATE_EVENT, { brand: 'two' });
    rt.emit('other', '{"brand":"no"}');
    off();
    rt.emit(STATE_EVENT, '{"brand":"three"}');
    expect(seen).toEqual([{ brand: 'one' }, { brand: 'two' }]);
  });

  it('never registers a listener removed before the runtime arrived', async () => {
    const rt = fakeRuntime();
    let release!: (r: PageRuntime) => void;
    const b = nativeBackend(() => new Promise((r) => (release = r)));
    const seen: unknown[] = [];
    const off = b.subscribe((v) => seen.push(v));
    off();
    release(rt);
    await new Promise((r) => setTimeout(r, 0));
    rt.emit(STATE_EVENT, '{"brand":"late"}');
    expect(seen).toEqual([]);
  });

  it('rejects commands when the runtime cannot load', async () => {
    const b = nativeBackend(async () => {
      throw new Error('no runtime');
    });
    await expect(b.command({ type: 'state' })).rejects.toThrow('no runtime');
  });
});

describe('backend selection', () => {
  const scripted: UiBackend = { command: async () => ({ ok: true, state: sampleView(0) }), subscribe: () => () => {} };
  it.each([
    ['a kestrune object wins', { kestrune: scripted, __kestruneHost: {} }, 'scripted'],
    ['the shell global', { __kestruneHost: {} }, 'native'],
    ['a web view message port', { chrome: { webview: { postMessage() {} } } }, 'native'],
    ['a WebKit message handler', { webkit: { messageHandlers: { __kestruneHost: { postMessage() {} } } } }, 'native'],
    ['a WebKit handler of another name', { webkit: { messageHandlers: { other: { postMessage() {} } } } }, 'preview'],
    ['nothing', {}, 'preview'],
  ])('%s', async (_name, w, kind) => {
    const b = selectBackend(w as unknown as Window);
    if (kind === 'scripted') return expect(b).toBe(scripted);
    expect(b).not.toBe(scripted);
    if (kind === 'preview') {
      // The preview answers on its own, with the sample view.
      const r = await b.command({ type: 'state' });
      expect(r.state.demo).toBe(true);
    } else {
      // The native one needs the shell's runtime, which a plain process lacks.
      await expect(b.command({ type: 'state' })).rejects.toBeDefined();
    }
  });
});

describe('waiting for the runtime before the first render', () => {
  const runtime = {} as PageRuntime;
  it.each<[string, (() => Promise<PageRuntime>) | null, number]>([
    ['no runtime: at once', null, 0],
    ['a runtime that loads after 40 ms', () => new Promise((ok) => setTimeout(() => ok(runtime), 40)), 40],
    ['a runtime that fails after 30 ms', () => new Promise((_ok, no) => setTimeout(() => no(new Error('gone')), 30)), 30],
    ['a runtime that never loads: the limit', () => new Promise(() => {}), 250],
  ])('%s', async (_name, loader, at) => {
    vi.useFakeTimers();
    try {
      const load = loader?.();
      load?.catch(() => {});
      let settled = -1;
      const start = Date.now();
      const b = { command: async () => ({ ok: true, state: sampleView(0) }), subscribe: () => () => {}, runtime: load };
      void runtimeSettled(b, 250).then(() => (settled = Date.now() - start));
      await vi.advanceTimersByTimeAsync(at === 0 ? 0 : at - 1);
      if (at > 0) expect(settled).toBe(-1);
      await vi.advanceTimersByTimeAsync(1);
      expect(settled).toBe(at);
      // Nothing left behind: the limit's timer is cleared once the runtime settles.
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
