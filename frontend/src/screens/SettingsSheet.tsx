import { useId, useState, type ReactNode } from 'react';

// A check that answers at once would only flicker: the busy state stays up this long.
const CHECK_SHOWN_MS = 600;
import { downloadPercent } from '../format';
import type { AppView, CommandType, Preferences, Run } from '../types';
import { Icon } from '../ui/Icon';
import { Sheet } from '../ui/Sheet';
import { ReportPanel } from './ReportPanel';

function Switch({ label, on, onToggle }: { label: string; on: boolean; onToggle: () => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} aria-label={label} className="switch" onClick={onToggle}>
      <span className="knob" />
    </button>
  );
}

function Row({ title, hint, children }: { title: string; hint?: string; children?: ReactNode }) {
  return (
    <div className="row">
      <span className="row-text">
        <span className="row-title">{title}</span>
        {hint && <span className="row-hint">{hint}</span>}
      </span>
      {children}
    </div>
  );
}

export function SettingsSheet({
  view,
  busy,
  run,
  report,
  onClose,
  changePreferences,
  toast,
}: {
  view: AppView;
  busy: CommandType | null;
  run: Run;
  report: boolean;
  onClose: () => void;
  changePreferences: (patch: Partial<Preferences>) => Promise<boolean>;
  toast?: ReactNode;
}) {
  const [expanded, setExpanded] = useState(report || view.report.status !== 'idle');
  const [checking, setChecking] = useState(false);
  const panelId = useId();
  const prefs = view.preferences;
  const dl = view.download;

  const check = async () => {
    setChecking(true);
    const started = Date.now();
    try {
      await run({ type: 'check-update' });
    } finally {
      const left = CHECK_SHOWN_MS - (Date.now() - started);
      if (left > 0) await new Promise((ok) => setTimeout(ok, left));
      setChecking(false);
    }
  };

  let updateHint = view.update;
  if (checking) updateHint = '正在检查更新…';
  else if (dl.status === 'downloading') updateHint = `正在下载 ${downloadPercent(dl.received, dl.total)}%`;
  else if (dl.status === 'ready') updateHint = `新版本 ${dl.version ?? ''} 已下载`;

  let updateButton: ReactNode;
  if (dl.status === 'ready') {
    updateButton = (
      <button type="button" className="secondary" onClick={() => run({ type: 'install-update' })}>
        重启更新
      </button>
    );
  } else if (dl.status === 'available' || dl.status === 'paused' || dl.status === 'failed') {
    updateButton = (
      <button type="button" className="secondary" onClick={() => run({ type: 'download-update' })}>
        {view.manualUpdate ? '去下载' : '下载'}
      </button>
    );
  } else {
    updateButton = (
      <button
        type="button"
        className="secondary"
        disabled={checking || busy !== null || dl.status === 'downloading'}
        aria-busy={checking}
        onClick={() => void check()}
      >
        {checking ? '检查中…' : '检查'}
      </button>
    );
  }

  const logout = () => {
    onClose();
    void run({ type: 'logout' });
  };

  return (
    <Sheet title="设置" onClose={onClose} toast={toast}>
      <div className="card group">
        <Row title="开机自动启动">
          <Switch
            label="开机自动启动"
            on={prefs.launchAtLogin}
            onToggle={() => changePreferences({ launchAtLogin: !prefs.launchAtLogin })}
          />
        </Row>
        <Row title="全局代理" hint="一般不用打开。个别网站打不开时可以试试">
          <Switch
            label="全局代理"
            on={prefs.mode === 'global'}
            onToggle={() => changePreferences({ mode: prefs.mode === 'global' ? 'rule' : 'global' })}
          />
        </Row>
      </div>

      <div className="card group">
        <button
          type="button"
          className="row row-button"
          aria-expanded={expanded}
          aria-controls={panelId}
          onClick={() => setExpanded((e) => !e)}
        >
          <span className="row-text">
            <span className="row-title">上报问题</span>
            <span className="row-hint">连不上、很慢时点这里</span>
          </span>
          <span className={`chevron${expanded ? ' open' : ''}`}>
            <Icon name="chevron" />
          </span>
        </button>
        {expanded && (
          <div id={panelId} className="row report">
            <ReportPanel view={view} run={run} />
          </div>
        )}
      </div>

      <div className="card group">
        <Row title="检查更新" hint={updateHint}>
          {updateButton}
        </Row>
        <Row title="修复网络组件" hint={view.helperReady ? '组件正常' : '第一次连接时会自动安装'}>
          <button type="button" className="secondary" disabled={busy !== null} onClick={() => run({ type: 'repair' })}>
            修复
          </button>
        </Row>
        {view.links.help && (
          <button type="button" className="row row-button" onClick={() => run({ type: 'open-link', link: 'help' })}>
            <span className="row-text">
              <span className="row-title">使用帮助</span>
            </span>
            <Icon name="chevron" />
          </button>
        )}
      </div>

      {view.loggedIn && (
        <button type="button" className="logout" onClick={logout}>
          退出登录
        </button>
      )}

      <p className="version-line">
        {view.brand} {view.version}
        {view.environment === 'test' ? ' · 测试版' : ''}
      </p>
    </Sheet>
  );
}
