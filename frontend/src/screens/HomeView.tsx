import {
  actionLabels,
  byteCount,
  displayName,
  formatExpiry,
  formatGigabytes,
  latencyClass,
  problemFor,
  regionFlag,
  usagePercent,
  type ProblemAction,
} from '../format';
import { powerState } from '../power';
import type { AppView, Overlay, Run } from '../types';
import { Icon } from '../ui/Icon';

export function HomeView({
  view,
  connecting,
  run,
  open,
}: {
  view: AppView;
  connecting: boolean;
  run: Run;
  open: (which: Overlay, report?: boolean) => void;
}) {
  const { connected, working, recovery, heading, quiet } = powerState(view, connecting);
  const shownNode =
    view.nodes.find((n) => n.id === view.selectedNode) ??
    (connected ? view.nodes.find((n) => n.id === view.actualNode) : undefined);
  const account = view.account;
  const expiry = formatExpiry(account?.expiresAt ?? null, view.now, account?.expiryKind ?? 'unknown');
  const quota = account && account.quotaKind === 'finite' ? byteCount(account.quotaBytes) : 0n;
  const used = byteCount(account?.usedBytes);
  const percent = usagePercent(used, quota);
  const problem = view.error && !connected ? problemFor(view.error) : null;
  const warning = !!account && (expiry.days <= 7 || percent >= 90 || problem?.action === 'renew');
  const traffic = quota > 0n && view.showTrafficSummary;

  const power = () => {
    if (recovery) return run({ type: 'repair' });
    if (connected || working) return run({ type: 'disconnect' });
    return run({ type: 'connect' });
  };
  const act = (a: ProblemAction) => {
    switch (a) {
      case 'nodes':
        return open('nodes');
      case 'report':
        return open('settings', true);
      case 'renew':
        return run({ type: 'open-link', link: 'renew' });
      case 'repair':
        return run({ type: 'repair' });
      case 'connect':
        return run({ type: 'connect' });
    }
  };

  return (
    <main className="home column">
      {view.announcement && <p className="announcement">{view.announcement}</p>}

      <section className={`power${connected ? ' on' : ''}${working ? ' working' : ''}`}>
        <button
          type="button"
          className="power-button"
          aria-label={connected || working ? '断开连接' : recovery ? '修复网络' : '连接'}
          onClick={power}
        >
          <Icon name="power" size={48} />
        </button>
        <h1 className="state-heading" aria-live="polite">
          {heading}
        </h1>
        {problem ? (
          <p className="problem">
            <span>{problem.text}</span>
            {problem.action && (
              <button type="button" className="link" onClick={() => act(problem.action!)}>
                {actionLabels[problem.action]}
              </button>
            )}
          </p>
        ) : (
          <p className="quiet">{quiet}</p>
        )}
      </section>

      <button type="button" className="card node-card" onClick={() => open('nodes')}>
        <span className="node-flag" aria-hidden="true">
          {shownNode ? regionFlag(shownNode.region) : <Icon name="sparkle" />}
        </span>
        <span className="node-text">
          <span className="caption">线路</span>
          <span className="node-name">
            {shownNode ? displayName(shownNode) : view.selectedNode ? '原线路已下线，请重新选择' : '自动选择'}
          </span>
        </span>
        {shownNode?.latency != null && (
          <span className={`latency ${latencyClass(shownNode.latency)}`}>{Math.round(shownNode.latency)} ms</span>
        )}
        <Icon name="chevron" />
      </button>

      {account && (
        <section className={`card plan-card${warning ? ' warning' : ''}`} aria-label="套餐">
          <p className="plan-line">
            <span>{expiry.text}</span>
            {traffic && <span className="traffic">已用 {formatGigabytes(used)} / {formatGigabytes(quota)}</span>}
          </p>
          {traffic && (
            <div
              className="bar"
              role="progressbar"
              aria-label="流量用量"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
            >
              <div className="bar-fill" style={{ width: `${percent}%` }} />
            </div>
          )}
          <p className="plan-line">
            <span className="plan-name">{account.planName}</span>
            {view.links.renew && (
              <button
                type="button"
                className={warning ? 'primary small' : 'link'}
                onClick={() => run({ type: 'open-link', link: 'renew' })}
              >
                续费
              </button>
            )}
          </p>
          {view.pendingRenewal && (
            <button type="button" className="link" onClick={() => run({ type: 'renewal-return' })}>
              已经续费？点这里刷新
            </button>
          )}
        </section>
      )}

      {view.download.status === 'ready' && (
        <button type="button" className="update-pill" onClick={() => run({ type: 'install-update' })}>
          新版本已下载 · 点击重启更新
        </button>
      )}
    </main>
  );
}
