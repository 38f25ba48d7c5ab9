import { useCallback, useEffect, useRef, useState } from 'react';
import { problemFor } from './format';
import type { AppView, Command, CommandType, Overlay, Preferences, ProbeOutcome, UiBackend } from './types';
import { BrandMark } from './ui/BrandMark';
import { Icon } from './ui/Icon';
import { LoginView } from './screens/LoginView';
import { HomeView } from './screens/HomeView';
import { NodePickerSheet } from './screens/NodePickerSheet';
import { SettingsSheet } from './screens/SettingsSheet';

const TOAST_MS = 5000;

/** What a failed node probe did to the view's error, so the home screen can ignore it. */
interface ProbeMask {
  code: string;
  previous: string | null;
  seen: boolean;
}


export function App({ backend }: { backend: UiBackend }) {
  const [view, setView] = useState<AppView | null>(null);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [reportFlag, setReportFlag] = useState(false);
  const [busy, setBusy] = useState<CommandType | null>(null);
  const [toast, setToast] = useState<{ text: string; serial: number } | null>(null);
  const [probeMask, setProbeMask] = useState<ProbeMask | null>(null);
  const viewRef = useRef<AppView | null>(null);
  viewRef.current = view;
  const serial = useRef(0);

  const showToast = useCallback((text: string) => {
    serial.current += 1;
    setToast({ text, serial: serial.current });
  }, []);

  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(t);
  }, [toast]);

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

  // The probe's code may reach the page before or after its answer; the mask
  // lasts until the view moves on to any other error.
  const viewError = view?.error ?? null;
  useEffect(() => {
    if (!probeMask) return;
    if (viewError === probeMask.code) {
      if (!probeMask.seen) setProbeMask({ ...probeMask, seen: true });
    } else if (probeMask.seen || viewError !== probeMask.previous) {
      setProbeMask(null);
    }
  }, [viewError, probeMask]);

  const run = useCallback(
    async (cmd: Command): Promise<boolean> => {
      setBusy(cmd.type);
      try {
        const r = await backend.command(cmd);
        // A command that fails makes its own code the page's error, even the probe's.
        if (!r.ok) setProbeMask(null);
        setView(r.state);
        if (!r.ok && r.error && cmd.type !== 'connect' && cmd.type !== 'report') {
          showToast(problemFor(r.error).text);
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

  const changePreferences = useCallback(
    (patch: Partial<Preferences>) => {
      const v = viewRef.current;
      if (!v) return Promise.resolve(false);
      return run({ type: 'preferences', preferences: { ...v.preferences, ...patch } });
    },
    [run],
  );

  // The picker's probe goes straight to the backend: no busy marker, no toast,
  // and its failure stays in the picker instead of becoming the page's error.
  const probe = useCallback(
    async (nodeIds: string[]): Promise<ProbeOutcome> => {
      const previous = viewRef.current?.error ?? null;
      try {
        const r = await backend.command({ type: 'probe-nodes', nodeIds });
        if (r.ok) return { ok: true };
        if (r.error && r.error !== previous) setProbeMask({ code: r.error, previous, seen: false });
        return { ok: false, code: r.error ?? null };
      } catch {
        return { ok: false, code: null };
      }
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
  const toastEl = toast && (
    <div className="toast" role="alert" key={toast.serial}>
      <span>{toast.text}</span>
      <button type="button" className="toast-close" aria-label="关闭提示" onClick={() => setToast(null)}>
        <Icon name="close" size={16} />
      </button>
    </div>
  );

  if (!view) {
    return (
      <main className="loading">
        <BrandMark size={48} />
        <p>{toast ? toast.text : '正在打开…'}</p>
      </main>
    );
  }

  const shown: AppView = probeMask && view.error === probeMask.code ? { ...view, error: probeMask.previous } : view;

  return (
    <>
      {shown.loggedIn ? (
        <div className="page">
          <header className="top-bar column">
            <div className="top-brand">
              <BrandMark size={24} />
              <span className="top-title">{shown.brand}</span>
              {shown.demo && <span className="chip">预览</span>}
            </div>
            <button type="button" className="icon-button" aria-label="设置" onClick={() => open('settings')}>
              <Icon name="settings" />
            </button>
          </header>
          <HomeView view={shown} busy={busy} run={run} open={open} />
        </div>
      ) : (
        <LoginView view={shown} busy={busy} run={run} />
      )}
      {overlay === 'nodes' && (
        <NodePickerSheet
          view={shown}
          onClose={close}
          changePreferences={changePreferences}
          probe={probe}
          toast={toastEl}
        />
      )}
      {overlay === 'settings' && (
        <SettingsSheet
          view={shown}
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
