#include "helper/daemon.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <tuple>

#include "core/foundation/json.h"
#include "core/foundation/json_tree.h"
#include "core/service/release.h"
#include "helper/request.h"

namespace kestrune {

namespace {

// Every request carries these four; each action adds its own members and no
// other, so each action has its own record and the strict decoder refuses
// anything more or less.
#define KESTRUNE_REQUEST_HEAD(T)                        \
  jsonField("protocol", &T::Protocol), jsonField("productId", &T::ProductID), \
      jsonField("id", &T::ID), jsonField("action", &T::Action)

struct head {
  int64_t Protocol = 0;
  std::string ProductID{};
  std::string ID{};
  std::string Action{};
};

struct plainRequest : head {
  static constexpr auto JSONFields() { return std::tuple{KESTRUNE_REQUEST_HEAD(plainRequest)}; }
};
struct helloRequest : head {
  std::string Challenge{};
  static constexpr auto JSONFields() {
    return std::tuple{KESTRUNE_REQUEST_HEAD(helloRequest), jsonField("challenge", &helloRequest::Challenge)};
  }
};
struct prepareRequest : head {
  HelperCandidate Candidate{};
  static constexpr auto JSONFields() {
    return std::tuple{KESTRUNE_REQUEST_HEAD(prepareRequest), jsonField("candidate", &prepareRequest::Candidate)};
  }
};
struct ticketRequest : head {
  std::string Ticket{};
  static constexpr auto JSONFields() {
    return std::tuple{KESTRUNE_REQUEST_HEAD(ticketRequest), jsonField("ticket", &ticketRequest::Ticket)};
  }
};
struct heartbeatRequest : head {
  std::string Ticket{};
  int64_t AuthorizedUntil = 0;
  static constexpr auto JSONFields() {
    return std::tuple{KESTRUNE_REQUEST_HEAD(heartbeatRequest), jsonField("ticket", &heartbeatRequest::Ticket),
                      jsonField("authorizedUntil", &heartbeatRequest::AuthorizedUntil)};
  }
};
struct controlRequest : head {
  HTTPRequest HTTP{};
  static constexpr auto JSONFields() {
    return std::tuple{KESTRUNE_REQUEST_HEAD(controlRequest), jsonField("http", &controlRequest::HTTP)};
  }
};
struct stageRequest : head {
  std::string ArtifactID{};
  std::string ArtifactPath{};
  std::string ReleaseEnvelope{};
  static constexpr auto JSONFields() {
    return std::tuple{KESTRUNE_REQUEST_HEAD(stageRequest), jsonField("artifactId", &stageRequest::ArtifactID),
                      jsonField("artifactPath", &stageRequest::ArtifactPath),
                      jsonField("releaseEnvelope", &stageRequest::ReleaseEnvelope)};
  }
};
#undef KESTRUNE_REQUEST_HEAD

// The parsed line as the action's record, with the protocol and product
// checked.
template <typename T>
std::optional<T> decode(const JSONValue& tree, std::string_view productId) {
  T request;
  if (!DecodeTree(tree, &request)) return std::nullopt;
  if (request.Protocol != kNativeProtocol || request.ProductID != productId) return std::nullopt;
  return request;
}

bool lowerHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A code the client knows; anything else reads as the helper being unusable.
std::string codeFor(const Error& err) {
  if (const AppError* app = err.FindApp(); app != nullptr && IsKnownCode(app->Code)) return app->Code;
  return std::string(kComponentsUnavailable);
}

class AppliedConnection final : public ConnectionSteps {
 public:
  AppliedConnection(ConnectionOptions options, std::function<void(pid_t)> onCore)
      : applier_(withEndNotice(std::move(options), this)), onCore_(std::move(onCore)) {}
  Status Cleanup() override { return applier_.Cleanup(); }
  Status Protect(const HelperCandidate& c) override { return applier_.Protect(c); }
  Status Start(const HelperCandidate& c) override {
    ended_ = false;
    Status st = applier_.Start(c);
    if (st && onCore_) onCore_(applier_.CorePid());
    if (!st) std::fprintf(stderr, "start failed: %s\n%s\n", st.error().Text().c_str(), applier_.CoreOutput().c_str());
    return st;
  }
  Result<ConnectionProof> Probe() override { return applier_.Probe(); }
  Status Stop() override {
    Status st = applier_.Stop();
    ended_ = false;  // the core's watch is joined: no later notice
    if (onCore_) onCore_(0);
    return st;
  }
  bool CoreEnded() const override { return ended_; }
  bool Saturated() const override { return applier_.Saturated(); }
  void NotifyCoreEnded(std::function<void()> notify) override {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
  }

