// The client side of the privileged helper's socket protocol. Every call opens
// its own connection, makes the helper prove its Ed25519 identity by signing a
// fresh challenge, sends one request line, reads one reply line and closes.
// Nothing is kept between calls.
//
//   NativeEndpoint helper = nativeEndpoint(build, manifest, executablePath);
//   Result<nativeReply> r = rpc(helper, ctx, "status", {});
//   if (!r) return Fail(r.error());          // CANCELLED, COMPONENTS_UNAVAILABLE or the helper's code
//   bool ready = r->Ready;
//
//   NativePayload p{{"ticket", *nativeValue(ticket)}};
//   Result<nativeReply> s = rpc(helper, ctx, "start", p);
//
// A failed call never reports a raw system error: CANCELLED when the caller's
// scope has ended, COMPONENTS_UNAVAILABLE otherwise (CONTROL_UNAVAILABLE for a
// "control" call that ran out of its own time limit, as a direct request
// would), or the helper's own code when it answers "ok":false with a known one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/service/http.h"

namespace kestrune {

inline constexpr int64_t kNativeProtocol = 1;
// A request line without its line feed, and a reply line with it.
inline constexpr size_t kNativeRequestMaxBytes = 35'651'584;
inline constexpr size_t kNativeReplyMaxBytes = 75'497'472;
inline constexpr size_t kNativeReadBuffer = 65536;
inline constexpr size_t kNativeIdentityMaxBytes = 8192;
inline constexpr std::string_view kNativeIdentityFile = "server-public.pem";
// Signed in front of the challenge, so the key signs nothing else by accident.
inline constexpr std::string_view kNativeSignatureDomain = "kestrune-helper-v1";

// What the helper saw pass through the node.
struct NetworkProof {
  bool TCP = false;
  bool UDP = false;
  bool DNS = false;
  bool IPv6 = false;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("tcp", &NetworkProof::TCP),
        jsonField("udp", &NetworkProof::UDP),
        jsonField("dns", &NetworkProof::DNS),
        jsonField("ipv6", &NetworkProof::IPv6),
    };
  }
  bool operator==(const NetworkProof&) const = default;
};

// One reply line of the helper. Optional members may be absent, never null.
struct nativeReply {
  std::string ID{};
  bool OK = false;
  std::optional<std::string> Error{};  // an error code when OK is false
  int64_t Protocol = 0;
  std::string ProductID{};
  std::string BuildID{};
  std::string Version{};  // not interpreted
  std::string State{};
  bool Ready = false;
  bool Owned = false;
  std::optional<std::string> Ticket{};
  std::optional<std::string> Signature{};
  std::optional<NetworkProof> Proof{};
  std::optional<HTTPResponse> HTTP{};

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &nativeReply::ID),
        jsonField("ok", &nativeReply::OK),
        jsonField("error", &nativeReply::Error, kOmitEmpty),
        jsonField("protocol", &nativeReply::Protocol),
        jsonField("productId", &nativeReply::ProductID),
        jsonField("buildId", &nativeReply::BuildID),
        jsonField("version", &nativeReply::Version),
        jsonField("state", &nativeReply::State),
        jsonField("ready", &nativeReply::Ready),
        jsonField("owned", &nativeReply::Owned),
        jsonField("ticket", &nativeReply::Ticket, kOmitEmpty),
        jsonField("signature", &nativeReply::Signature, kOmitEmpty),
        jsonField("proof", &nativeReply::Proof, kOmitEmpty),
        jsonField("http", &nativeReply::HTTP, kOmitEmpty),
    };
  }
  bool operator==(const nativeReply&) const = default;
};

// One companion executable of this build.
struct NativeComponent {
  std::string Target;  // platform and architecture, "linux-x64"
  std::string Type;    // "core" or "helper"
  std::string File;
  std::string SHA256;  // lower-case hex, checked by whoever installs or runs the file

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("target", &NativeComponent::Target),
        jsonField("type", &NativeComponent::Type),
        jsonField("file", &NativeComponent::File),
        jsonField("sha256", &NativeComponent::SHA256),
    };
  }
  bool operator==(const NativeComponent&) const = default;
};

// The embedded description of the companion executables
// (assets/native-manifest.json, made by the build). Only the strict decode
// checks it: readers check the members they use.
struct NativeManifest {
  int64_t SchemaVersion = 0;
  bool Verified = false;
  std::string BuildID;  // 64 hex digits made per build; binds the helper to it
  std::string Core;
  std::string CoreVersion;
  int64_t HelperProtocol = 0;
  std::vector<NativeComponent> Components;
  std::optional<std::string> Reason;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &NativeManifest::SchemaVersion),
        jsonField("verified", &NativeManifest::Verified),
        jsonField("buildId", &NativeManifest::BuildID),
        jsonField("core", &NativeManifest::Core),
        jsonField("coreVersion", &NativeManifest::CoreVersion),
        jsonField("helperProtocol", &NativeManifest::HelperProtocol),
        jsonField("components", &NativeManifest::Components),
        jsonField("reason", &NativeManifest::Reason, kOmitEmpty),
    };
  }
  bool operator==(const NativeManifest&) const = default;
};

// A cap for reading the manifest file; it lists a handful of components.
inline constexpr size_t kNativeManifestMaxBytes = 65536;

// This build's platform and architecture in the native manifest and under the
// resources' "native" folder.
inline constexpr std::string_view kNativeTarget = "linux-x64";

