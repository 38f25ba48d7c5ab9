import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from './Icon';

const focusable =
  'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** A full-window modal sheet; Escape and the back button close it. */
export function Sheet({
  title,
  onClose,
  children,
  bodyRef,
  toast,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  bodyRef?: React.Ref<HTMLDivElement>;
  toast?: ReactNode;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const titleId = useId();
  // The toast sits below the body, never over it: nothing in the sheet (退出登录
  // least of all) is ever beneath it. Its band keeps the tallest height it has
  // had, so that a toast going away reveals nothing where its × was.
  const dockRef = useRef<HTMLDivElement>(null);
  const [dockHeight, setDockHeight] = useState(0);
  useLayoutEffect(() => {
    const dock = dockRef.current!;
    const measure = () => setDockHeight((h) => Math.max(h, dock.offsetHeight));
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(dock);
    return () => watch.disconnect();
  }, []);

  useEffect(() => {
    const dialog = ref.current!;
    if (!dialog.open) dialog.showModal();
    const cancel = (e: Event) => {
      // The page decides when the sheet goes away.
      e.preventDefault();
      closeRef.current();
    };
    // Keep Tab inside the sheet rather than letting it reach the browser's own UI.
    const trap = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      const items = Array.from(dialog.querySelectorAll<HTMLElement>(focusable)).filter(
        (el) => el.offsetParent !== null || el === document.activeElement,
      );
      if (items.length === 0) return;
      const first = items[0]!;
      const last = items[items.length - 1]!;
      const active = document.activeElement;
      if (e.shiftKey && (active === first || !dialog.contains(active))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !dialog.contains(active))) {
        e.preventDefault();
        first.focus();
      }
    };
    dialog.addEventListener('cancel', cancel);
    dialog.addEventListener('keydown', trap);
    return () => {
      dialog.removeEventListener('cancel', cancel);
      dialog.removeEventListener('keydown', trap);
      if (dialog.open) dialog.close();
    };
  }, []);

  return (
    <dialog ref={ref} className="sheet" aria-labelledby={titleId}>
      <div className="sheet-frame">
        <header className="sheet-header column">
          <button type="button" className="icon-button" aria-label="返回" onClick={() => closeRef.current()}>
            <Icon name="back" />
          </button>
          <h2 id={titleId}>{title}</h2>
          <span className="icon-spacer" aria-hidden="true" />
        </header>
        <div className="sheet-body" ref={bodyRef}>
          <div className="column">{children}</div>
        </div>
        <div className="toast-dock" ref={dockRef} style={{ minHeight: dockHeight }}>
          {toast}
        </div>
      </div>
    </dialog>
  );
}