 private:
  static ConnectionOptions withEndNotice(ConnectionOptions options, AppliedConnection* self) {
    options.coreEnded = [self] {
      self->ended_ = true;
      std::lock_guard lock(self->mu_);
      if (self->notify_) self->notify_();
    };
    return options;
  }

  std::atomic<bool> ended_{false};
  std::mutex mu_;  // over notify_; held while it runs, so clearing it waits for a running one
  std::function<void()> notify_;
  ConnectionApplier applier_;  // after what its watch reports into
  std::function<void(pid_t)> onCore_;
};

}  // namespace

std::unique_ptr<ConnectionSteps> NewAppliedConnection(ConnectionOptions options, std::function<void(pid_t)> onCore) {
  return std::make_unique<AppliedConnection>(std::move(options), std::move(onCore));
}

bool HoldsConnection(std::string_view state) {
  return state == kStatePreparing || state == kStateConnecting || state == kStateConnected;
}

HelperDaemon::HelperDaemon(DaemonOptions options, HelperKey key, std::unique_ptr<ConnectionSteps> steps,
                           std::shared_ptr<Transport> transport)
    : options_(std::move(options)), key_(std::move(key)), steps_(std::move(steps)), transport_(std::move(transport)) {
  steps_->NotifyCoreEnded([this] {
    {
      std::lock_guard lock(wakeMu_);
      wake_ = true;
    }
    wakeCv_.notify_one();
  });
  coreWatch_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      std::unique_lock lock(wakeMu_);
      if (!wakeCv_.wait(lock, stop, [this] { return wake_; })) return;
      wake_ = false;
      lock.unlock();
      Watch();
    }
  });
}

HelperDaemon::~HelperDaemon() {
  coreWatch_.request_stop();
  if (coreWatch_.joinable()) coreWatch_.join();
  steps_->NotifyCoreEnded({});
}

Clock& HelperDaemon::clock() const { return options_.clock != nullptr ? *options_.clock : SystemClock(); }

Status HelperDaemon::Start() {
  clearStaging();
  std::lock_guard op(opMu_);
  Status st = steps_->Cleanup();
  std::lock_guard lock(mu_);
  ready_ = st.has_value();
  return st;
}

bool HelperDaemon::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

bool HelperDaemon::PeerAllowed(uid_t uid) const { return uid == 0 || (options_.installer && *options_.installer == uid); }

std::string HelperDaemon::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string HelperDaemon::Ticket() const {
  std::lock_guard lock(mu_);
  return ticket_;
}

HelperDaemon::View HelperDaemon::view() const {
  std::lock_guard lock(mu_);
  return View{state_, !ticket_.empty(), ready_};
}

nativeReply HelperDaemon::reply(std::string_view id, const View& v) const {
  nativeReply r;
  r.ID = std::string(id);
  r.OK = true;
  r.Protocol = kNativeProtocol;
  r.ProductID = options_.productId;
  r.BuildID = options_.buildId;
  r.Version = options_.version;
  // The client still sees a standing connection; whoever reads the state
  // learns that new flows fail for want of room, not of a node.
  r.State = v.state == kStateConnected && steps_->Saturated() ? std::string(kStateSaturated) : v.state;
  r.Ready = v.ready;
  r.Owned = v.owned;
  return r;
}

