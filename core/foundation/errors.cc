/*
 * Maps each of the 27 error codes to its user-facing message through one fixed table, and
 * implements Error, which holds either an AppError code or a kind with text, optionally wrapping a
 * cause. Code lookups are linear exact comparisons over the table. Is, FindApp and Text walk the
 * chain of causes from the outermost error inward, and CodeOf reduces any error to the code of its
 * first AppError, or to CONTROL_UNAVAILABLE when there is none.
 */
#include "core/foundation/errors.h"

#include <array>

namespace kestrune {
namespace {

// ErrorTable returns entries in this order. Tests expect AUTH_INVALID first, CONTROL_UNAVAILABLE
// at index 6 and INVALID_INPUT last, so an entry inserted before these moves them, and any new
// entry changes the array size.
constexpr std::array<ErrorEntry, 27> kTable{{
    {kAuthInvalid, "登录已失效，请重新登录"},
    {kLoginFailed, "登录未成功，请检查账号、密码及面板验证要求"},
    {kAccountExpired, "套餐已到期"},
    {kAccountBanned, "账号暂不可使用"},
    {kNoService, "当前账号没有可用套餐"},
    {kQuotaExhausted, "套餐流量已用完"},
    {kControlUnavailable, "暂时无法同步，请稍后重试"},
    {kRateLimited, "请求过于频繁，请稍后重试"},
    {kSnapshotExpired, "上次数据已超过可用时间，请在线刷新"},
    {kSubscriptionInvalid, "订阅数据异常，请重试或导出诊断"},
    {kSubscriptionCredentialInvalid, "订阅凭据暂不可用，请重新同步"},
    {kNoAuthorizedNodes, "当前没有可用节点"},
    {kNoCompatibleNodes, "当前节点暂不兼容"},
    {kPermissionRequired, "需要系统网络权限"},
    {kNetworkConflict, "另一会话正在接管网络"},
    {kComponentsUnavailable, "网络组件不可用，请安装完整客户端或修复组件"},
    {kConnectTimeout, "连接未成功"},
    {kNetworkRecoveryRequired, "网络恢复未完成，请修复"},
    {kClockUntrusted, "时间状态异常，请校正系统时间后在线刷新"},
    {kConfigurationRequired, "尚未配置并确认真实面板合同"},
    {kPolicyInvalid, "运营策略未通过验证，保留此前有效设置"},
    {kUpdateVerifyFailed, "更新未通过验证，未安装"},
    {kUpdateDownloadFailed, "更新下载未完成，当前安装未改动"},
    {kStorageLocked, "安全存储暂时无法解锁，请解锁系统钥匙串后重试"},
    {kStorageFailed, "无法安全保存数据，本次变更未提交"},
    {kCancelled, "操作已取消"},
    {kInvalidInput, "输入不符合要求"},
}};

// An exact, case-sensitive match against each code. Any text not in the table, the empty text
// included, gives null.
const ErrorEntry* find(std::string_view code) {
  for (const auto& e : kTable) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

std::span<const ErrorEntry> ErrorTable() { return kTable; }

bool IsKnownCode(std::string_view text) { return find(text) != nullptr; }

std::string_view MessageOf(std::string_view code) {
  const ErrorEntry* e = find(code);
  return e ? e->message : std::string_view{};
}

// An unknown or empty code falls back to the CONTROL_UNAVAILABLE entry, which is in the table, so
// e is not null at the return.
std::string AppError::Error() const {
  const ErrorEntry* e = find(Code);
  if (!e) e = find(kControlUnavailable);
  return std::string(e->message);
}

// The code text is kept as given, known or not; only the message falls back, in AppError::Error.
Error Error::App(std::string_view code, int64_t retryAfterMs) {
  Error e;
  e.kind_ = ErrorKind::App;
  e.app_ = AppError{ErrorCode(code), retryAfterMs};
  return e;
}

Error Error::Other(ErrorKind kind, std::string text) {
  Error e;
  // The App kind belongs to Error::App, so asking for it here yields Internal. This way every
  // App-kind error has a set AppError.
  e.kind_ = kind == ErrorKind::App ? ErrorKind::Internal : kind;
  e.text_ = std::move(text);
  return e;
}

Error Error::IO(int errnum, std::string text) {
  Error e = Other(ErrorKind::IO, std::move(text));
  e.errno_ = errnum;
  return e;
}

// The cause is held through a shared_ptr to const, so copies of a wrapped error share one chain
// that cannot change.
Error Error::Wrap(std::string context, Error cause) {
  Error e;
  e.kind_ = ErrorKind::Wrapped;
  e.text_ = std::move(context);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::KeyStorageUnavailable() {
  return Other(ErrorKind::KeyStorageUnavailable, "system key storage unavailable");
}

bool Error::Is(ErrorKind kind) const {
  // Follows cause_ until a null link. Only Wrap sets cause_, so the walk ends at the first error
  // that is not Wrapped.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const AppError* Error::FindApp() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == ErrorKind::App) return &e->app_;
  }
  return nullptr;
}

std::string Error::Text() const {
  switch (kind_) {
    case ErrorKind::App:
      return app_.Error();
    case ErrorKind::Wrapped:
      // Texts nest as context and then the cause, so Wrap("sync", Wrap("panel", e)) reads "sync:
      // panel: " followed by e's text.
      return text_ + ": " + cause_->Text();
    default:
      return text_;
  }
}

ErrorCode CodeOf(const Error& err) {
  const AppError* app = err.FindApp();
  return app ? app->Code : ErrorCode(kControlUnavailable);
}

ErrorCode CodeOf(const Error* err) {
  return err ? CodeOf(*err) : ErrorCode(kControlUnavailable);
}

}  // namespace kestrune
