import { errorMessages } from './errors';
import type { NodeView } from './types';

export type ProblemAction = 'nodes' | 'renew' | 'repair' | 'report' | 'connect';

export const problemTexts: Readonly<Record<string, { text: string; action: ProblemAction | null }>> = {
  CONNECT_TIMEOUT: { text: '这条线路暂时连不上', action: 'nodes' },
  NO_COMPATIBLE_NODES: { text: '这条线路暂时用不了', action: 'nodes' },
  NO_AUTHORIZED_NODES: { text: '暂时没有可用线路', action: 'report' },
  ACCOUNT_EXPIRED: { text: '套餐已到期', action: 'renew' },
  QUOTA_EXHAUSTED: { text: '本期流量已用完', action: 'renew' },
  NO_SERVICE: { text: '账号还没有可用套餐', action: 'renew' },
  ACCOUNT_BANNED: { text: '账号暂不可用，请联系客服', action: 'report' },
  PERMISSION_REQUIRED: { text: '需要允许系统授权才能连接', action: 'connect' },
  COMPONENTS_UNAVAILABLE: { text: '网络组件需要修复', action: 'repair' },
  NETWORK_RECOVERY_REQUIRED: { text: '网络需要修复', action: 'repair' },
  NETWORK_CONFLICT: { text: '其他加速软件正在占用网络，请先关闭它', action: null },
  CONTROL_UNAVAILABLE: { text: '暂时连不上服务器，请检查网络', action: 'report' },
  SNAPSHOT_EXPIRED: { text: '线路信息太久没更新，请检查网络', action: 'report' },
  CLOCK_UNTRUSTED: { text: '电脑时间不准，请校正后重试', action: null },
  CANCELLED: { text: '已取消', action: null },
};

export const actionLabels: Readonly<Record<ProblemAction, string>> = {
  nodes: '换个线路',
  renew: '去续费',
  repair: '修复',
  report: '上报问题',
  connect: '重新连接',
};

export const regionNames: Readonly<Record<string, string>> = {
  HK: '香港', TW: '台湾', JP: '日本', SG: '新加坡', US: '美国', KR: '韩国',
  GB: '英国', DE: '德国', NL: '荷兰', FR: '法国', CA: '加拿大', AU: '澳大利亚',
  MO: '澳门', IN: '印度', RU: '俄罗斯', TR: '土耳其', MY: '马来西亚', TH: '泰国',
  VN: '越南', PH: '菲律宾', ID: '印尼', AR: '阿根廷', BR: '巴西', EU: '欧洲',
  IT: '意大利', ES: '西班牙', SE: '瑞典', CH: '瑞士', PL: '波兰', FI: '芬兰',
  IE: '爱尔兰', AE: '阿联酋', IL: '以色列', ZA: '南非', MX: '墨西哥', NZ: '新西兰',
};

export function problemFor(code: string): { text: string; action: ProblemAction | null } {
  if (Object.hasOwn(problemTexts, code)) return problemTexts[code]!;
  return { text: errorMessages.get(code) ?? '', action: 'report' };
}

export function regionFlag(region: string | null | undefined): string {
  if (!region || !/^[A-Z]{2}$/.test(region)) return '🌐';
  const base = 0x1f1e6;
  return String.fromCodePoint(base + region.charCodeAt(0) - 65, base + region.charCodeAt(1) - 65);
}

export function regionName(region: string | null | undefined): string {
  if (!region) return '其他';
  return Object.hasOwn(regionNames, region) ? regionNames[region]! : region;
}

export function displayName(node: Pick<NodeView, 'name'>): string {
  const rest = node.name.replace(/^[\u{1F1E6}-\u{1F1FF}]{2}\s*/u, '');
  return rest === '' ? node.name : rest;
}

export type LatencyClass = 'fast' | 'ok' | 'slow';
export function latencyClass(ms: number): LatencyClass {
  if (ms < 200) return 'fast';
  if (ms < 500) return 'ok';
  return 'slow';
}

const HOUR = 3_600_000;
const DAY = 86_400_000;

export function formatExpiry(
  expiresAt: string | null | undefined,
  now: number,
  kind: string,
): { text: string; days: number } {
  if (kind === 'unlimited') return { text: '长期有效', days: Infinity };
  const at = expiresAt ? Date.parse(expiresAt) : NaN;
  if (Number.isNaN(at)) return { text: '到期时间待确认', days: Infinity };
  const remaining = at - now;
  if (remaining <= 0) return { text: '已到期', days: 0 };
  if (remaining < DAY) return { text: `剩余 ${Math.ceil(remaining / HOUR)} 小时`, days: 0 };
  const days = Math.ceil(remaining / DAY);
  return { text: `剩余 ${days} 天`, days };
}

const GIB = 1073741824n;

/** A decimal byte count from the view; anything else counts as zero. */
export function byteCount(text: string | null | undefined): bigint {
  return text && /^(0|[1-9][0-9]*)$/.test(text) ? BigInt(text) : 0n;
}

export function formatGigabytes(bytes: bigint): string {
  const tenths = (bytes * 10n) / GIB;
  const whole = tenths / 10n;
  const frac = tenths % 10n;
  return frac === 0n ? `${whole} GB` : `${whole}.${frac} GB`;
}

/** Share of the quota used, truncated to one decimal, capped at 100. */
export function usagePercent(used: bigint, quota: bigint): number {
  if (quota <= 0n) return 0;
  return Math.min(100, Number((used * 1000n) / quota) / 10);
}

/** The first two code points of the local part, then "***@" and the rest. */
export function maskEmail(email: string): string {
  const at = email.indexOf('@');
  const local = at < 0 ? email : email.slice(0, at);
  const rest = at < 0 ? '' : email.slice(at + 1);
  return `${Array.from(local).slice(0, 2).join('')}***@${rest}`;
}

export function matchesSearch(node: Pick<NodeView, 'name' | 'region'>, search: string): boolean {
  if (search === '') return true;
  return `${node.name} ${regionName(node.region)}`.toLowerCase().includes(search.toLowerCase());
}

export interface NodeGroup {
  region: string | null;
  nodes: NodeView[];
}

/** Groups by region in the order each region first appears; list order within. */
export function groupNodes(nodes: readonly NodeView[]): NodeGroup[] {
  const groups = new Map<string | null, NodeView[]>();
  for (const n of nodes) {
    const key = n.region || null;
    let list = groups.get(key);
    if (!list) groups.set(key, (list = []));
    list.push(n);
  }
  return Array.from(groups, ([region, list]) => ({ region, nodes: list }));
}

/** Received of total as a rounded percentage; a total of 0 counts as 1. */
export function downloadPercent(received: number, total: number): number {
  return Math.round((received / Math.max(1, total)) * 100);
}
