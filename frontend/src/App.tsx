import { useCallback, useEffect, useRef, useState } from 'react';
import { problemFor } from './format';
import { rebuildsConnection } from './power';
import type { AppView, Command, CommandType, Overlay, Preferences, UiBackend } from './types';
import { BrandMark } from './ui/BrandMark';
import { Icon } from './ui/Icon';
import { LoginView } from './screens/LoginView';
import { HomeView } from './screens/HomeView';
import { NodePickerSheet } from './screens/NodePickerSheet';
import { SettingsSheet } from './screens/SettingsSheet';

const TOAST_MS = 5000;
// How long the place of a toast that has gone still takes clicks: one aimed at
// its × as it vanished must not reach what lies beneath (in the settings
// sheet, 退出登录).
const TOAST_GONE_MS = 1000;

// A link whose browser did not start comes back without a code of its own
// (read as "control unavailable"), or as "components unavailable" when there
// is no opener at all: neither is the network's or 修复's to mend, so the text
// says what did not happen. So does a 修复 that could not run.
function failureText(cmd: Command, error: string): string {
  if (cmd.type === 'open-link' && (error === 'CONTROL_UNAVAILABLE' || error === 'COMPONENTS_UNAVAILABLE')) {
    return '没能打开网页，请检查电脑的默认浏览器';
  }
  if (error === 'COMPONENTS_UNAVAILABLE' && cmd.type === 'repair') return '修复没能进行：无法弹出系统授权窗口或安装组件';
  return problemFor(error).text;
}

export function App({ backend }: { backend: UiBackend }) {
  const [view, setView] = useState<AppView | null>(null);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [reportFlag, setReportFlag] = useState(false);
  const [busy, setBusy] = useState<CommandType | null>(null);
  const [toast, setToast] = useState<{ text: string; serial: number } | null>(null);
  const [goneToast, setGoneToast] = useState<{ text: string; serial: number } | null>(null);
  const viewRef = useRef<AppView | null>(null);
  viewRef.current = view;
  const serial = useRef(0);

  const showToast = useCallback((text: string) => {
    serial.current += 1;
    setToast({ text, serial: serial.current });
  }, []);

  const toastRef = useRef(toast);
  toastRef.current = toast;
  const dismissToast = useCallback(() => {
    if (toastRef.current) setGoneToast(toastRef.current);
    setToast(null);
  }, []);

  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(dismissToast, TOAST_MS);
    return () => clearTimeout(t);
  }, [toast, dismissToast]);

  useEffect(() => {
    if (!goneToast) return;
    const t = setTimeout(() => setGoneToast(null), TOAST_GONE_MS);
    return () => clearTimeout(t);
  }, [goneToast]);

  useEffect(() => {
    const off = backend.subscribe((v) => setView(v));
    backend.command({ type: 'state' }).then(
      (r) => setView(r.state),
      () => showToast('客户端没有正常启动，请重新打开'),
    );
    return off;
  }, [backend, showToast]);

  const theme = view?.preferences.theme;
  useEffect(() => {
    if (theme) document.documentElement.setAttribute('data-theme', theme);
  }, [theme]);

  const run = useCallback(
    async (cmd: Command): Promise<boolean> => {
      setBusy(cmd.type);
      try {
        const r = await backend.command(cmd);
        setView(r.state);
        if (!r.ok && r.error && cmd.type !== 'connect' && cmd.type !== 'report') {
          showToast(failureText(cmd, r.error));
        }
        return r.ok;
      } catch {
        showToast('操作没有完成，请重试');
        return false;
      } finally {
        setBusy(null);
      }
    },
    [backend, showToast],
  );

  // Preference changes in flight that rebuild the connection: the home screen
  // shows it connecting meanwhile, as it does for the power button.
  const [rebuilds, setRebuilds] = useState(0);
  const changePreferences = useCallback(
    async (patch: Partial<Preferences>) => {
      const v = viewRef.current;
      if (!v) return false;
      const rebuild = rebuildsConnection(v, patch);
      if (rebuild) setRebuilds((n) => n + 1);
      try {
        return await run({ type: 'preferences', preferences: { ...v.preferences, ...patch } });
      } finally {
        if (rebuild) setRebuilds((n) => n - 1);
      }
    },
    [run],
  );

  // The picker's probe goes straight to the backend: no busy marker, no toast,
  // and its failure is ignored (results arrive with later views).
  const probe = useCallback(
    (nodeIds: string[]) => {
      backend.command({ type: 'probe-nodes', nodeIds }).catch(() => {});
    },
    [backend],
  );

  const open = useCallback((which: Overlay, report = false) => {
    setReportFlag(report);
    setOverlay(which);
  }, []);
  const close = useCallback(() => setOverlay(null), []);

  // A modal sheet sits in the top layer and makes the rest inert, so while one
  // is open the toast is drawn inside it.
  // Once gone, an unseen copy of the same size stays a moment and takes clicks.
  const toastEl = toast ? (
    <div className="toast" role="alert" key={toast.serial}>
      <span>{toast.text}</span>
      <button type="button" className="toast-close" aria-label="关闭提示" onClick={dismissToast}>
        <Icon name="close" size={16} />
      </button>
    </div>
  ) : (
    goneToast && (
      <div className="toast toast-gone" aria-hidden="true" key={goneToast.serial} data-testid="toast-gone">
        <span>{goneToast.text}</span>
        <span className="toast-close">
          <Icon name="close" size={16} />
        </span>
      </div>
    )
  );

  if (!view) {
    return (
      <main className="loading">
        <BrandMark size={48} />
        <p>{toast ? toast.text : '正在打开…'}</p>
      </main>
    );
  }

  return (
    <>
      {view.loggedIn ? (
        <div className="page">
          <header className="top-bar column">
            <div className="top-brand">
              <BrandMark size={24} />
              <span className="top-title">{view.brand}</span>
              {view.demo && <span className="chip">预览</span>}
            </div>
            <button type="button" className="icon-button" aria-label="设置" onClick={() => open('settings')}>
              <Icon name="settings" />
            </button>
          </header>
          <HomeView view={view} connecting={busy === 'connect' || rebuilds > 0} run={run} open={open} />
        </div>
      ) : (
        <LoginView view={view} busy={busy} run={run} />
      )}
      {overlay === 'nodes' && (
        <NodePickerSheet
          view={view}
          onClose={close}
          changePreferences={changePreferences}
          probe={probe}
          toast={toastEl}
        />
      )}
      {overlay === 'settings' && (
        <SettingsSheet
          view={view}
          busy={busy}
          run={run}
          report={reportFlag}
          onClose={close}
          changePreferences={changePreferences}
          toast={toastEl}
        />
      )}
      {!overlay && toastEl}
    </>
  );
}