std::string HelperDaemon::write(nativeReply r) const {
  Result<std::string> text = EncodeJSON(r);
  if (!text) {
    // Only a response body the writer refuses gets here; the client must
    // still get a reply it can read.
    r.HTTP.reset();
    r.Proof.reset();
    r.OK = false;
    r.Error = std::string(kControlUnavailable);
    text = EncodeJSON(r);
    if (!text) return "\n";
  }
  text->push_back('\n');
  return std::move(*text);
}

std::string HelperDaemon::refuse(std::string_view id, std::string_view code) const {
  nativeReply r = reply(id, view());
  r.OK = false;
  r.Error = std::string(code);
  return write(std::move(r));
}

std::string HelperDaemon::refuse(std::string_view id, const Error& err) const { return refuse(id, codeFor(err)); }

std::string HelperDaemon::HandleHello(std::string_view line, bool* ok) {
  if (ok != nullptr) *ok = false;
  Result<HelperRequest> parsed = ParseRequest(line);
  if (!parsed) return refuse("", kInvalidInput);
  std::optional<helloRequest> hello = decode<helloRequest>(parsed->tree, options_.productId);
  if (!hello || hello->Action != "hello" || !lowerHex(hello->Challenge, 48)) {
    return refuse(parsed->id, kInvalidInput);
  }
  Result<std::string> sig = key_.Sign(nativeSignedMessage(hello->Challenge, options_.productId, options_.buildId));
  if (!sig) return refuse(hello->ID, kComponentsUnavailable);
  nativeReply r = reply(hello->ID, view());
  r.Signature = Base64URLNoPadding(*sig);
  if (ok != nullptr) *ok = true;
  return write(std::move(r));
}

std::string HelperDaemon::Handle(std::string_view line, const Context& ctx, pid_t peer) {
  // Parsed once, under its action's cap; each action decodes the same tree.
  Result<HelperRequest> parsed = ParseRequest(line);
  if (!parsed) return refuse("", kInvalidInput);
  const JSONValue& tree = parsed->tree;
  const std::string& id = parsed->id;
  const std::string& action = parsed->action;
  if (action == "status") {
    if (!decode<plainRequest>(tree, options_.productId)) return refuse(id, kInvalidInput);
    return write(reply(id, view()));
  }
  if (action == "prepare") {
    if (Status st = CheckPrepareRules(tree, ctx, clock()); !st) return refuse(id, st.error());
    return prepare(tree, id);
  }
  if (action == "heartbeat") return heartbeat(tree, id);
  if (action == "protect" || action == "start" || action == "probe" || action == "commit") {
    return step(tree, id, action);
  }
  if (action == "stop") return stop(tree, id);
  if (action == "control") return control(tree, id, ctx);
  if (action == "stage-update") return stageUpdate(tree, id, peer);
  return refuse(id, kInvalidInput);
}

void HelperDaemon::takeDown(std::string_view state, bool keepTicket) {
  // The state first: a heartbeat during the removal must not still hear the
  // connection stands.
  {
    std::lock_guard lock(mu_);
    state_ = std::string(state);
    if (!keepTicket) ticket_.clear();
    protected_ = false;
    started_ = false;
    if (!keepTicket) candidate_.reset();
  }
  (void)steps_->Stop();
}

std::string HelperDaemon::prepare(const JSONValue& tree, std::string_view id) {
  std::optional<prepareRequest> request = decode<prepareRequest>(tree, options_.productId);
  if (!request) return refuse(id, kInvalidInput);
  std::lock_guard op(opMu_);
  if (!Ready()) return refuse(id, kComponentsUnavailable);
  // Whatever an earlier ticket left running goes first: one connection at a time.
  takeDown(kStateDisconnected, false);
  std::lock_guard lock(mu_);
  ticket_ = randomNativeID();  // the same form and failure as the client's ids
  state_ = std::string(kStatePreparing);
  candidate_ = std::move(request->Candidate);
  authorizedUntil_ = candidate_->AuthorizedUntil;
  lastBeat_ = clock().Mono();
  nativeReply r = reply(id, View{state_, true, ready_});
  r.Ticket = ticket_;
  return write(std::move(r));
}

