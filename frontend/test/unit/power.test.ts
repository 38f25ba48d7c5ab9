import { describe, expect, it } from 'vitest';
import { powerState, rebuildsConnection } from '../../src/power';
import type { AppView, ConnectionState, Preferences } from '../../src/types';

const prefs: Preferences = {
  mode: 'rule',
  nodeId: 'node-1',
  autoConnect: true,
  launchAtLogin: false,
  closeBehavior: 'tray',
  theme: 'system',
};
// Only what the power line reads.
const view = (connection: ConnectionState, over: Partial<AppView> = {}) =>
  ({ connection, preferences: prefs, helperReady: true, ...over }) as AppView;

describe('rebuildsConnection', () => {
  it.each<[string, ConnectionState, Partial<Preferences>, boolean]>([
    ['another node while connected', 'Connected', { nodeId: 'node-2' }, true],
    ['automatic while connected', 'Connected', { nodeId: null }, true],
    ['the mode switch while connected', 'Connected', { mode: 'global' }, true],
    ['another node while connecting', 'Connecting', { nodeId: 'node-2' }, true],
    ['another node while preparing', 'Preparing', { nodeId: 'node-2' }, true],
    ['the same node', 'Connected', { nodeId: 'node-1' }, false],
    ['the same mode', 'Connected', { mode: 'rule' }, false],
    ['the theme', 'Connected', { theme: 'dark' }, false],
    ['launch at login', 'Connected', { launchAtLogin: true }, false],
    ['another node while disconnected', 'Disconnected', { nodeId: 'node-2' }, false],
    ['another node while disconnecting', 'Disconnecting', { nodeId: 'node-2' }, false],
    ['the mode switch while recovery is required', 'RecoveryRequired', { mode: 'global' }, false],
  ])('%s: %s', (_name, connection, patch, want) => {
    expect(rebuildsConnection(view(connection), patch)).toBe(want);
  });

  it('takes an absent node as automatic, as the controller does', () => {
    const auto = view('Connected', { preferences: { ...prefs, nodeId: null } });
    expect(rebuildsConnection(auto, { nodeId: null })).toBe(false);
    expect(rebuildsConnection(auto, { nodeId: 'node-1' })).toBe(true);
  });
});

describe('powerState', () => {
  // The views a rebuild passes through: while its command is in flight the
  // line says connecting throughout, where it used to say 未连接 · 点击按钮开始.
  it.each<[ConnectionState, boolean, string, string, boolean]>([
    ['Disconnected', false, '未连接', '点击按钮开始', false],
    ['Disconnected', true, '正在连接…', '请稍候', true],
    ['Disconnecting', false, '正在断开…', '请稍候', true],
    ['Disconnecting', true, '正在连接…', '请稍候', true],
    ['Preparing', false, '正在连接…', '请稍候', true],
    ['Connecting', true, '正在连接…', '请稍候', true],
    ['Connected', false, '已连接', '智能分流 · 国内网站不受影响', false],
    ['Connected', true, '已连接', '智能分流 · 国内网站不受影响', true],
    ['RecoveryRequired', false, '网络需要修复', '点击按钮开始', false],
  ])('%s, connecting %s: %s · %s', (connection, connecting, heading, quiet, working) => {
    const s = powerState(view(connection), connecting);
    expect([s.heading, s.quiet, s.working]).toEqual([heading, quiet, working]);
  });

  it('asks for the password on the first connection', () => {
    expect(powerState(view('Disconnected', { helperReady: false }), true).quiet).toBe('第一次连接需要输入电脑密码授权');
  });
});
