/*
 * Drives the privileged helper on top of `rpc`: status checks, installing it through an
 * administrator prompt, and one heartbeat worker per prepared ticket. All shared state (verified_,
 * ticket_, committed_, deadline_, closing_, heartbeat_, unanswered_, installRunning_) sits under
 * mu_, and no call to the helper is made while that lock is held. Prepare obtains a ticket, makes
 * it current and starts its heartbeat. Protect, Start, Commit and Probe pass that ticket back, and
 * Cleanup stops it. Repair lets only one install run at a time by sharing a networkFuture, and
 * HelperTransport sends HTTP through the helper only while it is verified.
 */
#include "core/network/native_driver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/network/install_precheck.h"
#include "core/network/native_exec.h"
#include "core/service/envelope.h"

// The prompt child gets a copy of this process's whole environment, read from here.
extern char** environ;

namespace kestrune {
namespace {

// A heartbeat reply that shows the connection still held for us.
bool heldConnection(const Result<nativeReply>& r) {
  // A failed call, a connection not reported as owned, and the states Disconnected and
  // RecoveryRequired all count as lost.
  return r && r->Owned && r->State != "Disconnected" && r->State != "RecoveryRequired";
}

// Runs a built record through the JSON writer so it can be a payload member; it fails exactly when
// nativeValue does.
Result<JSONValue> payloadValue(const JSONObject& object) { return nativeValue(object); }

// Waits until the descriptor is readable, the wake descriptor is signalled, or
// timeoutMs passes (-1: no limit). True when fd became readable.
bool awaitReadable(int fd, int wake, int timeoutMs) {
  // An interrupted poll is retried. With wake at -1 only fd is watched, and any event on fd
  // (hang-up or error included) counts as readable, while a signal on wake alone gives false.
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[0].revents != 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- administrator prompt

std::string shellQuote(std::string_view text) {
  // Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
  // reopen), so "it's" becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string nativeInstallCommand(std::string_view source, std::string_view appRoot, std::string_view sha256) {
  // The source lies in a directory the user may write: the copy that runs is
  // made first, where only root writes, and its digest checked there.
  std::string c = "set -e; umask 077; d=$(mktemp -d /var/tmp/helper-install.XXXXXXXXXX); ";
  // The trap removes the temporary directory on every exit, including the early one that set -e
  // forces when a step fails.
  c += "trap 'rm -rf \"$d\"' EXIT; ";
  c += "cp -- " + shellQuote(source) + " \"$d/helper\"; ";
  // A digest mismatch makes test fail, and set -e then stops the script before the copy is made
  // executable or run.
  c += "test \"$(sha256sum -- \"$d/helper\" | cut -d ' ' -f 1)\" = " + shellQuote(sha256) + "; ";
  c += "chmod 0700 \"$d/helper\"; ";
  // The helper runs from the checked root-only copy, never from the source path.
  c += "\"$d/helper\" install --app " + shellQuote(appRoot);
  return c;
}

namespace {

// The start of what the prompt wrote to its standard error.
std::string promptSaid(int fd) {
  // pread reads from offset 0 without moving the file offset, which the child's writes have left
  // at the end. It returns at most 4096 bytes, and empty text when the descriptor is missing or
  // the read fails.
  std::string text(4096, '\0');
  const ssize_t n = fd >= 0 ? ::pread(fd, text.data(), text.size(), 0) : -1;
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

}  // namespace

std::vector<std::string> nativeAdministratorCommand(std::string_view source, std::string_view appRoot,
                                                    std::string_view sha256) {
  // Only root writes the package's tree: the helper runs where it lies.
  if (source == kPackagedHelper && appRoot == kPackagedAppRoot) {
    // The packaged helper is run in place with no shell and no digest check.
    return {std::string(source), "install", "--app", std::string(appRoot)};
  }
  // Any other source goes through the copy-verify-run script above.
  return {"/bin/sh", "-c", nativeInstallCommand(source, appRoot, sha256)};
}

Status runPromptProgram(const Context& ctx, const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Kept only to tell a prompt that could not be shown from a refusal.
  const int said = ::memfd_create("prompt-stderr", MFD_CLOEXEC);
  struct SaidCloser {
    int fd;
    ~SaidCloser() {
      if (fd >= 0) ::close(fd);
    }
  } saidCloser{said};
  Result<std::unique_ptr<NativeChild>> started =
      NativeChild::Start({.argv = argv, .env = std::move(env), .stderrFd = said});
  // A prompt program that cannot even start is reported as a refusal.
  if (!started) return Fail(kPermissionRequired);
  NativeChild& child = **started;
  // The pidfd becomes readable when the child exits, which lets poll watch the exit and the
  // caller's scope together.
  const int pidfd = int(::syscall(SYS_pidfd_open, child.Pid(), 0));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct Closer {
    int a, b;
    ~Closer() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  } closer{pidfd, wake};
  // Without either descriptor the wait cannot be watched, so the child is ended and reaped at
  // once.
  if (pidfd < 0 || wake < 0) {
    terminateNativeChild(child, true);
    child.Wait();
    return Fail(kPermissionRequired);
  }
  // When the caller's scope ends, adding 1 to the eventfd counter makes wake readable and wakes
  // the poll below.
  DoneCallback onEnd = ctx.OnDone([wake] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  // A limit of -1 means only the child's exit or the end of the scope stops the wait, and true
  // comes back only for the exit.
  if (awaitReadable(pidfd, wake, -1)) {
    const int status = child.Wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
    // A nonzero exit or a signal is a refusal unless the captured stderr shows the prompt could
    // not be shown at all.
    return Fail(promptUnavailableText(promptSaid(said)) ? kComponentsUnavailable : kPermissionRequired);
  }
  terminateNativeChild(child, true);
  // A prompt that outlives the kill by a second is left to end on its own;
  // the child's destructor reaps it then.
  if (awaitReadable(pidfd, -1, 1000)) child.Wait();
  return Fail(kPermissionRequired);
}

Status runAdministratorPrompt(const Context& ctx, const std::vector<std::string>& argv) {
  // pkexec asks for the administrator password and runs the given argv as root.
  std::vector<std::string> pkexec{"/usr/bin/pkexec"};
  pkexec.insert(pkexec.end(), argv.begin(), argv.end());
  return runPromptProgram(ctx, pkexec);
}

// ---------------------------------------------------------------- records

JSONObject nativeNode(const ProxyNode& node) {
  JSONObject n;
  n.Set("protocol", node.Protocol)
      .Set("host", node.Host)
      .Set("port", node.Port)
      .Set("credential", node.Credential)
      .Set("transport", node.Transport)
      .Set("security", node.Security);
  // True only for a present, non-empty region other than CN, HK and MO: "JP" gives true, while
  // "HK" or a missing region gives false.
  const bool ai = node.Region && !node.Region->empty() && *node.Region != "CN" && *node.Region != "HK" &&
                  *node.Region != "MO";
  n.Set("ai", ai);
  // Optional members that are absent are left out of the record instead of being written as null.
  const std::pair<std::string_view, const std::optional<std::string>*> optional[] = {
      {"method", &node.Method},       {"sni", &node.SNI},
      {"flow", &node.Flow},           {"publicKey", &node.PublicKey},
      {"shortId", &node.ShortID},     {"fingerprint", &node.Fingerprint},
      {"wsPath", &node.WSPath},       {"wsHost", &node.WSHost},
  };
  for (const auto& [name, value] : optional) {
    if (*value) n.Set(name, **value);
  }
  return n;
}

JSONObject nativeCandidate(const Candidate& candidate) {
  JSONList pool;
  pool.reserve(candidate.Pool.size());
  for (const ProxyNode& node : candidate.Pool) pool.emplace_back(nativeNode(node));
  JSONObject c;
  c.Set("node", nativeNode(candidate.Node))
      .Set("pool", std::move(pool))
      .Set("automatic", candidate.Automatic)
      .Set("mode", candidate.Mode)
      .Set("authorizedUntil", candidate.AuthorizedUntil);
  // The rules are encoded separately and embedded as already-written JSON.
  Result<std::string> rules = EncodeJSON(candidate.Rules);
  // An unwritable rule set leaves the member out; the helper then refuses.
  if (rules) c.Set("rules", RawJSON{std::move(*rules)});
  return c;
}

namespace {

JSONObject httpRequestRecord(const HTTPRequest& request) {
  JSONObject headers;
  for (const auto& [name, value] : request.Headers) headers.Set(name, value);
  JSONObject r;
  r.Set("URL", request.URL)
      .Set("Method", request.Method)
      .Set("Headers", std::move(headers))
      .Set("Body", request.Body)
      .Set("MaxBytes", request.MaxBytes);
  return r;
}

}  // namespace

// ---------------------------------------------------------------- driver

NativeDriver::NativeDriver(NativeDriverSetup setup)
    : manifest_(std::move(setup.manifest)),
      resources_(std::move(setup.resources)),
      appRoot_(std::move(setup.appRoot)),
      packaged_(setup.packaged),
      endpoint_(std::move(setup.endpoint)),
      failed_(std::move(setup.failed)),
      precheck_(setup.precheck ? std::move(setup.precheck)
                : setup.prompt ? InstallPrecheck([](const std::string&) { return Ok(); })
                               : InstallPrecheck([](const std::string& appRoot) {
                                   // This default check runs only when setup gave neither a
                                   // precheck nor a prompt. A supplied prompt alone gets a check
                                   // that always passes.
                                   return checkAdministratorInstall(thisInstallHost(), appRoot);
                                 })),
      prompt_(setup.prompt ? std::move(setup.prompt) : AdministratorPrompt(runAdministratorPrompt)) {}

// The heartbeat context is copied under the lock and cancelled outside it, so a heartbeat waiting
// on its ticker returns before the workers are stopped.
NativeDriver::~NativeDriver() {
  Context hb;
  {
    std::lock_guard g(mu_);
    hb = heartbeat_;
  }
  hb.Cancel();
  workers_.Stop();
}

Clock& NativeDriver::clock() const { return endpoint_.clock != nullptr ? *endpoint_.clock : SystemClock(); }

Result<nativeReply> NativeDriver::call(const Context& ctx, std::string_view action, const NativePayload& payload,
                                       bool* answered) {
  // The flag is always collected, even when the caller passes none, because counting depends on
  // it.
  bool heard = false;
  Result<nativeReply> r = rpc(endpoint_, ctx, action, payload, &heard);
  if (answered != nullptr) *answered = heard;
  // A "control" call waits on a remote service: its silence says nothing of
  // the helper's.
  if (!heard && !ctx.Done() && action != "control") {
    std::lock_guard g(mu_);
    ++unanswered_;
  }
  return r;
}

Result<nativeReply> NativeDriver::withTicket(const Context& ctx, std::string_view action, const std::string& ticket) {
  Result<JSONValue> t = nativeValue(ticket);
  // A ticket the writer refuses is reported like a failed call, as CANCELLED or
  // COMPONENTS_UNAVAILABLE.
  if (!t) return std::unexpected(nativeFailure(ctx));
  return call(ctx, action, {{"ticket", std::move(*t)}});
}

bool NativeDriver::Verified() const {
  std::lock_guard g(mu_);
  return verified_;
}

std::string NativeDriver::Ticket() const {
  std::lock_guard g(mu_);
  return ticket_;
}

Status NativeDriver::Initialize(const Context& ctx) {
  // This always returns Ok. A failed status call clears verified_, and only a successful reply
  // with Ready sets it.
  Result<nativeReply> r = call(ctx, "status", {});
  {
    std::lock_guard g(mu_);
    verified_ = r && r->Ready;
  }
  if (r && r->State == "RecoveryRequired" && failed_) failed_(kNetworkRecoveryRequired);
  return Ok();
}

Status NativeDriver::EnsureReady(const Context& ctx) {
  // A rise in this count after Initialize shows that some call, Initialize's included, got no
  // answer.
  const uint64_t before = Unanswered();
  (void)Initialize(ctx);
  if (Verified()) return Ok();
  // Its identity in place, the helper is installed: silence is a restart (or
  // a hang), which a reinstall would not mend.
  const NativeReadIdentity& readIdentity = endpoint_.readIdentity ? endpoint_.readIdentity : readNativeIdentity;
  // A readable identity file means the helper is installed, so first wait up to kHelperRestartWait
  // for any answer before reinstalling.
  if (Unanswered() != before && readIdentity(endpoint_.HelperRoot + "/" + std::string(kNativeIdentityFile))) {
    Context wait = WithTimeout(ctx, clock(), kHelperRestartWait);
    (void)AwaitAnswer(wait);
    wait.Cancel();
    if (ctx.Done()) return Fail(kCancelled);
    if (Verified()) return Ok();
  }
  // Also reached when the helper did answer but was not Ready, or when no identity file exists.
  return Repair(ctx);
}

uint64_t NativeDriver::Unanswered() const {
  std::lock_guard g(mu_);
  return unanswered_;
}

Status NativeDriver::AwaitAnswer(const Context& ctx) {
  // The loop ends at the first answered status, even one with "ok":false. Otherwise it ends when
  // Sleep fails because the scope ended, and returns Sleep's status; the pause grows each round
  // through nextHelperPause.
  std::chrono::milliseconds pause = kHelperPauseFirst;
  for (;;) {
    bool answered = false;
    Result<nativeReply> r = call(ctx, "status", {}, &answered);
    if (answered) {
      std::lock_guard g(mu_);
      verified_ = r && r->Ready;
      return Ok();
    }
    if (Status st = Sleep(ctx, clock(), pause); !st) return st;
    pause = nextHelperPause(pause);
  }
}

bool NativeDriver::HoldsNoTicket(const Context& ctx) {
  bool answered = false;
  Result<nativeReply> r = call(ctx, "status", {}, &answered);
  // True only for a successful answer that reports no owned connection; any failure gives false.
  return answered && r && !r->Owned;
}

// Only one install runs at a time. The first caller creates the future and runs repair, and later
// callers wait on that future, getting CANCELLED if their own scope ends first.
Status NativeDriver::Repair(const Context& ctx) {
  std::shared_ptr<networkFuture> running;
  bool mine = false;
  {
    std::lock_guard g(mu_);
    if (installRunning_) {
      running = installRunning_;
    } else {
      running = installRunning_ = std::make_shared<networkFuture>();
      mine = true;
    }
  }
  if (!mine) return running->Wait(ctx);
  Status st = repair(ctx);
  // The future is cleared and finished under one lock, so a Repair that comes later starts a fresh
  // install instead of picking up a finished one.
  std::lock_guard g(mu_);
  installRunning_.reset();
  running->Finish(st);
  return st;
}

std::string NativeDriver::helperSource() const {
  // With resources "/opt/r" this gives "/opt/r/native/linux-x64/helper".
  return resources_ + "/native/" + std::string(kNativeTarget) + "/helper";
}

std::string NativeDriver::helperDigest() const {
  // The first helper component for this target wins. When there is none, the digest is empty.
  for (const NativeComponent& c : manifest_.Components) {
    if (c.Type == "helper" && c.Target == kNativeTarget) return c.SHA256;
  }
  return {};
}

// Each check runs in order and the first failure is returned: a packaged build, the helper file
// against the manifest digest and kHelperSizeLimit, then the install precheck on the app root.
Status NativeDriver::RepairPossible() const {
  if (!packaged_) return Fail(kComponentsUnavailable);
  if (Status st = verifyNativeExecutable(helperSource(), helperDigest(), kHelperSizeLimit); !st) return st;
  return precheck_(appRoot_);
}

Status NativeDriver::repair(const Context& ctx) {
  if (!packaged_) return Fail(kComponentsUnavailable);
  // A status call that fails is returned as it is, without prompting.
  if (Verified()) {
    Result<nativeReply> r = call(ctx, "status", {});
    if (!r) return std::unexpected(r.error());
    // A connection the helper does not report as ours belongs to someone else.
    if (r->State != "Disconnected" && !r->Owned) return Fail(kNetworkConflict);
  }
  if (Status st = RepairPossible(); !st) return st;
  const std::string source = helperSource();
  const std::string digest = helperDigest();
  // The prompt is bounded by kAdministratorPromptLimit inside the caller's scope.
  const Context limit = WithTimeout(ctx, clock(), kAdministratorPromptLimit);
  if (Status st = prompt_(limit, nativeAdministratorCommand(source, appRoot_, digest)); !st) {
    // A prompt that could not be shown is not a refusal.
    return Fail(CodeOf(st.error()) == kComponentsUnavailable ? kComponentsUnavailable : kPermissionRequired);
  }
  (void)Initialize(ctx);
  // The prompt's success is not enough on its own: a fresh status must report Ready.
  return Verified() ? Ok() : Status(Fail(kComponentsUnavailable));
}

void NativeDriver::SetAuthorizedUntil(int64_t unixMs) {
  std::lock_guard g(mu_);
  deadline_ = unixMs;
}

Result<std::string> NativeDriver::Prepare(const Context& ctx, const Candidate& candidate) {
  if (Status st = candidate.Rules.Validate(); !st) return std::unexpected(st.error());
  // Only "rule" and "global" modes are accepted.
  if (candidate.Mode != "rule" && candidate.Mode != "global") return Fail(kInvalidInput);
  {
    std::lock_guard g(mu_);
    // The deadline is stored before the call so the new ticket's heartbeats carry it, and closing_
    // is reset so a Cleanup from earlier no longer stops them.
    deadline_ = candidate.AuthorizedUntil;
    closing_ = false;
  }
  Result<JSONValue> record = payloadValue(nativeCandidate(candidate));
  if (!record) return std::unexpected(nativeFailure(ctx));
  Result<nativeReply> r = call(ctx, "prepare", {{"candidate", std::move(*record)}});
  if (!r) return std::unexpected(r.error());
  // A successful reply without a usable ticket still fails the prepare.
  if (!r->Ticket || r->Ticket->empty()) return Fail(kComponentsUnavailable);

  const std::string ticket = *r->Ticket;
  const Context hb = NewContext(Background());  // not the caller's: it outlives the call
  Context previous;
  {
    std::lock_guard g(mu_);
    ticket_ = ticket;
    // The new heartbeat replaces the old one, and the old one is cancelled outside the lock.
    previous = std::exchange(heartbeat_, hb);
  }
  previous.Cancel();
  // This heartbeat ends when the worker group ends or when hb is cancelled by a later Prepare,
  // Cleanup or the destructor.
  workers_.Go([this, hb, ticket](const Context& group) { heartbeat(NewContext({group, hb}), ticket); });
  return ticket;
}

void NativeDriver::heartbeat(const Context& ctx, const std::string& ticket) {
  // The deadline is read again on each tick, so SetAuthorizedUntil reaches the helper with the
  // next heartbeat. The loop stops without reporting once Cleanup has started or a newer ticket is
  // current.
  Ticker tick(clock(), kHeartbeatPeriod);
  while (tick.Wait(ctx)) {
    int64_t deadline = 0;
    {
      std::lock_guard g(mu_);
      if (closing_ || ticket_ != ticket) return;
      deadline = deadline_;
    }
    Result<JSONValue> t = nativeValue(ticket);
    Result<JSONValue> d = nativeValue(deadline);
    Result<nativeReply> r = t && d ? call(ctx, "heartbeat", {{"ticket", *t}, {"authorizedUntil", *d}})
                                   : Result<nativeReply>(std::unexpected(nativeFailure(ctx)));
    if (heldConnection(r)) continue;
    // Before its commit, a connection whose helper started again (it now holds
    // no ticket at all) is made again by the connect in flight, which finds
    // that out at its next step: its loss is not reported.
    bool committed = false;
    {
      std::lock_guard g(mu_);
      committed = committed_ == ticket;
    }
    // This returns quietly only when the ticket was never committed and a fresh status shows the
    // helper owns nothing.
    if (!committed && !ctx.Done() && HoldsNoTicket(ctx)) return;
    bool report = false;
    {
      std::lock_guard g(mu_);
      // A loss is reported only for the current ticket, outside Cleanup and while the heartbeat is
      // still live, so a newer Prepare or a Cleanup suppresses it.
      if (!closing_ && ticket_ == ticket && !ctx.Done()) {
        verified_ = false;
        report = true;
      }
    }
    // The callback runs outside the lock.
    if (report && failed_) failed_(kNetworkRecoveryRequired);
    return;
  }
}

Status NativeDriver::Protect(const Context& ctx, const std::string& ticket, MonoTime) {
  Result<nativeReply> r = withTicket(ctx, "protect", ticket);
  return r ? Ok() : Status(std::unexpected(r.error()));
}

Status NativeDriver::Start(const Context& ctx, const std::string& ticket) {
  Result<nativeReply> r = withTicket(ctx, "start", ticket);
  return r ? Ok() : Status(std::unexpected(r.error()));
}

Status NativeDriver::Commit(const Context& ctx, const std::string& ticket) {
  Result<nativeReply> r = withTicket(ctx, "commit", ticket);
  if (!r) return std::unexpected(r.error());
  std::lock_guard g(mu_);
  // committed_ is set only after the helper accepts the commit. From then on the heartbeat reports
  // every loss.
  committed_ = ticket;
  return Ok();
}

Result<NetworkProof> NativeDriver::Probe(const Context& ctx, const std::string& ticket) {
  Result<nativeReply> r = withTicket(ctx, "probe", ticket);
  if (!r) return std::unexpected(r.error());
  // A successful probe that carries no proof is treated as a connect timeout.
  if (!r->Proof) return Fail(kConnectTimeout);
  return *r->Proof;
}

Status NativeDriver::Cleanup(const Context& ctx) {
  Context hb;
  std::string ticket;
  bool verified = false;
  {
    std::lock_guard g(mu_);
    // Setting closing_ stops the running heartbeat at its next tick, even if its context were
    // still live.
    closing_ = true;
    hb = heartbeat_;
    ticket = ticket_;
    verified = verified_;
  }
  hb.Cancel();
  // Nothing to stop: no ticket and no verified helper. A verified helper still gets "stop" with an
  // empty ticket.
  if (ticket.empty() && !verified) return Ok();
  Result<nativeReply> r = withTicket(ctx, "stop", ticket);
  std::lock_guard g(mu_);
  if (!r) {
    // A failed stop also clears verified_, so HelperTransport sends requests direct afterwards.
    verified_ = false;
    return std::unexpected(r.error());
  }
  // A prepare that ran meanwhile holds a newer ticket.
  if (ticket_ == ticket) ticket_.clear();
  return Ok();
}

Result<HTTPResponse> NativeDriver::Control(const Context& ctx, const HTTPRequest& request) {
  Result<JSONValue> http = payloadValue(httpRequestRecord(request));
  if (!http) return std::unexpected(nativeFailure(ctx));
  bool answered = false;
  Result<nativeReply> r = call(ctx, "control", {{"http", std::move(*http)}}, &answered);
  if (!r) {
    // No answer and not the caller's doing: the helper is gone or stuck, and
    // requests must go direct until a status query finds it again.
    if (!answered && !ctx.Done()) {
      std::lock_guard g(mu_);
      verified_ = false;
    }
    return std::unexpected(r.error());
  }
  // An answered control call without an HTTP response is still a control failure.
  if (!r->HTTP) return Fail(kControlUnavailable);
  return *r->HTTP;
}

Status NativeDriver::Install(const Context& ctx, const Artifact& artifact, const std::string& path,
                             const std::string& releaseEnvelope) {
  // Staging an update needs a helper the last status found Ready.
  if (!Verified()) return Fail(kComponentsUnavailable);
  Result<JSONValue> id = nativeValue(artifact.ID);
  Result<JSONValue> p = nativeValue(path);
  Result<JSONValue> env = nativeValue(releaseEnvelope);
  if (!id || !p || !env) return std::unexpected(nativeFailure(ctx));
  Result<nativeReply> r =
      call(ctx, "stage-update", {{"artifactId", *id}, {"artifactPath", *p}, {"releaseEnvelope", *env}});
  return r ? Ok() : Status(std::unexpected(r.error()));
}

// ---------------------------------------------------------------- transport

Result<HTTPResponse> HelperTransport::Request(const Context& ctx, const HTTPRequest& req) {
  // Without a driver, or while it is unverified, requests go direct.
  if (native_ && native_->Verified()) return native_->Control(ctx, req);
  return direct_->Request(ctx, req);
}

// ---------------------------------------------------------------- future

void networkFuture::Finish(Status result) {
  {
    std::lock_guard g(mu_);
    // The first result wins, and later Finish calls are ignored.
    if (result_) return;
    result_ = std::move(result);
  }
  done_.NotifyAll();
}

Status networkFuture::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  // The end of the waiter's own scope yields CANCELLED, whatever the install still does.
  if (Status st = done_.Wait(ctx, lk, [&] { return result_.has_value(); }); !st) return Fail(kCancelled);
  return *result_;
}

bool networkFuture::Finished() const {
  std::lock_guard g(mu_);
  return result_.has_value();
}

}  // namespace kestrune