std::string HelperDaemon::heartbeat(const JSONValue& tree, std::string_view id) {
  std::optional<heartbeatRequest> request = decode<heartbeatRequest>(tree, options_.productId);
  if (!request) return refuse(id, kInvalidInput);
  View v;
  {
    std::lock_guard lock(mu_);
    const bool current = !ticket_.empty() && request->Ticket == ticket_;
    if (current && HoldsConnection(state_)) {
      lastBeat_ = clock().Mono();
      authorizedUntil_ = request->AuthorizedUntil;
    }
    v = View{state_, current, ready_};
  }
  // A lapsed authorisation is acted on at once, not at the next watch.
  Watch();
  {
    std::lock_guard lock(mu_);
    v.state = state_;
  }
  return write(reply(id, v));
}

std::string HelperDaemon::step(const JSONValue& tree, std::string_view id, std::string_view action) {
  std::optional<ticketRequest> request = decode<ticketRequest>(tree, options_.productId);
  if (!request) return refuse(id, kInvalidInput);
  std::lock_guard op(opMu_);
  HelperCandidate candidate;
  bool allowed = false;
  {
    std::lock_guard lock(mu_);
    // Each step needs the one before it; asked out of order it changes nothing.
    const bool inOrder = action == "protect"  ? state_ == kStatePreparing && !protected_
                         : action == "start"  ? protected_ && !started_
                                              : started_;
    allowed = !ticket_.empty() && request->Ticket == ticket_ && HoldsConnection(state_) && inOrder;
    if (allowed) candidate = *candidate_;
  }
  if (!allowed) return refuse(id, kNetworkConflict);
  if (action == "probe") {
    Result<ConnectionProof> proof = steps_->Probe();
    if (!proof) return refuse(id, proof.error());
    nativeReply r = reply(id, view());
    r.Proof = NetworkProof{.TCP = proof->TCP, .UDP = proof->UDP, .DNS = proof->DNS, .IPv6 = proof->IPv6};
    return write(std::move(r));
  }
  Status st = action == "protect" ? steps_->Protect(candidate)
              : action == "start" ? steps_->Start(candidate)
                                  : Status(Ok());
  if (!st) {
    // Nothing stays redirected after a failed step; the ticket stays so
    // the client's clean-up can still name it.
    takeDown(kStateDisconnected, true);
    return refuse(id, st.error());
  }
  std::lock_guard lock(mu_);
  if (action == "protect") {
    protected_ = true;
    state_ = std::string(kStateConnecting);
  } else if (action == "start") {
    started_ = true;
  } else {
    state_ = std::string(kStateConnected);
  }
  return write(reply(id, View{state_, true, ready_}));
}

std::string HelperDaemon::stop(const JSONValue& tree, std::string_view id) {
  std::optional<ticketRequest> request = decode<ticketRequest>(tree, options_.productId);
  if (!request) return refuse(id, kInvalidInput);
  std::lock_guard op(opMu_);
  bool allowed = false;
  {
    std::lock_guard lock(mu_);
    const bool current = !ticket_.empty() && request->Ticket == ticket_;
    // Only what no client holds any more may be ended without its ticket;
    // a ticket from before a restart of the helper names nothing at all.
    const bool nothingHeld = (request->Ticket.empty() || ticket_.empty()) && !HoldsConnection(state_);
    allowed = current || nothingHeld;
  }
  if (!allowed) return refuse(id, kNetworkConflict);
  (void)steps_->Stop();
  std::lock_guard lock(mu_);
  state_ = std::string(kStateDisconnected);
  ticket_.clear();
  candidate_.reset();
  protected_ = false;
  started_ = false;
  return write(reply(id, View{state_, false, ready_}));
}

