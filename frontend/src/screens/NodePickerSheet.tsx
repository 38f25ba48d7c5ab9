import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  displayName,
  groupNodes,
  latencyClass,
  matchesSearch,
  regionFlag,
  regionName,
} from '../format';
import type { AppView, NodeView, Preferences } from '../types';
import { Icon } from '../ui/Icon';
import { Sheet } from '../ui/Sheet';

const PROBE_LIMIT = 64;
// Fixed row heights let the list draw only the rows in sight, so thousands of
// nodes open as fast as a handful.
const HEAD_H = 44;
const ROW_H = 48;
const ROW_NOTE_H = 66;
const GAP_H = 16;
const OVERSCAN = 600;

type Item =
  | { kind: 'head'; key: string; region: string | null; top: number; height: number }
  | { kind: 'node'; key: string; node: NodeView; last: boolean; top: number; height: number }
  | { kind: 'gap'; key: string; top: number; height: number };

function layout(nodes: readonly NodeView[]): { items: Item[]; height: number } {
  const items: Item[] = [];
  let top = 0;
  for (const [g, group] of groupNodes(nodes).entries()) {
    if (g > 0) {
      items.push({ kind: 'gap', key: `gap-${g}`, top, height: GAP_H });
      top += GAP_H;
    }
    items.push({ kind: 'head', key: `head-${group.region ?? ''}`, region: group.region, top, height: HEAD_H });
    top += HEAD_H;
    group.nodes.forEach((node, i) => {
      const height = node.compatible ? ROW_H : ROW_NOTE_H;
      items.push({ kind: 'node', key: node.id, node, last: i === group.nodes.length - 1, top, height });
      top += height;
    });
  }
  return { items, height: top };
}

function latencyText(n: NodeView): ReactNode {
  if (n.probe === 'testing') return <span className="latency muted">测速中</span>;
  if (n.latency != null) return <span className={`latency ${latencyClass(n.latency)}`}>{Math.round(n.latency)} ms</span>;
  if (n.probe === 'timeout') return <span className="latency slow">超时</span>;
  return null;
}

export function NodePickerSheet({
  view,
  onClose,
  changePreferences,
  probe,
  toast,
}: {
  view: AppView;
  onClose: () => void;
  changePreferences: (patch: Partial<Preferences>) => Promise<boolean>;
  probe: (nodeIds: string[]) => void;
  toast?: ReactNode;
}) {
  const [search, setSearch] = useState('');
  const body = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const [windowRange, setWindowRange] = useState<[number, number]>([0, 1200]);

  // Once per opening: the first 64 usable nodes, in list order.
  const opened = useRef(false);
  const nodesAtOpen = useRef(view.nodes);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    const ids = nodesAtOpen.current.filter((n) => n.compatible).slice(0, PROBE_LIMIT).map((n) => n.id);
    if (ids.length === 0) return;
    probe(ids);
  }, [probe]);

  const listed = useMemo(() => view.nodes.filter((n) => matchesSearch(n, search)), [view.nodes, search]);
  const { items, height } = useMemo(() => layout(listed), [listed]);

  useEffect(() => {
    const scroller = body.current;
    if (!scroller) return;
    const update = () => {
      const list = listRef.current;
      const offset = list ? list.offsetTop : 0;
      const start = scroller.scrollTop - offset - OVERSCAN;
      setWindowRange([start, start + scroller.clientHeight + 2 * OVERSCAN]);
    };
    update();
    scroller.addEventListener('scroll', update, { passive: true });
    window.addEventListener('resize', update);
    return () => {
      scroller.removeEventListener('scroll', update);
      window.removeEventListener('resize', update);
    };
  }, [items.length]);

  const choose = (nodeId: string | null) => {
    onClose();
    void changePreferences({ nodeId });
  };

  const [from, to] = windowRange;
  const visible = items.filter((it) => it.top + it.height >= from && it.top <= to);
  const auto = view.selectedNode === null;

  return (
    <Sheet title="选择线路" onClose={onClose} bodyRef={body} toast={toast}>
      <button
        type="button"
        className={`card auto-row${auto ? ' selected' : ''}`}
        aria-pressed={auto}
        onClick={() => choose(null)}
      >
        <Icon name="sparkle" />
        <span className="row-text">
          <span className="row-title">自动选择</span>
          <span className="row-hint">推荐 · 一直使用最快的线路</span>
        </span>
        {auto && <Icon name="check" size={18} />}
      </button>
      {view.nodes.length > 12 && (
        <label className="search">
          <Icon name="search" size={16} />
          <input
            type="search"
            aria-label="搜索线路"
            placeholder="搜索地区或线路"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
      )}
      {view.nodes.length === 0 ? (
        <p className="empty muted">暂时没有线路，稍后会自动刷新</p>
      ) : (
        <div className="node-list" ref={listRef} style={{ height }}>
          {visible.map((it) => {
            if (it.kind === 'gap') return null;
            if (it.kind === 'head') {
              return (
                <h3 key={it.key} className="group-head" style={{ top: it.top, height: it.height }}>
                  {it.region ? regionFlag(it.region) : '🌐'} {regionName(it.region)}
                </h3>
              );
            }
            const n = it.node;
            const selected = view.selectedNode === n.id;
            return (
              <button
                key={it.key}
                type="button"
                className={`node-row${selected ? ' selected' : ''}${it.last ? ' last' : ''}`}
                style={{ top: it.top, height: it.height }}
                disabled={!n.compatible}
                aria-pressed={selected}
                onClick={() => choose(n.id)}
              >
                <span className="row-text">
                  <span className="row-title">{displayName(n)}</span>
                  {!n.compatible && <span className="row-hint">暂不可用</span>}
                </span>
                {latencyText(n)}
                {selected && <Icon name="check" size={18} />}
              </button>
            );
          })}
        </div>
      )}
    </Sheet>
  );
}
