import { describe, expect, it } from 'vitest';
import {
  byteCount,
  displayName,
  downloadPercent,
  formatExpiry,
  formatGigabytes,
  groupNodes,
  latencyClass,
  maskEmail,
  matchesSearch,
  problemFor,
  regionFlag,
  regionName,
  usagePercent,
} from '../../src/format';
import { errorMessages } from '../../src/errors';
import type { NodeView } from '../../src/types';

const HOUR = 3_600_000;
const DAY = 86_400_000;
const GIB = 1073741824n;
// 2026-01-01T00:00:00Z, and an expiry with an offset and a long fraction (both checked with python3).
const NOW = 1767225600000;
const OFFSET_EXPIRY = '2024-02-29T23:59:59.123456789012+08:00';
const OFFSET_EXPIRY_MS = 1709222399123;

describe('formatExpiry', () => {
  const iso = (ms: number) => new Date(ms).toISOString();
  it.each([
    ['unlimited ignores the time', iso(NOW - DAY), NOW, 'unlimited', '长期有效', Infinity],
    ['no time', null, NOW, 'finite', '到期时间待确认', Infinity],
    ['unparsable time', 'soon', NOW, 'finite', '到期时间待确认', Infinity],
    ['already past', iso(NOW - 1), NOW, 'finite', '已到期', 0],
    ['exactly now', iso(NOW), NOW, 'finite', '已到期', 0],
    ['one millisecond left', iso(NOW + 1), NOW, 'finite', '剩余 1 小时', 0],
    ['90 minutes', iso(NOW + 90 * 60_000), NOW, 'finite', '剩余 2 小时', 0],
    ['just under a day', iso(NOW + DAY - 1), NOW, 'finite', '剩余 24 小时', 0],
    ['exactly 24 hours', iso(NOW + DAY), NOW, 'finite', '剩余 1 天', 1],
    ['exactly 7 days', iso(NOW + 7 * DAY), NOW, 'finite', '剩余 7 天', 7],
    ['7 days and 1 ms', iso(NOW + 7 * DAY + 1), NOW, 'finite', '剩余 8 天', 8],
    ['offset and long fraction', OFFSET_EXPIRY, OFFSET_EXPIRY_MS - 3 * HOUR, 'finite', '剩余 3 小时', 0],
    ['offset, one ms later', OFFSET_EXPIRY, OFFSET_EXPIRY_MS, 'finite', '已到期', 0],
  ])('%s', (_name, at, now, kind, text, days) => {
    expect(formatExpiry(at, now, kind)).toEqual({ text, days });
  });
});

describe('bytes', () => {
  it.each([
    [0n, '0 GB'],
    [GIB, '1 GB'],
    [1610612736n, '1.5 GB'],
    [2n * GIB - 1n, '1.9 GB'],
    [9n * GIB, '9 GB'],
    [GIB / 10n, '0 GB'],
    [GIB / 10n + 1n, '0.1 GB'],
    // Beyond 2^53: computed with python3.
    [10n ** 29n + 12345n, '93132257461547851562.5 GB'],
  ])('formatGigabytes(%s) = %s', (bytes, text) => {
    expect(formatGigabytes(bytes)).toBe(text);
  });

  it.each([
    [9n * GIB, 10n * GIB, 90],
    [9n * GIB - 1n, 10n * GIB, 89.9],
    [0n, 10n * GIB, 0],
    [11n * GIB, 10n * GIB, 100],
    [5n, 0n, 0],
    [1n, 3n, 33.3],
  ])('usagePercent(%s, %s) = %s', (used, quota, percent) => {
    expect(usagePercent(used, quota)).toBe(percent);
  });

  it.each([
    ['214748364800', 214748364800n],
    ['0', 0n],
    ['123456789012345678901234567890', 123456789012345678901234567890n],
    [null, 0n],
    ['', 0n],
    ['-5', 0n],
    ['1.5', 0n],
  ])('byteCount(%s)', (text, value) => {
    expect(byteCount(text)).toBe(value);
  });

  it.each([
    [0, 0, 0],
    [512, 1024, 50],
    [1, 3, 33],
    [2, 3, 67],
    [1024, 1024, 100],
    [5, 0, 500],
  ])('downloadPercent(%s, %s) = %s', (received, total, percent) => {
    expect(downloadPercent(received, total)).toBe(percent);
  });
});

