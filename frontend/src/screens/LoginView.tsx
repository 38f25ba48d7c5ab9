import type { FormEvent } from 'react';
import type { AppView, CommandType, Run } from '../types';
import { BrandMark } from '../ui/BrandMark';

export function LoginView({ view, busy, run }: { view: AppView; busy: CommandType | null; run: Run }) {
  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const form = e.currentTarget;
    const data = new FormData(form);
    const email = String(data.get('email') ?? '').trim();
    const password = String(data.get('password') ?? '');
    if (await run({ type: 'login', email, password })) form.reset();
  };
  const website = () => run({ type: 'open-link', link: 'website' });

  return (
    <main className="login">
      <BrandMark size={56} />
      <h1>{view.brand}</h1>
      <form className="login-form" onSubmit={submit}>
        <input
          type="email"
          name="email"
          aria-label="邮箱"
          placeholder="邮箱"
          required
          maxLength={254}
          autoComplete="username"
        />
        <input
          type="password"
          name="password"
          aria-label="密码"
          placeholder="密码"
          required
          maxLength={1024}
          autoComplete="current-password"
        />
        <button type="submit" className="primary" disabled={busy !== null}>
          {busy === 'login' ? '正在登录…' : '登录'}
        </button>
      </form>
      {view.links.website && (
        <p className="login-links">
          <button type="button" className="link" onClick={website}>
            注册账号
          </button>
          <span aria-hidden="true">·</span>
          <button type="button" className="link" onClick={website}>
            忘记密码
          </button>
        </p>
      )}
      {view.demo && <p className="note muted">预览模式不能登录真实账号</p>}
    </main>
  );
}
