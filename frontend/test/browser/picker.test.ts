import { describe, expect, it } from 'vitest';
import { baseView, nodeView, ScriptedPage } from './harness';
import { useBrowser } from './setup';
import type { AppView, Command, NodeView } from '../../src/types';

const env = useBrowser();
const open = async (view: AppView) => env.track(await ScriptedPage.open(env.browser, env.url, view));
const openPicker = async (sp: ScriptedPage) => {
  await sp.page.locator('.node-card').click();
  const dialog = sp.page.getByRole('dialog', { name: '选择线路' });
  await dialog.waitFor();
  return dialog;
};
const probes = (sp: ScriptedPage) =>
  sp.sent.filter((c): c is Extract<Command, { type: 'probe-nodes' }> => c.type === 'probe-nodes');

describe('probing on opening', () => {
  it.each([
    ['100 usable nodes', Array.from({ length: 100 }, (_, i) => nodeView(i)), 64, 'node-0', 'node-63'],
    [
      'unusable nodes are skipped',
      Array.from({ length: 80 }, (_, i) => nodeView(i, { compatible: i % 4 !== 0 })),
      60,
      'node-1',
      'node-79',
    ],
    ['three nodes', [nodeView(7), nodeView(8), nodeView(9)], 3, 'node-7', 'node-9'],
    ['no usable node', [nodeView(1, { compatible: false })], 0, null, null],
    ['no nodes', [], 0, null, null],
  ])('%s', async (_name, nodes, count, first, last) => {
    const sp = await open(baseView({ nodes }));
    await openPicker(sp);
    await sp.page.waitForTimeout(200);
    const sent = probes(sp);
    if (count === 0) return expect(sent).toEqual([]);
    expect(sent).toHaveLength(1);
    const ids = sent[0]!.nodeIds;
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([count, first, last]);
    const usable = nodes.filter((n) => n.compatible).map((n) => n.id);
    expect(ids).toEqual(usable.slice(0, 64));
  });

  it('probes once per opening, even as views arrive', async () => {
    const sp = await open(baseView());
    await openPicker(sp);
    await sp.push(baseView({ nodes: baseView().nodes.map((n) => ({ ...n, probe: 'testing' as const })) }));
    await sp.push(baseView());
    await sp.page.keyboard.press('Escape');
    await sp.page.getByRole('dialog').waitFor({ state: 'detached' });
    await openPicker(sp);
    await expect.poll(() => probes(sp).length).toBe(2);
  });

  it.each([
    ['refused', 'COMPONENTS_UNAVAILABLE'],
    ['lost', null],
  ])('a %s probe (%s) is ignored: nothing in the picker, no toast, and the home screen shows the view as it is', async (how, code) => {
    const sp = await open(baseView());
    sp.responder = (cmd, v) => {
      if (cmd.type === 'preferences') return { ok: true, state: { ...v, selectedNode: cmd.preferences.nodeId } };
      if (cmd.type !== 'probe-nodes') return { ok: true, state: v };
      if (how === 'lost') return 'reject';
      // The core records the refusal as its failure, like any command's.
      return { ok: false, state: { ...v, error: code }, error: code! };
    };
    const dialog = await openPicker(sp);
    await expect.poll(() => probes(sp).length).toBe(1);
    await sp.settled();
    await sp.page.waitForTimeout(200);
    expect(await dialog.getByText('测速没有完成', { exact: false }).count()).toBe(0);
    expect(await dialog.getByRole('status').count()).toBe(0);
    expect(await sp.page.getByRole('alert').count()).toBe(0);
    // The picker works on as before.
    await dialog.getByRole('button', { name: /Osaka 03/ }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => sp.page.locator('.node-name').innerText()).toBe('Osaka 03');
    const problem = sp.page.locator('.problem > span');
    if (code === null) expect(await problem.count()).toBe(0);
    else expect(await problem.innerText()).toBe('网络组件需要修复');
    expect(sp.types()).toEqual(['state', 'probe-nodes', 'preferences']);
    expect(sp.errors).toEqual([]);
  });

  // Opened again within the spacing of the last batch: the core refuses the
  // batch and keeps that one's results, and no failure of it reaches the view.
  it('a throttled probe (RATE_LIMITED) keeps the last results and shows nothing, while picking and connecting', async () => {
    const probed = baseView().nodes.map((n, i) => ({ ...n, probe: 'healthy' as const, latency: 40 + i }));
    const sp = await open(baseView({ nodes: probed }));
    sp.responder = (cmd, v) => {
      if (cmd.type === 'preferences') return { ok: true, state: { ...v, selectedNode: cmd.preferences.nodeId } };
      if (cmd.type === 'connect') return { ok: true, state: { ...v, connection: 'Connecting' } };
      if (cmd.type === 'probe-nodes') return { ok: false, state: v, error: 'RATE_LIMITED' };
      return { ok: true, state: v };
    };
    const dialog = await openPicker(sp);
    await expect.poll(() => probes(sp).length).toBe(1);
    await sp.settled();
    const latencies = await dialog.locator('.latency').allInnerTexts();
    expect(latencies.sort()).toEqual(probed.map((n) => `${n.latency} ms`).sort());
    expect(await dialog.getByText('测速中').count()).toBe(0);
    await dialog.getByRole('button', { name: /Osaka 03/ }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => sp.page.locator('.node-name').innerText()).toBe('Osaka 03');
    expect(await sp.page.locator('.problem').count()).toBe(0);
    expect(await sp.page.getByText('请求过于频繁', { exact: false }).count()).toBe(0);
    expect(await sp.page.getByRole('alert').count()).toBe(0);
    expect(sp.errors).toEqual([]);
  });
});