describe('maskEmail', () => {
  it.each([
    ['alice@example.com', 'al***@example.com'],
    ['a@example.com', 'a***@example.com'],
    ['张三丰@例子.cn', '张三***@例子.cn'],
    ['😀😁x@a.io', '😀😁***@a.io'],
    ['a@b@c', 'a***@b@c'],
    ['nobody', 'no***@'],
  ])('%s', (email, masked) => {
    expect(maskEmail(email)).toBe(masked);
  });
});

describe('regions and names', () => {
  it.each([
    ['JP', '\u{1F1EF}\u{1F1F5}'],
    ['US', '\u{1F1FA}\u{1F1F8}'],
    ['AZ', '\u{1F1E6}\u{1F1FF}'],
    ['jp', '🌐'],
    ['JPN', '🌐'],
    ['J1', '🌐'],
    ['', '🌐'],
    [null, '🌐'],
  ])('regionFlag(%s)', (code, flag) => {
    expect(regionFlag(code)).toBe(flag);
  });

  it.each([
    ['JP', '日本'],
    ['HK', '香港'],
    ['NZ', '新西兰'],
    ['XX', 'XX'],
    ['', '其他'],
    [null, '其他'],
    ['toString', 'toString'],
  ])('regionName(%s)', (code, name) => {
    expect(regionName(code)).toBe(name);
  });

  it.each([
    ['\u{1F1EF}\u{1F1F5} Tokyo 01', 'Tokyo 01'],
    ['\u{1F1EF}\u{1F1F5}Tokyo', 'Tokyo'],
    ['\u{1F1EF}\u{1F1F5}', '\u{1F1EF}\u{1F1F5}'],
    ['\u{1F1EF}\u{1F1F5}  ', '\u{1F1EF}\u{1F1F5}  '],
    ['\u{1F1EF}\u{1F1F5}\u{1F1FA}\u{1F1F8} Dual', '\u{1F1FA}\u{1F1F8} Dual'],
    ['Tokyo \u{1F1EF}\u{1F1F5}', 'Tokyo \u{1F1EF}\u{1F1F5}'],
    ['\u{1F1EF} lone', '\u{1F1EF} lone'],
  ])('displayName(%s)', (name, shown) => {
    expect(displayName({ name })).toBe(shown);
  });

  it.each([
    [0, 'fast'],
    [199.9, 'fast'],
    [200, 'ok'],
    [499, 'ok'],
    [500, 'slow'],
    [3000, 'slow'],
  ])('latencyClass(%s)', (ms, cls) => {
    expect(latencyClass(ms)).toBe(cls);
  });
});

describe('problemFor', () => {
  it.each([
    ['CONNECT_TIMEOUT', '这条线路暂时连不上', 'nodes'],
    ['QUOTA_EXHAUSTED', '本期流量已用完', 'renew'],
    ['NETWORK_CONFLICT', '其他加速软件正在占用网络，请先关闭它', null],
    ['PERMISSION_REQUIRED', '需要允许系统授权才能连接', 'connect'],
    ['RATE_LIMITED', errorMessages.get('RATE_LIMITED'), 'report'],
    ['STORAGE_LOCKED', errorMessages.get('STORAGE_LOCKED'), 'report'],
  ])('%s', (code, text, action) => {
    expect(text).toBeTruthy();
    expect(problemFor(code)).toEqual({ text, action });
  });
});

const node = (name: string, region: string | null): NodeView => ({
  id: name,
  name,
  group: 'g',
  region,
  protocol: 'vless',
  compatible: true,
  reason: null,
  latency: null,
  probe: 'untested',
});

describe('search and grouping', () => {
  it.each([
    ['', 'Node A', 'JP', true],
    ['日本', 'Node A', 'JP', true],
    ['日本', 'Node A', 'KR', false],
    ['tokyo', 'Tokyo 01', 'JP', true],
    ['TOKYO', 'tokyo 01', 'JP', true],
    ['01 日', 'Tokyo 01', 'JP', true],
    ['其他', 'Plain', null, true],
    ['XX', 'a', 'XX', true],
    ['osaka', 'Tokyo 01', 'JP', false],
  ])('search %j in %s (%s)', (search, name, region, hit) => {
    expect(matchesSearch(node(name, region), search)).toBe(hit);
  });

  it('groups by region in order of first appearance, list order inside', () => {
    const list = [node('a', 'JP'), node('b', 'US'), node('c', null), node('d', 'JP'), node('e', ''), node('f', 'US')];
    const groups = groupNodes(list).map((g) => [g.region, g.nodes.map((n) => n.name).join('')]);
    expect(groups).toEqual([
      ['JP', 'ad'],
      ['US', 'bf'],
      [null, 'ce'],
    ]);
  });
});
