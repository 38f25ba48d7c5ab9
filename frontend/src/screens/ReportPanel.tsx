import { useState } from 'react';
import type { AppView, Run } from '../types';

export function ReportPanel({ view, run }: { view: AppView; run: Run }) {
  const [note, setNote] = useState('');
  const [copied, setCopied] = useState(false);
  const { status, code } = view.report;

  // The user quotes this code to support, so it stays on show for as long as
  // the view carries it, however often the sheet is closed and opened.
  if (status === 'sent' && code) {
    const copy = async () => {
      try {
        await navigator.clipboard.writeText(code);
        setCopied(true);
      } catch {
        setCopied(false);
      }
    };
    return (
      <div className="report-panel">
        <p className="caption">问题编号</p>
        <p className="report-code" aria-label="问题编号">
          {code}
        </p>
        <button type="button" className="secondary" onClick={copy}>
          {copied ? '已复制' : '复制编号'}
        </button>
        <p className="row-hint">把编号发给客服，我们能看到你的连接情况</p>
      </div>
    );
  }

  if (view.reportAvailable) {
    const sending = status === 'sending';
    const send = () => void run({ type: 'report', note });
    return (
      <div className="report-panel">
        <textarea
          aria-label="问题描述"
          placeholder="遇到了什么问题？（可以不填）"
          maxLength={500}
          disabled={sending}
          value={note}
          onChange={(e) => setNote(e.target.value)}
        />
        <button type="button" className="primary" disabled={sending} onClick={send}>
          {sending ? '正在检查网络并上传…' : '发送'}
        </button>
        {status === 'failed' && (
          <p className="report-failed">
            发送失败。可以导出诊断文件发给客服：
            <button type="button" className="link" onClick={() => run({ type: 'diagnostics' })}>
              导出
            </button>
          </p>
        )}
        <p className="row-hint">会上传连接记录和网络检查结果，不包含浏览记录和密码</p>
      </div>
    );
  }

  return (
    <div className="report-panel">
      <p className="row-hint">导出诊断文件后发给客服</p>
      <button type="button" className="secondary" onClick={() => run({ type: 'diagnostics' })}>
        导出诊断文件
      </button>
    </div>
  );
}
