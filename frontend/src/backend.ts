import { maskEmail, regionFlag } from './format';
import type { AppView, Command, CommandResult, NodeView, Preferences, UiBackend } from './types';

// What the shell provides on this build: a page global its start-up script
// defines, and the runtime module it serves beside the page's own script. The
// module posts each call to the shell's runtime path and hands on the views
// the shell pushes (as JSON text, parsed there).
export const SHELL_GLOBAL = '__kestruneHost';
export const RUNTIME_MODULE = './kestrune-runtime.js';
export const BRIDGE_COMMAND = 'kestrune.Bridge.Command';
export const STATE_EVENT = 'kestrune:state';

export interface PageRuntime {
  callByName(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, listener: (data: unknown) => void): () => void;
}

type HostWindow = Window & {
  kestrune?: UiBackend;
  chrome?: { webview?: { postMessage?: unknown } };
  webkit?: { messageHandlers?: Record<string, { postMessage?: unknown } | undefined> };
};

function decode<T>(value: unknown): T {
  return (typeof value === 'string' ? JSON.parse(value) : value) as T;
}

export function nativeBackend(load: () => Promise<PageRuntime>): UiBackend {
  let runtime: Promise<PageRuntime> | null = null;
  const ready = () => (runtime ??= load());
  return {
    async command(cmd: Command) {
      const rt = await ready();
      return decode<CommandResult>(await rt.callByName(BRIDGE_COMMAND, [cmd]));
    },
    subscribe(listener) {
      let cancelled = false;
      let off: (() => void) | null = null;
      ready().then(
        (rt) => {
          if (!cancelled) off = rt.on(STATE_EVENT, (data) => listener(decode<AppView>(data)));
        },
        () => {},
      );
      return () => {
        cancelled = true;
        off?.();
        off = null;
      };
    },
  };
}

function loadRuntime(): Promise<PageRuntime> {
  const url = new URL(RUNTIME_MODULE, import.meta.url).href;
  return import(/* @vite-ignore */ url) as Promise<PageRuntime>;
}

export function hasNativeHost(w: HostWindow): boolean {
  return (
    SHELL_GLOBAL in w ||
    typeof w.chrome?.webview?.postMessage === 'function' ||
    typeof w.webkit?.messageHandlers?.[SHELL_GLOBAL]?.postMessage === 'function'
  );
}

const DAY = 86_400_000;

export const defaultPreferences: Preferences = {
  mode: 'rule',
  nodeId: null,
  autoConnect: false,
  launchAtLogin: false,
  closeBehavior: 'tray',
  theme: 'system',
};

export function sampleView(now: number): AppView {
  const samples: Array<[string, string]> = [
    ['JP', 'Tokyo'],
    ['SG', 'Singapore'],
    ['HK', 'Hong Kong'],
    ['US', 'Los Angeles'],
  ];
  const nodes: NodeView[] = samples.map(([region, city], i) => ({
    id: String(i + 1).padStart(64, '0'),
    name: `${regionFlag(region)} ${city} 01`,
    group: '示例节点',
    region,
    protocol: 'vless',
    compatible: true,
    reason: null,
    latency: null,
    probe: 'untested',
  }));
  return {
    brand: 'Kestrune Network',
    version: '0.1.0',
    environment: 'test',
    demo: true,
    loggedIn: true,
    account: {
      email: maskEmail('preview@example.com'),
      planName: '标准套餐（示例）',
      expiryKind: 'finite',
      expiresAt: new Date(now + 19 * DAY).toISOString(),
      quotaKind: 'finite',
      usedBytes: '31353261260',
      quotaBytes: '214748364800',
      observedAt: new Date(now).toISOString(),
      status: '套餐可用',
    },
    connection: 'Disconnected',
    selectedNode: null,
    actualNode: null,
    sync: 'Fresh',
    lastSync: now,
    usableUntil: now + DAY,
    error: null,
    nodes,
    preferences: { ...defaultPreferences },
    storage: 'memory',
    helperReady: false,
    policy: '使用内置设置',
    announcement: null,
    update: '更新发布源尚未配置',
    manualUpdate: false,
    pendingRenewal: false,
    download: { status: 'idle', version: null, received: 0, total: 0, error: null },
    rules: '使用内置大陆分流规则',
    showTrafficSummary: true,
    links: { website: true, renew: true, help: true },
    report: { status: 'idle', code: null },
    reportAvailable: false,
    now,
  };
}

/** Runs the page outside the application, on an in-memory sample view. */
export function previewBackend(clock: () => number = Date.now): UiBackend {
  let view = sampleView(clock());
  const listeners = new Set<(v: AppView) => void>();
  return {
    async command(cmd) {
      let error: string | null = null;
      switch (cmd.type) {
        case 'preferences':
          view = { ...view, preferences: { ...cmd.preferences }, selectedNode: cmd.preferences.nodeId };
          break;
        case 'connect':
        case 'repair':
        case 'probe-nodes':
          error = 'COMPONENTS_UNAVAILABLE';
          break;
        case 'sync':
        case 'renewal-return':
          view = { ...view, lastSync: clock(), sync: 'Fresh' };
          break;
        case 'open-link':
        case 'diagnostics':
        case 'login':
        case 'download-update':
        case 'install-update':
          error = 'CONFIGURATION_REQUIRED';
          break;
        case 'logout':
          view = { ...view, loggedIn: false, account: null, nodes: [] };
          break;
        default:
          break;
      }
      view = { ...view, now: clock(), error };
      const state = view;
      for (const l of Array.from(listeners)) l(state);
      return error === null ? { ok: true, state } : { ok: false, state, error };
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/** The native backend carries its runtime's load, started when it was chosen. */
export type SelectedBackend = UiBackend & { runtime?: Promise<PageRuntime> };

/** Chosen once, when the script loads, before React is loaded (see ./start). */
export function selectBackend(w: HostWindow = window as HostWindow): SelectedBackend {
  if ('kestrune' in w) return w.kestrune as UiBackend;
  if (hasNativeHost(w)) {
    // The root's first command follows within milliseconds and needs the
    // runtime, whose import takes tens of them: it starts now.
    const runtime = loadRuntime();
    runtime.catch(() => {});
    return Object.assign(nativeBackend(() => runtime), { runtime });
  }
  return previewBackend();
}

/**
 * Settles when the backend's runtime has loaded or failed, or after `limitMs`,
 * whichever comes first; at once when it has none. A page that draws its
 * first frame before the import completes holds the import back behind that
 * frame (some 20 ms in the window), and the first "state" request with it.
 */
export function runtimeSettled(b: SelectedBackend, limitMs: number): Promise<void> {
  if (!b.runtime) return Promise.resolve();
  return new Promise((done) => {
    const t = setTimeout(done, limitMs);
    b.runtime!.then(
      () => done(),
      () => done(),
    ).finally(() => clearTimeout(t));
  });
}
