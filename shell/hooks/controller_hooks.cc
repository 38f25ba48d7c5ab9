/*
 * Builds the callables the shell hands to the controller and core components: a subscription
 * parser that runs each parse on its own worker under a time limit, probe functions, dialog-backed
 * link opening, diagnostics export and install confirmation, OS-version reading, and callbacks for
 * helper failures, network changes, sleep/wake and telemetry. The callbacks reach the controller
 * only through a ControllerSlot, which stays empty until it is set with controllerCalls. Each
 * callback reads the slot again on every call, so one fired before Set is dropped or answered
 * without the controller. Blocking controller work runs on TaskGroup workers, while a network
 * change runs on the caller's thread.
 */
#include "shell/hooks/controller_hooks.h"

#include <array>
#include <utility>

#include "core/controller/controller.h"
#include "core/network/nodes.h"
#include "core/service/release.h"

namespace kestrune {

namespace {

// Forwards each ControllerCalls method one-to-one to a ClientController held by reference. It owns
// nothing, so the controller must outlive this object and every shared_ptr copy that workers still
// hold.
class clientCalls final : public ControllerCalls {
 public:
  explicit clientCalls(ClientController& c) : c_(c) {}
  Status NativeFailure(const Context& ctx, const ErrorCode& code) override { return c_.NativeFailure(ctx, code); }
  Status NetworkChanged(const Context& ctx, bool resync) override { return c_.NetworkChanged(ctx, resync); }
  Status Suspend(const Context& ctx) override { return c_.Suspend(ctx); }
  Status Resume(const Context& ctx) override { return c_.Resume(ctx); }
  std::string SessionEmail() override { return c_.SessionEmail(); }