std::string HelperDaemon::control(const JSONValue& tree, std::string_view id, const Context& ctx) {
  std::optional<controlRequest> request = decode<controlRequest>(tree, options_.productId);
  if (!request) return refuse(id, kInvalidInput);
  if (!transport_) return refuse(id, kControlUnavailable);
  Result<HTTPResponse> response = transport_->Request(ctx, request->HTTP);
  if (!response) {
    const AppError* app = response.error().FindApp();
    return refuse(id, app != nullptr && IsKnownCode(app->Code) ? app->Code : std::string(kControlUnavailable));
  }
  nativeReply r = reply(id, view());
  r.HTTP = std::move(*response);
  return write(std::move(r));
}

std::string HelperDaemon::stageUpdate(const JSONValue& tree, std::string_view id, pid_t peer) {
  std::optional<stageRequest> request = decode<stageRequest>(tree, options_.productId);
  if (!request || !ValidArtifactID(request->ArtifactID)) {
    LogUpdateRefused("", Error::App(kInvalidInput));
    return refuse(id, kInvalidInput);
  }
  // Each refusal says why in the journal, as an installed update does.
  auto refused = [&](const Error& why) {
    LogUpdateRefused(request->ArtifactID, why);
    return refuse(id, why);
  };
  if (!options_.build || options_.stagingDir.empty() || options_.stateDir.empty()) {
    return refused(Error::Wrap("no build configuration or staging directory", Error::App(kComponentsUnavailable)));
  }

  // One staging at a time, from the floor's read to its write: two indexes
  // checked side by side could otherwise lower it.
  std::unique_lock stage(stageMu_);
  // The client checked all of this too; the helper installs as root and
  // trusts only the build's keys, and never an index older than one it saw.
  Result<std::optional<Watermark>> floor = LoadReleaseWatermark(options_.stateDir);
  if (!floor) {
    return refused(Error::Wrap("release watermark: " + floor.error().Text(), Error::App(kComponentsUnavailable)));
  }
  const int64_t now = clock().WallMs();
  Result<VerifiedRelease> release = VerifyRelease(request->ReleaseEnvelope, *options_.build, *floor, now);
  // The verification names the check that refused it; its code is the client's.
  if (!release) return refused(Error::Wrap("release index", release.error()));
  if (!release->Unchanged) {
    if (Status st = StoreReleaseWatermark(options_.stateDir, release->Watermark); !st) {
      return refused(Error::Wrap("release watermark: " + st.error().Text(), Error::App(kComponentsUnavailable)));
    }
  }
  const Artifact* artifact = nullptr;
  for (const Artifact& a : release->Index.Artifacts) {
    if (a.ID == request->ArtifactID) artifact = &a;
  }
  if (artifact == nullptr || artifact->Platform != kThisPlatform || artifact->Arch != kThisArch ||
      artifact->Format != kThisFormat) {
    return refused(Error::Wrap("not an artifact of the index for this machine", Error::App(kUpdateVerifyFailed)));
  }
  if (Status gate = InstallationGate(*artifact, release->Index, now, true); !gate) return refused(gate.error());

  // Taken while the peer still waits for this reply, so the id is its own.
  const int client = OpenPidfd(peer);
  if (client < 0) return refused(Error::Wrap("the client is gone", Error::App(kComponentsUnavailable)));

  pending_.reset();  // a newer staging replaces a pending one
  const std::string deb = options_.stagingDir + "/" + artifact->ID + ".deb";
  const std::vector<std::string> files{deb, options_.stagingDir + "/" + artifact->ID + ".envelope"};
  // The staged copy is what gets checked and installed: the source stays
  // the user's to change.
  Status st = StageUpdate(options_.stagingDir, artifact->ID, request->ArtifactPath, request->ReleaseEnvelope,
                          artifact->Bytes);
  if (st) st = VerifyArtifact(deb, *artifact);
  if (st) {
    Result<std::string> name = DebPackageName(deb);
    if (!name) {
      st = Fail(name.error());
    } else if (*name != options_.productId) {
      st = Fail(Error::Wrap("package " + *name + " is not ours", Error::App(kUpdateVerifyFailed)));
    }
  }
  if (st) st = newerThanInstalled(deb);
  if (!st) {
    for (const std::string& f : files) ::unlink(f.c_str());
    ::close(client);
    return refused(st.error());
  }
  pending_ = std::make_unique<PendingInstall>(client, artifact->ID, deb, files, options_.installRoot,
                                              [this](InstallOutcome outcome) {
                                                std::lock_guard lock(outcomeMu_);
                                                outcome_ = std::move(outcome);
                                                outcomeCv_.notify_all();
                                              });
  return write(reply(id, view()));
}

