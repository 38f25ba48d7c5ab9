// Error codes, the one error value that crosses component boundaries, and the
// result types every operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// A short upper-snake-case text; empty means no failure.
using ErrorCode = std::string;

inline constexpr std::string_view kAuthInvalid = "AUTH_INVALID";
inline constexpr std::string_view kLoginFailed = "LOGIN_FAILED";
inline constexpr std::string_view kAccountExpired = "ACCOUNT_EXPIRED";
inline constexpr std::string_view kAccountBanned = "ACCOUNT_BANNED";
inline constexpr std::string_view kNoService = "NO_SERVICE";
inline constexpr std::string_view kQuotaExhausted = "QUOTA_EXHAUSTED";
inline constexpr std::string_view kControlUnavailable = "CONTROL_UNAVAILABLE";
inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kSnapshotExpired = "SNAPSHOT_EXPIRED";
inline constexpr std::string_view kSubscriptionInvalid = "SUBSCRIPTION_INVALID";
inline constexpr std::string_view kSubscriptionCredentialInvalid = "SUBSCRIPTION_CREDENTIAL_INVALID";
inline constexpr std::string_view kNoAuthorizedNodes = "NO_AUTHORIZED_NODES";
inline constexpr std::string_view kNoCompatibleNodes = "NO_COMPATIBLE_NODES";
inline constexpr std::string_view kPermissionRequired = "PERMISSION_REQUIRED";
inline constexpr std::string_view kNetworkConflict = "NETWORK_CONFLICT";
inline constexpr std::string_view kComponentsUnavailable = "COMPONENTS_UNAVAILABLE";
inline constexpr std::string_view kConnectTimeout = "CONNECT_TIMEOUT";
inline constexpr std::string_view kNetworkRecoveryRequired = "NETWORK_RECOVERY_REQUIRED";
inline constexpr std::string_view kClockUntrusted = "CLOCK_UNTRUSTED";
inline constexpr std::string_view kConfigurationRequired = "CONFIGURATION_REQUIRED";
inline constexpr std::string_view kPolicyInvalid = "POLICY_INVALID";
inline constexpr std::string_view kUpdateVerifyFailed = "UPDATE_VERIFY_FAILED";
inline constexpr std::string_view kUpdateDownloadFailed = "UPDATE_DOWNLOAD_FAILED";
inline constexpr std::string_view kStorageLocked = "STORAGE_LOCKED";
inline constexpr std::string_view kStorageFailed = "STORAGE_FAILED";
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kInvalidInput = "INVALID_INPUT";

struct ErrorEntry {
  std::string_view code;
  std::string_view message;
};

// The 27 codes in their fixed order.
std::span<const ErrorEntry> ErrorTable();

// Whether the text is exactly one of the 27 codes.
bool IsKnownCode(std::string_view text);

// The message of a code, or the empty text for anything that is not a code.
std::string_view MessageOf(std::string_view code);

struct AppError {
  ErrorCode Code;
  int64_t RetryAfterMs = 0;

  // The table's message for the code; unknown codes read as CONTROL_UNAVAILABLE.
  std::string Error() const;
};

// What failed when it is not an AppError. None of these carry a user-facing
// code: CodeOf reports them all as CONTROL_UNAVAILABLE.
enum class ErrorKind : uint8_t {
  App,
  Wrapped,                // context around a cause
  IO,                     // file system or platform failure
  KeyStorageUnavailable,  // the key provider's one failure value
  InvalidKey,             // an encryption key that is not 32 bytes
  Internal,               // anything else (a non-finite number to write, ...)
};

class Error {
 public:
  static Error App(std::string_view code, int64_t retryAfterMs = 0);
  static Error Other(ErrorKind kind, std::string text);
  // A file system or platform failure with its errno.
  static Error IO(int errnum, std::string text);
  static Error Wrap(std::string context, Error cause);
  static Error KeyStorageUnavailable();

  ErrorKind Kind() const { return kind_; }
  // The errno of an IO error, 0 for every other kind.
  int Errno() const { return errno_; }
  // Whether this error or any wrapped cause is of the kind.
  bool Is(ErrorKind kind) const;
  // The first AppError in the chain of wrapped causes, or null.
  const AppError* FindApp() const;
  // A plain text for logs and tests; never shown to the user.
  std::string Text() const;

 private:
  ErrorKind kind_ = ErrorKind::Internal;
  AppError app_;
  std::string text_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Error NewAppError(std::string_view code) { return Error::App(code); }

// A failed result carrying a fresh AppError with the given code.
inline std::unexpected<Error> Fail(std::string_view code, int64_t retryAfterMs = 0) {
  return std::unexpected<Error>(Error::App(code, retryAfterMs));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

ErrorCode CodeOf(const Error& err);
// An absent error (success) also reads as CONTROL_UNAVAILABLE.
ErrorCode CodeOf(const Error* err);
template <typename T>
ErrorCode CodeOf(const std::expected<T, Error>& r) {
  return r.has_value() ? CodeOf(static_cast<const Error*>(nullptr)) : CodeOf(r.error());
}

}  // namespace kestrune