 private:
  ClientController& c_;
};

// Only these six ASCII characters count as space, whatever the locale. Bytes at or above 0x80,
// such as UTF-8 sequences, are never trimmed.
bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::shared_ptr<ControllerCalls> controllerCalls(ClientController& controller) {
  // Shared ownership lets callbacks copy the pointer into workers, which keeps the wrapper alive
  // while they run.
  return std::make_shared<clientCalls>(controller);
}

void ControllerSlot::Set(std::shared_ptr<ControllerCalls> calls) {
  std::lock_guard g(mu_);
  // The mutex makes Set safe against concurrent Get from callback threads.
  calls_ = std::move(calls);
}

std::shared_ptr<ControllerCalls> ControllerSlot::Get() const {
  std::lock_guard g(mu_);
  // Returns a copy of the pointer, so a caller keeps the object alive even if a later Set replaces
  // it.
  return calls_;
}

// Returns a view into the caller's text, which must outlive it; for example " 1.4.2\n" gives
// "1.4.2", and an all-space input gives an empty view.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && asciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && asciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------- parse and probe

bool parseConfirmed(const BuildConfig& build) {
  // Build confirmation wins in any environment; otherwise only the exact environment "test" with
  // trials allowed counts, so "production" with trials allowed gives false.
  return build.NodeCapabilitiesConfirmed || (build.Environment == "test" && build.AllowUnverifiedNodeTrials);
}

namespace {

// Shared by every copy of the returned parse function; the const members are read by concurrent
// calls without a lock. Because members are destroyed in reverse order, the group's join runs
// while build, clock and parse still exist.
struct parserState {
  parserState(BuildConfig b, Clock& c, SubscriptionParse p) : build(std::move(b)), clock(c), parse(std::move(p)) {}
  const BuildConfig build;
  Clock& clock;
  const SubscriptionParse parse;
  TaskGroup workers;  // last: a parse still running when the hook goes is joined
};

// One parse's answer; the worker leaves it here whether or not anyone waits.
struct parseSlot {
  // Guards result; the waiter holds it while checking the predicate.
  std::mutex mu;
  CondVar ready;
  // Empty until the worker stores the parse outcome; an error outcome also fills it.
  std::optional<Result<ParsedNodes>> result;
};

}  // namespace

SyncParseFunc subscriptionParser(BuildConfig build, Clock& clock, SubscriptionParse parse) {
  // An empty function falls back to ParseSubscription.
  if (!parse) parse = ParseSubscription;
  // One shared state means all copies share one TaskGroup; it is joined only when the last copy of
  // the returned function is destroyed.
  auto state = std::make_shared<parserState>(std::move(build), clock, std::move(parse));
  return [state](const Context& ctx, const std::string& body, const SubscriptionDescriptor& descriptor)
             -> Result<ParsedNodes> {
    // The limit ends at kParseLimit on the injected clock, or earlier when the caller's ctx ends.
    Context limit = WithTimeout(ctx, state->clock, kParseLimit);
    // Built per call: capabilities, confirmation and source come from the build, and only
    // AuthoritativeEmpty from this descriptor.
    SubscriptionOptions options{.ProtocolCapabilities = state->build.ProtocolCapabilities,
                                .Confirmed = parseConfirmed(state->build),
                                .AuthoritativeEmpty = descriptor.AuthoritativeEmpty,
                                .Source = state->build.AdapterID};
    // Shared between the waiter and the worker, so a worker that finishes after the caller has
    // returned still writes into a live slot.
    auto slot = std::make_shared<parseSlot>();
    // The worker holds only what it needs, never the hook's state: the group
    // that owns it must not end up destroyed on one of its own threads.
    state->workers.Go([slot, body, options, parse = state->parse](const Context&) {
      // The body was copied into the capture, so the worker never refers to the caller's string.
      // UsableNodes runs only on success, and parse errors pass through unchanged.
      Result<ParsedNodes> parsed = parse(body, options);
      if (parsed) parsed = UsableNodes(*parsed);
      {
        std::lock_guard g(slot->mu);
        slot->result = std::move(parsed);
      }
      // Notified after the lock is released, so the woken waiter can take it at once.
      slot->ready.NotifyAll();
    });
    std::unique_lock lk(slot->mu);
    // A failing status from Wait or a finished limit both give CANCELLED, even if a result happens
    // to be present.
    Status waited = slot->ready.Wait(limit, lk, [&] { return slot->result.has_value(); });
    // A result that arrived after the limit counts as late, even when it waits.
    if (!waited || limit.Done()) return Fail(kCancelled);
    // Reached only with a result present and the limit still open; the outcome is moved out
    // because the slot is not read again.
    return std::move(*slot->result);
  };
}

ProbeFunc probeHook(std::optional<CoreRuntime> runtime, std::vector<HealthTarget> targets) {
  if (!runtime) {
    // With no runtime, each call fails the same way and ignores its arguments.
    return [](const Context&, const ProxyNode&) -> Result<ProbeResult> { return Fail(kComponentsUnavailable); };
  }
  // The runtime and targets move into shared const objects, so copies of the ProbeFunc share them
  // instead of copying on each call.
  auto rt = std::make_shared<const CoreRuntime>(std::move(*runtime));
  auto ts = std::make_shared<const std::vector<HealthTarget>>(std::move(targets));
  return [rt, ts](const Context& ctx, const ProxyNode& node) { return rt->Probe(ctx, node, *ts); };
}

ProbeFunc deferredProbe(std::shared_future<ProbeFunc> loading) {
  return [loading = std::move(loading)](const Context& ctx, const ProxyNode& node) -> Result<ProbeResult> {
    // A shared_future wait cannot be interrupted by a Context, so it polls every 20 ms and sees
    // cancellation within about that long.
    while (loading.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (ctx.Done()) return Fail(kCancelled);
    }
    // Once the future is ready, the loaded function is called with the same ctx; a probe cancelled
    // while waiting never reaches it.
    return loading.get()(ctx, node);
  };
}

// ---------------------------------------------------------------- dialogs

std::function<Result<bool>(const std::string&, const std::string&)> linkOpener(Asker& asker, BrowserOpener open) {
  // asker is held by reference and must outlive the returned function.
  return [&asker, open = std::move(open)](const std::string& url, const std::string& hint) -> Result<bool> {
    if (!hint.empty()) {
      const int answer = asker.Ask("确认续费账号", "请确认网页中登录的是 " + hint + "。系统浏览器可能已登录其他账号。",
                                   {"打开网站", "取消"}, 1);
      // Only button 0 opens; cancel (1), closing the window (-1) or any other index returns false,
      // not an error.
      if (answer != 0) return false;
    }
    // A browser that does not start (none installed, or one that refuses to
    // run as root) is the browser's failure, not one of this client's parts:
    // it carries no code, and the controller shows it as the page not opening.
    if (!open) return Fail(Error::Other(ErrorKind::IO, "no program to open the page"));
    Status st = open(url);
    // Wraps the opener's error, so its text stays in the message for the log.
    if (!st) return Fail(Error::Wrap("the page did not open", st.error()));
    return true;
  };
}

std::string diagnosticsFileName(std::string_view productId, std::time_t unixSeconds) {
  std::tm local{};
  // localtime_r follows the process's TZ, so the same instant can give different dates in
  // different zones.
  localtime_r(&unixSeconds, &local);
  std::array<char, 32> date{};
  // "%Y-%m-%d" needs 10 characters, well inside the 32-byte buffer; n is the count written, and 0
  // would leave the date part empty.
  const size_t n = std::strftime(date.data(), date.size(), "%Y-%m-%d", &local);
  return std::string(productId) + "-diagnostics-" + std::string(date.data(), n) + ".json";
}

std::function<Status(const std::string&)> diagnosticsExporter(Asker& asker, SaveDialog& dialog, std::string productId,
                                                              Clock& clock) {
  // asker, dialog and clock are held by reference and must outlive the exporter.
  return [&asker, &dialog, &clock, productId = std::move(productId)](const std::string& record) -> Status {
    const int answer =
        asker.Ask("导出诊断",
                  "仅导出版本、平台、时间、错误码与操作耗时，不包含账号、订阅链接、节点凭据或访问记录。文件仅保存在本机。",
                  {"选择保存位置", "取消"}, 1);
    // A declined or closed explanation writes nothing and still reports success.
    if (answer != 0) return Ok();
    // WallMs is in milliseconds, so for example 1772452800000 becomes 1772452800 seconds.
    const std::time_t now = static_cast<std::time_t>(clock.WallMs() / 1000);
    Result<std::string> path = dialog.Choose(SaveRequest{.ProposedName = diagnosticsFileName(productId, now),
                                                         .FilterName = "JSON",
                                                         .FilterPattern = "*.json",
                                                         .CreateFolders = true});
    // A failing dialog is returned with its own error, unchanged.
    if (!path) return std::unexpected(path.error());
    // An empty path means the user cancelled the save dialog: no file and no error.
    if (path->empty()) return Ok();
    // AtomicWrite's file is created with mode 0600 and keeps it across the rename.
    RemoveStaleTemporaryFiles(*path);  // left by an export that was killed
    return AtomicWrite(*path, record);
  };
}

std::function<bool(const std::string&)> installConfirmer(Asker& asker) {
  return [&asker](const std::string& version) {
    // Only button 0 agrees; any other index, including a closed window, declines.
    return asker.Ask("安装更新", "将断开连接并安装版本 " + version + "。", {"安装", "取消"}, 1) == 0;
  };
}

// ---------------------------------------------------------------- system

std::optional<std::string> systemVersion(const std::string& osRelease) {
  std::optional<std::string> v = ReadOSVersion(osRelease);
  // An unreadable file or a missing VERSION_ID gives nullopt.
  if (!v) return std::nullopt;
  std::string trimmed(trimSpace(*v));
  // A value that is empty after trimming counts as unreadable; for example VERSION_ID=" 12 " gives
  // "12", while VERSION_ID="" gives nullopt.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::function<bool(const std::string&)> osCompatible(std::string osRelease) {
  // The file is read again on every call rather than once at construction.
  return [osRelease = std::move(osRelease)](const std::string& minimum) {
    std::optional<std::string> v = systemVersion(osRelease);
    return v && OSVersionAtLeast(*v, minimum);
  };
}

std::function<std::vector<GeneralObject>(const Context&, const std::vector<ProxyNode>&)> selfCheckHook(
    BuildConfig build, SelfCheckOptions options) {
  // Shared const copies let each call pass references without copying the config.
  auto b = std::make_shared<const BuildConfig>(std::move(build));
  auto o = std::make_shared<const SelfCheckOptions>(std::move(options));
  return [b, o](const Context& ctx, const std::vector<ProxyNode>& nodes) { return SelfCheck(ctx, *b, nodes, *o); };
}

// ---------------------------------------------------------------- callbacks

std::function<void(std::string_view)> helperFailureHook(ControllerSlot& slot, TaskGroup& workers) {
  return [&slot, &workers](std::string_view code) {
    // The slot is read on each call, so failures reported before the controller exists are
    // dropped.
    std::shared_ptr<ControllerCalls> calls = slot.Get();
    if (!calls) return;
    // The driver calls from its heartbeat; recovery may take a while.
    workers.Go([calls, code = ErrorCode(code)](const Context& root) { (void)calls->NativeFailure(root, code); });
  };
}

TelemetryInfo telemetryInfo(const ControllerSlot& slot, std::string_view version, const std::string& osRelease) {
  TelemetryInfo info;
  // Without a controller, Email stays empty.
  if (std::shared_ptr<ControllerCalls> calls = slot.Get()) info.Email = calls->SessionEmail();
  info.Version = std::string(trimSpace(version));
  // Platform and Arch are fixed strings, not read from the system.
  info.Platform = "linux";
  info.Arch = "x64";
  // OS is re-read each call and is empty when it cannot be read.
  info.OS = systemVersion(osRelease).value_or("");
  return info;
}

Telemetry::InfoHook telemetryInfoHook(const ControllerSlot& slot, std::string version, std::string osRelease) {
  // slot is held by reference and must outlive the hook; version and path are owned copies.
  return [&slot, version = std::move(version), osRelease = std::move(osRelease)] {
    return telemetryInfo(slot, version, osRelease);
  };
}

std::function<Status(const Context&)> networkChangeHook(ControllerSlot& slot) {
  return [&slot](const Context& ctx) -> Status {
    std::shared_ptr<ControllerCalls> calls = slot.Get();
    // Before the controller exists, a network change succeeds without doing anything.
    if (!calls) return Ok();
    // Runs on the monitor's thread and returns the controller's status unchanged.
    return calls->NetworkChanged(ctx, /*resync=*/true);
  };
}

std::function<void(bool, std::function<void()>)> sleepWakeHook(ControllerSlot& slot, TaskGroup& workers) {
  return [&slot, &workers](bool sleeping, std::function<void()> release) {
    std::shared_ptr<ControllerCalls> calls = slot.Get();
    if (!calls) {
      // With no controller, release runs at once on the caller's thread, so the sleep watcher is
      // never held up.
      if (release) release();
      return;
    }
    // The Suspend or Resume status is discarded; release runs on the worker only after that call
    // returns.
    workers.Go([calls, sleeping, release = std::move(release)](const Context& root) {
      (void)(sleeping ? calls->Suspend(root) : calls->Resume(root));
      // The machine may sleep now: the connection is down.
      if (release) release();
    });
  };
}

}  // namespace kestrune