describe('list', () => {
  it.each([
    [12, 0],
    [13, 1],
  ])('%s nodes: %s search fields', async (n, fields) => {
    const sp = await open(baseView({ nodes: Array.from({ length: n }, (_, i) => nodeView(i)) }));
    const dialog = await openPicker(sp);
    expect(await dialog.getByRole('searchbox', { name: '搜索线路' }).count()).toBe(fields);
  });

  const mixed: NodeView[] = [
    nodeView(1, { name: '🇯🇵 Tokyo 01', region: 'JP', latency: 88.4, probe: 'healthy' }),
    nodeView(2, { name: '🇺🇸 Seattle', region: 'US', probe: 'testing' }),
    nodeView(3, { name: 'Relay A', region: null, probe: 'timeout' }),
    nodeView(4, { name: 'Osaka Premium', region: 'JP', latency: 420, probe: 'healthy' }),
    nodeView(5, { name: 'Broken', region: 'US', compatible: false, reason: '不支持' }),
    nodeView(6, { name: 'Wien', region: 'AT' }),
    ...Array.from({ length: 8 }, (_, i) => nodeView(10 + i, { name: `Seoul ${i}`, region: 'KR', latency: 700 })),
  ];

  it('groups by region in order of first appearance, with flags, names and latency', async () => {
    const sp = await open(baseView({ nodes: mixed, selectedNode: 'node-4' }));
    const dialog = await openPicker(sp);
    const heads = await dialog.locator('.group-head').allInnerTexts();
    expect(heads).toEqual(['🇯🇵 日本', '🇺🇸 美国', '🌐 其他', '🇦🇹 AT', '🇰🇷 韩国']);
    const rows = await dialog.locator('.node-row').evaluateAll((els) =>
      els.slice(0, 6).map((e) => [e.querySelector('.row-title')?.textContent, e.querySelector('.latency')?.textContent ?? '', e.getAttribute('aria-pressed'), (e as HTMLButtonElement).disabled]),
    );
    expect(rows).toEqual([
      ['Tokyo 01', '88 ms', 'false', false],
      ['Osaka Premium', '420 ms', 'true', false],
      ['Seattle', '测速中', 'false', false],
      ['Broken', '', 'false', true],
      ['Relay A', '超时', 'false', false],
      ['Wien', '', 'false', false],
    ]);
    expect(await dialog.locator('.node-row.selected svg').count()).toBe(1);
    expect(await dialog.getByText('暂不可用').count()).toBe(1);
    expect(await dialog.locator('.auto-row').getAttribute('aria-pressed')).toBe('false');
  });

  it.each([
    ['日本', ['Tokyo 01', 'Osaka Premium']],
    ['TOKYO', ['Tokyo 01']],
    ['premium', ['Osaka Premium']],
    ['其他', ['Relay A']],
    ['seoul 7', ['Seoul 7']],
    ['nowhere', []],
  ])('search %j lists %j', async (search, names) => {
    const sp = await open(baseView({ nodes: mixed }));
    const dialog = await openPicker(sp);
    await dialog.getByRole('searchbox', { name: '搜索线路' }).fill(search);
    await expect.poll(() => dialog.locator('.node-row .row-title').allInnerTexts()).toEqual(names);
    if (names.length === 0) expect(await dialog.locator('.group-head').count()).toBe(0);
  });

  it('choosing a node or automatic closes the sheet and sends the whole preferences', async () => {
    const sp = await open(baseView({ nodes: mixed, selectedNode: 'node-1', preferences: { ...baseView().preferences, nodeId: 'node-1', mode: 'global' } }));
    let dialog = await openPicker(sp);
    await dialog.getByRole('button', { name: /Broken/ }).click({ force: true });
    await sp.page.waitForTimeout(100);
    expect(await dialog.isVisible()).toBe(true);
    await dialog.getByRole('button', { name: /Wien/ }).click();
    await dialog.waitFor({ state: 'detached' });
    dialog = await openPicker(sp);
    await dialog.getByRole('button', { name: /自动选择/ }).click();
    await dialog.waitFor({ state: 'detached' });
    const prefs = sp.sent.filter((c) => c.type === 'preferences');
    const base = { mode: 'global', autoConnect: true, launchAtLogin: false, closeBehavior: 'ask', theme: 'light' };
    expect(prefs).toEqual([
      { type: 'preferences', preferences: { ...base, nodeId: 'node-6' } },
      { type: 'preferences', preferences: { ...base, nodeId: null } },
    ]);
  });

  it('says when there are no nodes', async () => {
    const sp = await open(baseView({ nodes: [] }));
    const dialog = await openPicker(sp);
    await dialog.getByText('暂时没有线路，稍后会自动刷新').waitFor();
    expect(await dialog.locator('.auto-row').getAttribute('aria-pressed')).toBe('true');
  });

  it('draws only the rows in sight of a long list, and the rest when scrolled', async () => {
    const nodes = Array.from({ length: 5000 }, (_, i) => nodeView(i, { name: `Node ${i}`, region: ['JP', 'US', 'HK'][Math.floor(i / 1700)]! }));
    const sp = await open(baseView({ nodes }));
    const dialog = await openPicker(sp);
    const drawn = await dialog.locator('.node-row').count();
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(200);
    await dialog.locator('.sheet-body').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await dialog.getByRole('button', { name: 'Node 4999', exact: true }).waitFor();
    await dialog.getByRole('searchbox').fill('Node 1234');
    await expect.poll(() => dialog.locator('.node-row .row-title').allInnerTexts()).toEqual(['Node 1234']);
  });
});