Status HelperDaemon::newerThanInstalled(const std::string& deb) const {
  Result<std::string> version = DebVersion(deb);
  if (!version) return Fail(version.error());
  Result<std::optional<std::string>> installed = InstalledVersion(options_.productId, options_.installRoot);
  if (!installed) return Fail(installed.error());
  if (!*installed) return Ok();
  Result<bool> newer = NewerVersion(*version, **installed);
  if (!newer) return Fail(newer.error());
  if (!*newer) {
    return Fail(Error::Wrap(*version + " is not newer than the installed " + **installed, Error::App(kUpdateVerifyFailed)));
  }
  return Ok();
}

std::optional<InstallOutcome> HelperDaemon::AwaitInstall(std::chrono::milliseconds bound) {
  std::unique_lock lock(outcomeMu_);
  if (!outcomeCv_.wait_for(lock, bound, [this] { return outcome_.has_value(); })) return std::nullopt;
  std::optional<InstallOutcome> out = std::move(outcome_);
  outcome_.reset();
  return out;
}

void HelperDaemon::clearStaging() {
  std::lock_guard stage(stageMu_);
  pending_.reset();
  if (options_.stagingDir.empty()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.stagingDir, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

void HelperDaemon::StopAsked() { stopAsked_ = true; }

namespace {

// A stop's signal not yet taken by the thread that waits for it: the core,
// in the same service, may have ended by it first.
bool stopSignalPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

constexpr const char* kStopAskedLine = "helper: a stop of the helper was asked; the connection is taken down\n";

}  // namespace

void HelperDaemon::Shutdown() {
  stopAsked_ = true;
  clearStaging();
  std::lock_guard op(opMu_);
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = HoldsConnection(state_);
  }
  if (held) std::fputs(kStopAskedLine, stderr);
  takeDown(kStateDisconnected, false);
}

void HelperDaemon::Watch() {
  // A core that ends within its start step is that step's to report; one
  // that ends as the step returns is waited for here behind opMu_.
  auto lapsed = [this](bool startDone) {
    return HoldsConnection(state_) &&
           (clock().Mono() - lastBeat_ > options_.heartbeatGrace || clock().WallMs() > authorizedUntil_ ||
            ((started_ || !startDone) && steps_->CoreEnded()));
  };
  {
    std::lock_guard lock(mu_);
    if (!lapsed(false)) return;
  }
  std::lock_guard op(opMu_);
  {
    std::lock_guard lock(mu_);
    if (!lapsed(true)) return;  // a step or a heartbeat came first
  }
  // A dead core would leave the machine redirected into nothing.
  if (steps_->CoreEnded()) {
    std::fputs(stopAsked_ || stopSignalPending() ? kStopAskedLine
                                                 : "helper: the proxy core ended or stopped answering; the connection is taken down\n",
               stderr);
  }
  takeDown(kStateRecoveryRequired, true);
}

}  // namespace kestrune
