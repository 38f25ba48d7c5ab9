import type { AppView, Preferences } from './types';

// A new mode or node while connected or connecting: the controller takes the
// connection down and builds it again within the preferences command, and its
// view says "Disconnected" while it picks and probes the node.
export function rebuildsConnection(view: AppView, patch: Partial<Preferences>): boolean {
  const c = view.connection;
  if (c !== 'Connected' && c !== 'Preparing' && c !== 'Connecting') return false;
  const mode = patch.mode !== undefined && patch.mode !== view.preferences.mode;
  const node = patch.nodeId !== undefined && (patch.nodeId ?? '') !== (view.preferences.nodeId ?? '');
  return mode || node;
}

export interface PowerState {
  connected: boolean;
  working: boolean;
  recovery: boolean;
  heading: string;
  quiet: string;
}

// What the power button and the lines under it say. `connecting`: a command
// that connects is in flight (the power button's, or a rebuild), whatever the
// view says meanwhile.
export function powerState(view: AppView, connecting: boolean): PowerState {
  const c = view.connection;
  const connected = c === 'Connected';
  const working = connecting || c === 'Preparing' || c === 'Connecting' || c === 'Disconnecting';
  const recovery = c === 'RecoveryRequired';

  let heading = '未连接';
  if (connected) heading = '已连接';
  else if (working) heading = c === 'Disconnecting' && !connecting ? '正在断开…' : '正在连接…';
  else if (recovery) heading = '网络需要修复';

  let quiet = '点击按钮开始';
  if (connected) quiet = view.preferences.mode === 'global' ? '全局代理' : '智能分流 · 国内网站不受影响';
  else if (working) quiet = view.helperReady ? '请稍候' : '第一次连接需要输入电脑密码授权';
  return { connected, working, recovery, heading, quiet };
}
