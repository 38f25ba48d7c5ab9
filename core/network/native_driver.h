// The client of the privileged helper: hands it the connection, keeps its
// ticket and a heartbeat while a connection stands, reports a lost connection
// through the failure callback, installs or repairs it under an administrator
// prompt, stages updates with it and carries service requests through it.
//
//   NativeDriver driver({.manifest = manifest, .resources = res, .appRoot = root,
//                        .endpoint = nativeEndpoint(build, manifest, exe),
//                        .failed = [&](std::string_view code) { recover(code); }});
//   driver.Initialize(ctx);                      // never fails; sets Verified()
//   Result<std::string> ticket = driver.Prepare(ctx, candidate);   // heartbeat from here on
//   ... Protect, Start, Probe, Commit with the ticket ...
//   driver.Cleanup(ctx);                         // "stop"; the heartbeat ends first
//
// Safe for concurrent use. Its lock is never held across a helper call, the
// administrator prompt or the failure callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json_object.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/network/native.h"
#include "core/network/native_exec.h"
#include "core/network/network_driver.h"
#include "core/service/http.h"
#include "core/service/release.h"

namespace kestrune {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{750};
inline constexpr std::chrono::seconds kAdministratorPromptLimit{180};
// How long an installed helper that did not answer gets to come back before
// a repair is asked of the administrator: a restart takes well under it.
inline constexpr std::chrono::seconds kHelperRestartWait{10};

// Runs a program (argv[0] a full path) with its arguments with
// administrator rights, ended when ctx ends. Ok for success;
// COMPONENTS_UNAVAILABLE when no prompt could be shown; PERMISSION_REQUIRED
// for a refusal, a failure or the scope's end.
using AdministratorPrompt = std::function<Status(const Context& ctx, const std::vector<std::string>& argv)>;
// Whether an install under the prompt can be tried from this app root:
// Ok, or the error to answer without trying.
using InstallPrecheck = std::function<Status(const std::string& appRoot)>;

// The product's prompt: `pkexec <argv>`.
[[nodiscard]] Status runAdministratorPrompt(const Context& ctx, const std::vector<std::string>& argv);
// argv in a process group of its own, output discarded: Ok for exit status 0,
// COMPONENTS_UNAVAILABLE when pkexec said it could not show its prompt,
// PERMISSION_REQUIRED otherwise. When ctx ends the group is killed and the
// child gets at most one more second to end.
[[nodiscard]] Status runPromptProgram(const Context& ctx, const std::vector<std::string>& argv);

// A text as one shell word in single quotes.
std::string shellQuote(std::string_view text);
// The privileged install command: copies the helper into a new directory only
// root can write, checks its digest there and runs that copy, so the file that
// runs is the file that was checked. It names the app root alone: the helper
// takes everything it trusts from there, as root's.
std::string nativeInstallCommand(std::string_view source, std::string_view appRoot, std::string_view sha256);

// Where the package installs the application. Its helper is the program of
// the product's own polkit action ("net.kestrune.desktop.install-helper"), so
// the administrator allows installing the helper and nothing else.
inline constexpr std::string_view kPackagedAppRoot = "/usr/lib/kestrune";
inline constexpr std::string_view kPackagedHelper = "/usr/lib/kestrune/share/kestrune/native/linux-x64/helper";

// What the prompt runs as root: the packaged helper itself with its
// arguments; any other copy (a build tree, the demo) through the shell's
// install command.
std::vector<std::string> nativeAdministratorCommand(std::string_view source, std::string_view appRoot,
                                                    std::string_view sha256);

// The node as the helper takes it: what reaches a server, and whether the
// node may carry the "ai" route. Nothing else of the node leaves the client.
JSONObject nativeNode(const ProxyNode& node);
// The "candidate" member of a "prepare" request.
JSONObject nativeCandidate(const Candidate& candidate);

struct NativeDriverSetup {
  NativeManifest manifest{};
  std::string resources{};  // the application's resources directory
  std::string appRoot{};    // handed to the install command
  bool packaged = true;     // false: every repair fails at once
  // The helper's socket, identity and ids, the socket functions and the clock.
  NativeEndpoint endpoint{};
  // Called with NETWORK_RECOVERY_REQUIRED on a lost connection; may be empty.
  std::function<void(std::string_view code)> failed{};
  // Empty: runAdministratorPrompt.
  AdministratorPrompt prompt{};
  // Empty: checkAdministratorInstall on this host with the product's prompt,
  // nothing with another prompt.
  InstallPrecheck precheck{};
};

class NativeDriver final : public NetworkDriver, public StatusInitializer, public HelperPresence {
 public:
  explicit NativeDriver(NativeDriverSetup setup);
  // Ends the heartbeat and joins it.
  ~NativeDriver() override;
  NativeDriver(const NativeDriver&) = delete;
  NativeDriver& operator=(const NativeDriver&) = delete;

