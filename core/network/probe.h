// Node health probes: a private proxy-core child per probe, with a one-off
// password-protected SOCKS inbound on loopback that leads only through the
// node, and real HTTPS requests to the health targets through it.
//
//   Result<CoreRuntime> rt = LoadCoreRuntime(resources + "/native", manifest);
//   Result<ProbeResult> r = rt->Probe(ctx, node, build.HealthTargets);
//   // healthy with a latency, not healthy, or CONFIGURATION_REQUIRED,
//   // COMPONENTS_UNAVAILABLE, CANCELLED, the compiler's error
//
// A loaded CoreRuntime is read-only: any number of probes may run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/json_object.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/network/native.h"
#include "core/network/native_exec.h"

namespace kestrune {

inline constexpr std::string_view kProbeTarget = kNativeTarget;
inline constexpr int64_t kCoreSizeLimit = 104'857'600;
inline constexpr size_t kProbeConfigMaxBytes = 2'097'152;
inline constexpr auto kProbeBudget = std::chrono::milliseconds(5500);
inline constexpr auto kProbeTargetLimit = std::chrono::seconds(2);
inline constexpr size_t kProbeResponseMaxBytes = 131'072;  // head and body together
inline constexpr size_t kProbeBodyMaxBytes = 65'536;
inline constexpr size_t kProbeReadBuffer = 16'384;
inline constexpr std::string_view kProbeUserAgent = "v2board-client-health/0.1";

struct ProbeResult {
  bool Healthy = false;
  std::optional<double> LatencyMs{};  // whole milliseconds; absent (null) when not healthy

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("healthy", &ProbeResult::Healthy),
        jsonField("latencyMs", &ProbeResult::LatencyMs, kNullable),
    };
  }
  bool operator==(const ProbeResult&) const = default;
};

// Probes one node; must allow concurrent calls.
using ProbeFunc = std::function<Result<ProbeResult>(const Context&, const ProxyNode&)>;

// Trust roots that replace the system's for health requests.
struct ProbeTLS {
  std::string CAFile;  // PEM bundle
};

class probeProcess;

struct CoreRuntime {
  std::string Executable;    // absolute path of the proxy core
  std::string digest;        // its expected SHA-256
  std::string helperPath;    // the helper, started in its probe mode; empty when none is listed
  std::string helperDigest;
  std::optional<ProbeTLS> probeTLS{};  // the application leaves it absent
  // For tests only, never set by the application: variables added after the
  // core's own two (a test CA for the node's certificate, SSL_CERT_FILE).
  std::vector<std::string> testEnvironment{};
  // For tests only: picks the core's local port in place of availableProbePort
  // (which must still be released the same way).
  std::function<Result<int>()> pickPort{};
  Clock* clock = &SystemClock();

  [[nodiscard]] Result<ProbeResult> Probe(const Context& ctx, const ProxyNode& node,
                                          std::span<const HealthTarget> targets) const;

  // Both files hashed and checked anew.
  [[nodiscard]] Status verify() const;
  // Starts the core (or the helper's probe mode) with the configuration on
  // its standard input; the child is stopped when ctx ends.
  [[nodiscard]] Result<std::unique_ptr<probeProcess>> launch(const Context& ctx, const JSONObject& config) const;
};

// nativeDir holds "<target>/xray" and, when the manifest lists one, "<target>/helper".
[[nodiscard]] Result<CoreRuntime> LoadCoreRuntime(std::string_view nativeDir, const NativeManifest& manifest);

// One running child of a probe, with its input writer, its waiter and its
// watcher. The destructor stops the child and joins all three.
class probeProcess {
 public:
  ~probeProcess();
  probeProcess(const probeProcess&) = delete;
  probeProcess& operator=(const probeProcess&) = delete;

  // Runs once; later calls return the first result. SIGTERM to the group,
  // 300 ms, SIGKILL, 700 ms more: COMPONENTS_UNAVAILABLE when it has not ended.
  [[nodiscard]] Status stop();
  bool ended() const;
  // True once the child has ended; false when the bound passes or ctx ends first.
  bool waitEnded(const Context& ctx, std::chrono::nanoseconds bound);
  pid_t Pid() const { return cmd->Pid(); }
  std::optional<int> exitStatus() const;

 private:
  friend struct CoreRuntime;
  probeProcess() = default;
  void watch(const Context& ctx);

  std::unique_ptr<NativeChild> cmd;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;      // guarded by mu
  bool closing = false;   // guarded by mu: the watcher leaves
  std::optional<int> err;  // guarded by mu: the wait status
  std::once_flag once;
  Status stopErr;
  std::jthread writer, waiter, watcher;
};

// 2 or 3 targets, each an https URL without user information, query or
// fragment, a lower-case hex body digest, a 2xx status and a failure domain
// of its own; CONFIGURATION_REQUIRED otherwise.
[[nodiscard]] Status validateProbeTargets(std::span<const HealthTarget> targets);

// A port on 127.0.0.1 that was free a moment ago and is held by no other
// probe of this process until releaseProbePort.
[[nodiscard]] Result<int> availableProbePort();
void releaseProbePort(int port);

// Tries the port every 25 ms (100 ms per attempt) until it accepts and takes
// the credentials: COMPONENTS_UNAVAILABLE once the child has ended,
// CANCELLED once ctx has, an IO error EADDRINUSE when another program holds
// the port (the core could not bind it, or a listener refused the credentials).
[[nodiscard]] Status waitProbeListener(const Context& ctx, probeProcess& child, int port, std::string_view user,
                                       std::string_view password);

// The SOCKS5 greeting and username/password step over a connected socket.
[[nodiscard]] Status socksAuthenticate(int fd, std::string_view user, std::string_view password);

// SOCKS5 with username and password over a connected socket; the host always
// goes as a domain name. portText empty means 443.
[[nodiscard]] Status socksHandshake(int fd, std::string_view user, std::string_view password, std::string_view host,
                                    std::string_view portText);

// One health request through the SOCKS inbound at 127.0.0.1:port.
[[nodiscard]] Status probeHTTPSWithTLS(const Context& ctx, const HealthTarget& target, int port,
                                       std::string_view user, std::string_view password,
                                       const std::optional<ProbeTLS>& tls);

// CANCELLED once ctx has ended, else CONNECT_TIMEOUT.
Error probeError(const Context& ctx);

// Rounded to the nearest millisecond, halves away from zero.
double probeLatencyMs(std::chrono::nanoseconds elapsed);

// The response of a health request, read from a byte source under the caps.
// The source gives at least one byte, 0 at a clean end, or an error.
using ProbeSource = std::function<Result<size_t>(char* buf, size_t n)>;

class probeResponseReader {
 public:
  explicit probeResponseReader(ProbeSource source) : source_(std::move(source)) {}
  // The status of the final (non-1xx) response head.
  [[nodiscard]] Result<int> ReadHead();
  // The whole body by its framing; more than 65,536 bytes refuses.
  [[nodiscard]] Result<std::string> ReadBody();

 private:
  [[nodiscard]] Status fill();
  [[nodiscard]] Result<std::string> line();
  [[nodiscard]] Result<std::string> take(size_t n);

  ProbeSource source_;
  std::string buf_;
  size_t pos_ = 0;
  size_t consumed_ = 0;  // from the source, against the 131,072-byte cap
  bool eof_ = false;
  enum class Framing { None, Length, Chunked, Close } framing_ = Framing::Close;
  uint64_t length_ = 0;
};

}  // namespace kestrune