// One connection to the helper's socket, used by one call on one thread.
// Shutdown may come from any thread: it ends blocked and later reads and
// writes at once; the descriptor is closed only by the destructor.
class NativeConn {
 public:
  // Takes ownership of a connected stream socket.
  explicit NativeConn(int fd);
  ~NativeConn();
  NativeConn(const NativeConn&) = delete;
  NativeConn& operator=(const NativeConn&) = delete;

  void Shutdown();
  // Every byte, or an error.
  [[nodiscard]] Status WriteAll(std::string_view bytes);
  // At least one byte; end of stream and a shutdown are errors.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);

 private:
  int fd_;
  int wake_;  // eventfd signalled by Shutdown
};

using NativeCheckSocket = std::function<Status(const std::string& path)>;
using NativeReadIdentity = std::function<Result<std::string>(const std::string& path)>;
using NativeDial = std::function<Result<std::unique_ptr<NativeConn>>(const Context& ctx, const std::string& path)>;

// Time limits of one call, handshake included.
struct NativeLimits {
  std::chrono::milliseconds Heartbeat{1800};
  std::chrono::milliseconds StageUpdate{120000};
  std::chrono::milliseconds Other{11500};
};

// What a call needs to reach and trust this build's helper. Read-only once
// built: any number of calls may share one.
struct NativeEndpoint {
  std::string ProductID;
  std::string BuildID;     // the manifest's
  std::string SocketPath;  // nativeSocketPath(ProductID)
  std::string HelperRoot;  // where "server-public.pem" lives
  NativeCheckSocket checkSocket;
  NativeReadIdentity readIdentity;
  NativeDial dial;
  Clock* clock = nullptr;  // the system clock when null
  NativeLimits limits;
};

// "/var/run/<productId>/helper.sock".
std::string nativeSocketPath(std::string_view productId);

// The endpoint of the installed helper of this build, with the functions below.
NativeEndpoint nativeEndpoint(const BuildConfig& build, const NativeManifest& manifest,
                              std::string_view executablePath);

// The time limit of one call of the action.
std::chrono::milliseconds nativeTimeLimit(const NativeLimits& limits, std::string_view action);

// Members of a request besides "protocol", "productId", "id" and "action".
using NativePayload = std::map<std::string, JSONValue>;

// A value as a payload member: INVALID_INPUT when the writer refuses it.
template <typename T>
Result<JSONValue> nativeValue(const T& value) {
  Result<std::string> text = EncodeJSON(value);
  if (!text) return std::unexpected(text.error());
  return StrictJSON(*text, text->size());
}

// One exchange with the helper: the handshake, then the action with its
// payload. Takes no lock; calls run in parallel, each on its own connection.
// `answered`, when given, tells whether the helper's answer to the action
// arrived in time (an "ok":false answer included): a failure without one is a
// transport failure.
[[nodiscard]] Result<nativeReply> rpc(const NativeEndpoint& helper, const Context& ctx, std::string_view action,
                                      const NativePayload& payload, bool* answered = nullptr);

// 24 bytes of the secure random source as 48 lower-case hex digits. Ends the
// process with "random source unavailable" when the source fails.
std::string randomNativeID();

// CANCELLED when the scope has ended, COMPONENTS_UNAVAILABLE otherwise.
Error nativeFailure(const Context& ctx);
// A failed call of the action: CANCELLED when the caller's scope has ended;
// when only the call's own limit has passed, CONTROL_UNAVAILABLE for
// "control" and COMPONENTS_UNAVAILABLE for the rest; COMPONENTS_UNAVAILABLE
// otherwise.
Error nativeCallFailure(const Context& caller, const Context& call, std::string_view action);

// The path itself, not followed: a socket owned by user 0, or
// COMPONENTS_UNAVAILABLE.
[[nodiscard]] Status checkNativeSocket(const std::string& path);
// The whole file, when the path itself is a regular file owned by user 0,
// writable by nobody else, of at most 8192 bytes; COMPONENTS_UNAVAILABLE
// otherwise.
[[nodiscard]] Result<std::string> readNativeIdentity(const std::string& path);
// A plain connection to the local stream socket, bounded by the scope; a
// socket that is missing or refuses fails at once.
[[nodiscard]] Result<std::unique_ptr<NativeConn>> dialNative(const Context& ctx, const std::string& path);

// The message the helper signs to prove its identity.
std::string nativeSignedMessage(std::string_view challenge, std::string_view productId, std::string_view buildId);

// Decodes one reply line (line feed included) strictly, then requires
// "protocol" 1 and the echoes of the id, the product and the build, in that
// order. INVALID_INPUT for any refusal.
[[nodiscard]] Result<nativeReply> decodeNativeReply(std::string_view line, std::string_view id,
                                                    std::string_view productId, std::string_view buildId);

// Ok for a reply with "ok" true; otherwise its "error" when that is a known
// code, COMPONENTS_UNAVAILABLE when it is not or is absent.
[[nodiscard]] Status nativeReplyStatus(const nativeReply& reply);

// Whether a handshake reply proves the identity: "ok" true and a strict
// unpadded base64url signature that verifies under the 32-byte raw key.
bool nativeHandshakeValid(const nativeReply& reply, std::string_view publicKey, std::string_view challenge,
                          std::string_view productId, std::string_view buildId);

namespace detail {
// randomNativeID over a given source with RAND_bytes' contract (1 on success).
std::string randomNativeIDFrom(int (*source)(unsigned char* buf, int num));
}  // namespace detail

}  // namespace kestrune