  bool Verified() const override;
  // Asks "status"; never fails.
  Status Initialize(const Context& ctx) override;
  // Initialize; when that leaves the helper unverified, a repair. An
  // installed helper that did not answer first gets kHelperRestartWait to
  // answer again, so that a restart costs no administrator prompt.
  [[nodiscard]] Status EnsureReady(const Context& ctx);
  uint64_t Unanswered() const override;
  [[nodiscard]] Status AwaitAnswer(const Context& ctx) override;
  [[nodiscard]] bool HoldsNoTicket(const Context& ctx) override;
  // One repair at a time; callers arriving meanwhile share its result.
  [[nodiscard]] Status Repair(const Context& ctx);
  // Whether a repair could run its install at all (packaged, the helper
  // file as the manifest says, the prompt possible, the app root root's),
  // asked before a connection is taken down for it. Never contacts the helper.
  [[nodiscard]] Status RepairPossible() const;
  void SetAuthorizedUntil(int64_t unixMs);

  Result<std::string> Prepare(const Context& ctx, const Candidate& candidate) override;
  // The deadline is not sent.
  Status Protect(const Context& ctx, const std::string& ticket, MonoTime deadline) override;
  Status Start(const Context& ctx, const std::string& ticket) override;
  Result<NetworkProof> Probe(const Context& ctx, const std::string& ticket) override;
  Status Commit(const Context& ctx, const std::string& ticket) override;
  Status Cleanup(const Context& ctx) override;
  [[nodiscard]] Result<HTTPResponse> Control(const Context& ctx, const HTTPRequest& request);
  // Stages a verified update with the helper.
  [[nodiscard]] Status Install(const Context& ctx, const Artifact& artifact, const std::string& path,
                               const std::string& releaseEnvelope);

  // The ticket held, empty when none.
  std::string Ticket() const;

 private:
  Status repair(const Context& ctx);
  std::string helperSource() const;
  std::string helperDigest() const;
  void heartbeat(const Context& ctx, const std::string& ticket);
  Result<nativeReply> call(const Context& ctx, std::string_view action, const NativePayload& payload,
                           bool* answered = nullptr);
  Result<nativeReply> withTicket(const Context& ctx, std::string_view action, const std::string& ticket);
  Clock& clock() const;

  const NativeManifest manifest_;
  const std::string resources_;
  const std::string appRoot_;
  const bool packaged_;
  const NativeEndpoint endpoint_;
  const std::function<void(std::string_view)> failed_;
  const InstallPrecheck precheck_;  // before prompt_: it looks at the prompt given
  const AdministratorPrompt prompt_;

  mutable std::mutex mu_;
  bool verified_ = false;
  std::string ticket_;
  std::string committed_;  // the ticket of the last connection committed
  int64_t deadline_ = 0;  // Unix ms until which the connection is authorised; 0: not
  Context heartbeat_;     // the running heartbeat's scope
  bool closing_ = false;
  std::shared_ptr<networkFuture> installRunning_;
  uint64_t unanswered_ = 0;  // calls the helper left unanswered

  TaskGroup workers_;  // last: the heartbeats use the fields above
};

// A transport that carries requests through the helper while it is verified
// and directly otherwise. Shares what it is given; safe for concurrent use
// when they are.
class HelperTransport final : public Transport {
 public:
  HelperTransport(std::shared_ptr<NativeDriver> native, std::shared_ptr<Transport> direct)
      : native_(std::move(native)), direct_(std::move(direct)) {}
  [[nodiscard]] Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& req) override;

 private:
  std::shared_ptr<NativeDriver> native_;  // may be null
  std::shared_ptr<Transport> direct_;
};

}  // namespace kestrune
