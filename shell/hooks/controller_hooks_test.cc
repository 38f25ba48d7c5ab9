/*
 * Tests the hooks with fakes: FakeAsker returns a scripted button and records each prompt,
 * FakeSaveDialog returns a fixed path or error, and FakeCalls records each controller call with
 * its thread and Context. FakeCalls signals a condition variable so tests can wait for calls made
 * on workers. A FakeClock drives the parse limit, so timing tests advance time explicitly rather
 * than sleeping. Tests that change TZ or umask restore them before they end.
 */
#include "shell/hooks/controller_hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "shell/hooks/temp_dir_fixture.h"
#include "testing/fixtures.h"

namespace kestrune {
namespace {

using fixtures::ReadFile;
using fixtures::WriteFile;

using namespace std::chrono_literals;

// Answers with scripted button indices and remembers what it was asked.
class FakeAsker final : public Asker {
 public:
  // The same answer is returned for every Ask; -1 stands for a window closed without a button, and
  // 2 for an index past the buttons.
  explicit FakeAsker(int answer) : answer_(answer) {}
  int Ask(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
          int cancelIndex) override {
    titles.push_back(title);
    messages.push_back(message);
    lastButtons = buttons;
    lastCancel = cancelIndex;
    return answer_;
  }
  // titles and messages grow with each call, while lastButtons and lastCancel keep only the latest
  // call.
  std::vector<std::string> titles, messages, lastButtons;
  int lastCancel = -1;

 private:
  int answer_;
};

class FakeSaveDialog final : public SaveDialog {
 public:
  // An empty string models a cancelled dialog, and a failing Result models a dialog that could not
  // open.
  explicit FakeSaveDialog(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> Choose(const SaveRequest& request) override {
    requests.push_back(request);
    return answer_;
  }
  std::vector<SaveRequest> requests;

 private:
  Result<std::string> answer_;
};

class FakeCalls final : public ControllerCalls {
 public:
  // Each method records a label such as "failure CODE" or "network resync" through note and
  // returns answer.
  Status NativeFailure(const Context& ctx, const ErrorCode& code) override { return note("failure " + code, ctx); }
  Status NetworkChanged(const Context& ctx, bool resync) override {
    return note(std::string("network ") + (resync ? "resync" : "plain"), ctx);
  }
  Status Suspend(const Context& ctx) override { return note("suspend", ctx); }
  Status Resume(const Context& ctx) override { return note("resume", ctx); }
  std::string SessionEmail() override { return email; }

  // Waits until n calls were made.
  std::vector<std::string> await(size_t n) {
    std::unique_lock lk(mu);
    // Waits at most 10 s and returns whatever was recorded, so a missing call shows up as a failed
    // comparison rather than a hang.
    cv.wait_for(lk, 10s, [&] { return calls.size() >= n; });
    return calls;
  }

  // Returned by SessionEmail; a test empties it to model a signed-out session.
  std::string email = "user@example.com";
  std::mutex mu;
  std::condition_variable cv;
  // calls, threads and scopes are parallel: index i of each describes the same call.
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::vector<Context> scopes;
  // Returned from every controller call; set it before Set to check that errors pass through.
  Status answer = Ok();

 private:
  Status note(std::string what, const Context& ctx) {
    {
      // Recorded under mu because calls arrive from worker threads.
      std::lock_guard g(mu);
      calls.push_back(std::move(what));
      threads.push_back(std::this_thread::get_id());
      scopes.push_back(ctx);
    }
    // Notified after the lock is released, so a waiter in await wakes without blocking on mu.
    cv.notify_all();
    return answer;
  }
};

ProxyNode node(std::string name) {
  ProxyNode n;
  n.Name = std::move(name);
  // Every test node gets the same 64-character ID; only the names differ.
  n.ID = std::string(64, 'a');
  return n;
}

// ---------------------------------------------------------------- parse

TEST(SubscriptionParserTest, OptionsComeFromTheBuildAndTheDescriptor) {
  // Inputs are the three build fields and the descriptor flag; wantConfirmed is the expected
  // Confirmed option.
  struct Case {
    bool confirmed;
    std::string environment;
    bool trials;
    bool authoritative;
    bool wantConfirmed;
  };
  // Confirmation wins in either environment, trials count only in "test", and AuthoritativeEmpty
  // follows the descriptor independently of the rest.
  const std::vector<Case> cases = {
      {true, "production", false, false, true},
      {false, "production", true, false, false},
      {false, "test", true, true, true},
      {false, "test", false, false, false},
      {true, "test", false, true, true},
  };
  for (const Case& c : cases) {
    BuildConfig build;
    build.NodeCapabilitiesConfirmed = c.confirmed;
    build.Environment = c.environment;
    build.AllowUnverifiedNodeTrials = c.trials;
    build.ProtocolCapabilities = {"vless-tls", "trojan-tls"};
    build.AdapterID = "v2board";
    SubscriptionOptions seen;
    FakeClock clock;
    // The fake parse runs on the parser's worker; seen is safe to read afterwards because the call
    // waits for the result under the slot's mutex.
    SyncParseFunc parse = subscriptionParser(build, clock, [&](std::string_view body, const SubscriptionOptions& o) {
      EXPECT_EQ(body, "the body");
      seen = o;
      return Result<ParsedNodes>(ParsedNodes{});
    });
    SubscriptionDescriptor d;
    d.AuthoritativeEmpty = c.authoritative;
    // The FakeClock never advances here, so the limit cannot end the call.
    ASSERT_TRUE(parse(Background(), "the body", d));
    EXPECT_EQ(seen.Confirmed, c.wantConfirmed) << c.environment << c.confirmed << c.trials;
    // Checks that parseConfirmed alone gives the same value the parser passed on.
    EXPECT_EQ(parseConfirmed(build), c.wantConfirmed);
    EXPECT_EQ(seen.AuthoritativeEmpty, c.authoritative);
    EXPECT_EQ(seen.ProtocolCapabilities, build.ProtocolCapabilities);
    EXPECT_EQ(seen.Source, "v2board");
  }
}

TEST(SubscriptionParserTest, ReturnsOnlyUsableNodesAndParseErrorsUnchanged) {
  FakeClock clock;
  SyncParseFunc parse = subscriptionParser(BuildConfig{}, clock, [](std::string_view body, const SubscriptionOptions&) {
    // The "bad" body fails, so the test can check that errors skip UsableNodes.
    if (body == "bad") return Result<ParsedNodes>(Fail(kSubscriptionInvalid));
    ParsedNodes p;
    p.Nodes = {node("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3 Shanghai"), node("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 Tokyo"),
               node("plain")};
    // The quarantine list is expected back with one entry, kept as the fake parse produced it.
    p.Quarantined = {{.Index = 3, .Reason = "x"}};
    return Result<ParsedNodes>(p);
  });
  Result<ParsedNodes> got = parse(Background(), "good", {});
  ASSERT_TRUE(got);
  // UsableNodes keeps two of the three nodes: the first one kept carries region "JP", and the
  // plain-named node follows it.
  ASSERT_EQ(got->Nodes.size(), 2u);
  EXPECT_EQ(got->Nodes[0].Region, "JP");
  EXPECT_EQ(got->Nodes[1].Name, "plain");
  EXPECT_EQ(got->Quarantined.size(), 1u);

  Result<ParsedNodes> bad = parse(Background(), "bad", {});
  ASSERT_FALSE(bad);
  // The parse error comes back with its own code, not CANCELLED.
  EXPECT_EQ(CodeOf(bad.error()), "SUBSCRIPTION_INVALID");
}

TEST(SubscriptionParserTest, AResultThatArrivesAfterTheLimitIsCancelledEvenWhenItWaits) {
  FakeClock clock;
  // The parse itself outlasts the limit, then delivers.
  SyncParseFunc parse = subscriptionParser(BuildConfig{}, clock, [&](std::string_view, const SubscriptionOptions&) {
    // Advancing inside the parse ends the limit before the result is stored, so the waiter sees a
    // finished limit even if the result is already present.
    clock.Advance(kParseLimit);
    ParsedNodes p;
    p.Nodes = {node("late")};
    return Result<ParsedNodes>(p);
  });
  Result<ParsedNodes> got = parse(Background(), "body", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "CANCELLED");
}

TEST(SubscriptionParserTest, ConcurrentAStuckParseEndsAtTheLimitOrWithTheCaller) {
  // The first pass ends the call through the limit and the second through the caller's
  // cancellation.
  for (const bool byCaller : {false, true}) {
    FakeClock clock;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    // The parse blocks until the test releases it, and finished counts completed parses.
    SyncParseFunc parse = subscriptionParser(BuildConfig{}, clock, [&](std::string_view, const SubscriptionOptions&) {
      released.wait();
      ++finished;
      return Result<ParsedNodes>(ParsedNodes{});
    });
    Context caller = NewContext(Background());
    // The call blocks, so it runs on another thread while this thread drives the clock.
    auto answer = std::async(std::launch::async, [&] { return parse(caller, "body", {}); });
    // Waits until the limit's timer is registered, so the Advance calls below reach it.
    ASSERT_TRUE(clock.AwaitTimers(1));
    if (byCaller) {
      caller.Cancel();
    } else {
      // 1 ms short of the limit the answer must still be pending; the final 1 ms ends it.
      clock.Advance(kParseLimit - 1ms);
      EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout) << "ended before its limit";
      clock.Advance(1ms);
    }
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    Result<ParsedNodes> got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), "CANCELLED");
    // The caller got its answer while the parse was still blocked.
    EXPECT_EQ(finished.load(), 0) << "the answer waited for the parse";
    release.set_value();
    // Destroying the last copy destroys the parser state and its TaskGroup, which joins the
    // released worker, so finished reads 1 afterwards.
    parse = nullptr;  // joins the parse worker, which finishes on its own
    EXPECT_EQ(finished.load(), 1);
  }
}

TEST(ProbeHookTest, WithoutARuntimeEveryProbeIsUnavailable) {
  ProbeFunc probe = probeHook(std::nullopt, {});
  for (const char* name : {"a", "b"}) {
    // Every call fails the same way, whatever the node.
    Result<ProbeResult> r = probe(Background(), node(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "COMPONENTS_UNAVAILABLE");
  }
}

TEST(ProbeHookTest, ConcurrentProbesWaitForTheDeferredFunctionOrTheirScope) {
  // The promise stays unfulfilled, so every probe keeps polling until its scope ends or the value
  // arrives.
  std::promise<ProbeFunc> made;
  ProbeFunc probe = deferredProbe(made.get_future().share());
  std::atomic<int> calls{0};

  // Only the early probe gets a cancellable scope; the other three use Background, which never
  // ends.
  Context ended = NewContext(Background());
  auto early = std::async(std::launch::async, [&] { return probe(ended, node("early")); });
  std::vector<std::future<Result<ProbeResult>>> waiting;
  for (const char* name : {"a", "b", "c"}) {
    waiting.push_back(std::async(std::launch::async, [&, name] { return probe(Background(), node(name)); }));
  }
  // After 100 ms none of them may have answered, which shows they block on the load.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout) << "answered before the load";

  // Cancelling ends only the early probe; it answers within one polling interval.
  ended.Cancel();
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  Result<ProbeResult> gone = early.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), "CANCELLED");

  // Setting the value releases the three waiting probes; the function fails only for "b".
  made.set_value([&](const Context&, const ProxyNode& n) -> Result<ProbeResult> {
    calls++;
    if (n.Name == "b") return Fail(kComponentsUnavailable);
    return ProbeResult{};
  });
  for (size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_EQ(waiting[i].wait_for(10s), std::future_status::ready);
    Result<ProbeResult> r = waiting[i].get();
    // Index 1 is the probe for "b", the only one expected to fail.
    EXPECT_EQ(bool(r), i != 1) << i;
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), "COMPONENTS_UNAVAILABLE");
    }
  }
  // Three calls for four probes shows the cancelled one never reached the function.
  EXPECT_EQ(calls.load(), 3) << "the cancelled probe must not reach the function";
}

// ---------------------------------------------------------------- dialogs

TEST(LinkOpenerTest, AskOnlyForAnAccountHintAndOpenOnlyOnTheFirstButton) {
  // Each row gives the hint, the scripted button, whether the dialog should appear, and whether
  // the URL should open.
  struct Case {
    std::string hint;
    int answer;
    bool wantAsked;
    bool wantOpened;
  };
  const std::vector<Case> cases = {
      {"", 1, false, true},        // website or help: no dialog
      {"a***@example.com", 0, true, true},
      {"a***@example.com", 1, true, false},
      {"a***@example.com", -1, true, false},  // closed without a button
      {"a***@example.com", 2, true, false},
  };
  for (const Case& c : cases) {
    FakeAsker asker(c.answer);
    std::vector<std::string> opened;
    // The fake opener records each URL and always succeeds.
    auto open = linkOpener(asker, [&](const std::string& url) {
      opened.push_back(url);
      return Ok();
    });
    Result<bool> r = open("https://panel.example.com/renew", c.hint);
    ASSERT_TRUE(r) << c.hint << c.answer;
    EXPECT_EQ(*r, c.wantOpened);
    EXPECT_EQ(opened.size(), c.wantOpened ? 1u : 0u);
    // The title count is asserted before titles[0] is read.
    ASSERT_EQ(asker.titles.size(), c.wantAsked ? 1u : 0u);
    if (c.wantAsked) {
      EXPECT_EQ(asker.titles[0], "确认续费账号");
      EXPECT_EQ(asker.messages[0], "请确认网页中登录的是 a***@example.com。系统浏览器可能已登录其他账号。");
      EXPECT_EQ(asker.lastButtons, (std::vector<std::string>{"打开网站", "取消"}));
      EXPECT_EQ(asker.lastCancel, 1);
    }
  }
}

// A browser that does not start is the browser's failure: no code of this
// client's parts (a component code would put 修复 on the home screen and send a
// report's reader to the network); the browser's own error stays in the text
// for the log.
TEST(LinkOpenerTest, ABrowserThatDoesNotStartCarriesNoComponentCode) {
  // Three opener failures, each tried with and without a hint; the asker answers 0, so the hinted
  // path also reaches the opener.
  const std::vector<std::pair<std::string, Error>> cases = {
      {"missing", Error::IO(2, "no browser")},
      {"refused", Error::Other(ErrorKind::IO, "xdg-open exited with status 1")},
      {"killed", Error::Other(ErrorKind::IO, "xdg-open ended by a signal")},
  };
  for (const auto& [name, err] : cases) {
    for (const std::string hint : {"", "a***@example.com"}) {
      FakeAsker asker(0);
      auto open = linkOpener(asker, [&err](const std::string&) { return Status(Fail(err)); });
      Result<bool> r = open("https://panel.example.com/", hint);
      ASSERT_FALSE(r) << name;
      // FindApp returning nullptr means no application code is attached; the IO kind is kept and
      // the browser's own text stays in the message.
      EXPECT_EQ(r.error().FindApp(), nullptr) << name << ": " << r.error().Text();
      EXPECT_TRUE(r.error().Is(ErrorKind::IO)) << name;
      EXPECT_NE(r.error().Text().find(err.Text()), std::string::npos) << name << ": " << r.error().Text();
    }
  }
  FakeAsker asker(0);
  // An empty BrowserOpener fails the same way, without calling anything.
  Result<bool> none = linkOpener(asker, BrowserOpener{})("https://panel.example.com/", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().FindApp(), nullptr) << none.error().Text();
}

TEST(DiagnosticsFileNameTest, UsesTheLocalDate) {
  // Expected dates computed with python3's zoneinfo.
  struct Case {
    const char* zone;
    std::time_t at;
    std::string want;
  };
  // The same instant appears in zones on either side of midnight, so each zone must produce its
  // own local date.
  const std::vector<Case> cases = {
      {"UTC", 1772409600, "kestrune-diagnostics-2026-03-02.json"},
      {"America/New_York", 1772409600, "kestrune-diagnostics-2026-03-01.json"},
      {"America/New_York", 1772424000, "kestrune-diagnostics-2026-03-01.json"},
      {"Pacific/Kiritimati", 1772452800, "kestrune-diagnostics-2026-03-03.json"},
      {"Asia/Shanghai", 1767225599, "kestrune-diagnostics-2026-01-01.json"},
      {"America/New_York", 1767225599, "kestrune-diagnostics-2025-12-31.json"},
      {"America/New_York", 951782400, "kestrune-diagnostics-2000-02-28.json"},
      {"Asia/Shanghai", 951782400, "kestrune-diagnostics-2000-02-29.json"},
  };
  // The caller's TZ is saved, set for each case, and tzset makes localtime_r see the change.
  // EXPECT rather than ASSERT inside the loop makes sure the restore below always runs.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(diagnosticsFileName("kestrune", c.at), c.want) << c.zone << " " << c.at;
  }
  // Restores the earlier TZ, or removes it if none was set.
  old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST(DiagnosticsExporterTest, WritesThePrivateFileOnlyAfterBothAnswers) {
  TempDir dir;
  // The clock is fixed in milliseconds, so the proposed name is stable within any one zone.
  FakeClock clock(1772452800000);
  const std::string path = dir.path + "/out/diag.json";
  struct Case {
    int explain;
    Result<std::string> chosen;
    bool wantDialog;
    bool wantFile;
  };
  // Declining (1) or closing (-1) the explanation skips the dialog; an empty path is a cancelled
  // dialog; only the last row writes.
  const std::vector<Case> cases = {
      {1, path, false, false},         // explanation declined
      {-1, path, false, false},
      {0, std::string(), true, false},  // save dialog cancelled
      {0, path, true, true},
  };
  // With umask 0 nothing masks the created file's mode, so the 0600 check sees the mode
  // AtomicWrite itself chose; the old mask is restored after the loop.
  const mode_t oldMask = ::umask(0);
  for (const Case& c : cases) {
    // Removing the directory each time stops an earlier row's file from satisfying a later exists
    // check.
    std::filesystem::remove_all(dir.path + "/out");
    FakeAsker asker(c.explain);
    FakeSaveDialog dialog(c.chosen);
    auto exportDiagnostics = diagnosticsExporter(asker, dialog, "kestrune", clock);
    // Every row reports success, including declines and cancels.
    ASSERT_TRUE(exportDiagnostics(R"({"events":[],"schemaVersion":1})"));
    ASSERT_EQ(asker.titles.size(), 1u);
    EXPECT_EQ(asker.titles[0], "导出诊断");
    EXPECT_EQ(asker.lastButtons, (std::vector<std::string>{"选择保存位置", "取消"}));
    ASSERT_EQ(dialog.requests.size(), c.wantDialog ? 1u : 0u);
    if (c.wantDialog) {
      EXPECT_EQ(dialog.requests[0].FilterName, "JSON");
      EXPECT_EQ(dialog.requests[0].FilterPattern, "*.json");
      EXPECT_TRUE(dialog.requests[0].CreateFolders);
      // rfind with position 0 is a prefix check on the proposed name.
      EXPECT_EQ(dialog.requests[0].ProposedName.rfind("kestrune-diagnostics-", 0), 0u);
    }
    EXPECT_EQ(std::filesystem::exists(path), c.wantFile);
    if (c.wantFile) {
      EXPECT_EQ(ReadFile(path), R"({"events":[],"schemaVersion":1})");
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Masking with 07777 compares the permission and special bits only.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  ::umask(oldMask);
}

TEST(DiagnosticsExporterTest, ExportRemovesWhatAKilledExportLeft) {
  TempDir dir;
  FakeClock clock(1772452800000);
  const std::string path = dir.path + "/diag.json";
  // A temporary file beside the target, holding truncated JSON, stands for what a killed export
  // leaves behind.
  const std::string stale = path + ".77.tmp";
  WriteFile(stale, "{\"events\":[");
  FakeAsker asker(0);
  FakeSaveDialog dialog(path);
  ASSERT_TRUE(diagnosticsExporter(asker, dialog, "kestrune", clock)(R"({"events":[],"schemaVersion":1})"));
  EXPECT_EQ(ReadFile(path), R"({"events":[],"schemaVersion":1})");
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(DiagnosticsExporterTest, DialogAndWriteFailuresAreReturned) {
  TempDir dir;
  // A regular file named "file" means no path beneath it can be created.
  WriteFile(dir.path + "/file", "x");
  FakeAsker asker(0);
  // The asker answers 0, so the dialog is reached and its error is returned.
  FakeSaveDialog broken(Fail(Error::Other(ErrorKind::IO, "no portal")));
  EXPECT_FALSE(diagnosticsExporter(asker, broken, "k")("{}"));
  // This exporter and the next use the default SystemClock.
  FakeSaveDialog unwritable(dir.path + "/file/below.json");  // a file in place of the directory
  Status st = diagnosticsExporter(asker, unwritable, "k")("{}");
  ASSERT_FALSE(st);
  // A nonzero Errno shows that the operating system's error is kept.
  EXPECT_NE(st.error().Errno(), 0) << st.error().Text();
}

TEST(InstallConfirmerTest, OnlyTheInstallButtonAgrees) {
  // Only the install button (0) agrees; cancel and a closed window decline.
  for (const auto& [answer, want] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {-1, false}}) {
    FakeAsker asker(answer);
    EXPECT_EQ(installConfirmer(asker)("2.4.0"), want);
    EXPECT_EQ(asker.titles.at(0), "安装更新");
    EXPECT_EQ(asker.messages.at(0), "将断开连接并安装版本 2.4.0。");
    EXPECT_EQ(asker.lastButtons, (std::vector<std::string>{"安装", "取消"}));
    EXPECT_EQ(asker.lastCancel, 1);
  }
}

// ---------------------------------------------------------------- system

TEST(SystemVersionTest, ReadsVersionIDAndComparesWithTheMinimum) {
  TempDir dir;
  struct Case {
    // An empty file string means nothing is written, so the path does not exist.
    std::string file;  // empty: no file
    std::optional<std::string> version;
    std::string minimum;
    bool compatible;
  };
  // The rows cover quoted and unquoted values and dotted comparisons, where "22.04" is below
  // "22.10". A padded value is trimmed, while an empty value, a missing key or a missing file give
  // nullopt and incompatibility.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12", "12", true},
      {"VERSION_ID=\"12\"\n", "12", "11.5", true},
      {"VERSION_ID=\"12\"\n", "12", "12.1", false},
      {"VERSION_ID=14.4.1\n", "14.4.1", "14", true},
      {"VERSION_ID=22.04\n", "22.04", "22.10", false},
      {"VERSION_ID=\" 12 \"\n", "12", "12", true},
      {"VERSION_ID=\"\"\n", std::nullopt, "1", false},
      {"ID=arch\n", std::nullopt, "0", false},
      {"", std::nullopt, "0", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A fresh path per row stops an earlier row's file from being read by a row that writes none.
    const std::string path = dir.path + "/os-release-" + std::to_string(i++);
    if (!c.file.empty()) WriteFile(path, c.file);
    EXPECT_EQ(systemVersion(path), c.version) << c.file;
    EXPECT_EQ(osCompatible(path)(c.minimum), c.compatible) << c.file << " >= " << c.minimum;
  }
}

// ---------------------------------------------------------------- callbacks

TEST(ControllerCallbacksTest, HelperFailureRunsOnAWorkerOfTheRootScopeAndIsDroppedBeforeTheController) {
  ControllerSlot slot;
  // Cancelling root must reach the scope each worker receives.
  Context root = NewContext(Background());
  TaskGroup workers(root);
  auto failed = helperFailureHook(slot, workers);
  // With the slot empty nothing is scheduled, so Wait returns at once.
  failed("NETWORK_RECOVERY_REQUIRED");  // no controller yet
  workers.Wait();

  auto calls = std::make_shared<FakeCalls>();
  slot.Set(calls);
  failed("NETWORK_RECOVERY_REQUIRED");
  // The call happens on a worker, so the test waits for it.
  std::vector<std::string> seen = calls->await(1);
  workers.Wait();
  ASSERT_EQ(seen, (std::vector<std::string>{"failure NETWORK_RECOVERY_REQUIRED"}));
  // A different thread, and a scope that ends only when root is cancelled, show the call ran on a
  // worker bound to the root scope.
  EXPECT_NE(calls->threads[0], std::this_thread::get_id());
  EXPECT_FALSE(calls->scopes[0].Done());
  root.Cancel();
  EXPECT_TRUE(calls->scopes[0].Done()) << "not bound to the root scope";
}

TEST(ControllerCallbacksTest, SleepAndWakeReachSuspendAndResumeOnWorkers) {
  ControllerSlot slot;
  TaskGroup workers;
  auto sleepWake = sleepWakeHook(slot, workers);
  std::atomic<int> released{0};
  // With no controller, the release runs synchronously before the hook returns.
  sleepWake(true, [&] { ++released; });  // dropped, and nothing to wait for
  EXPECT_EQ(released.load(), 1);
  auto calls = std::make_shared<FakeCalls>();
  slot.Set(calls);
  // This release checks that Suspend was already recorded when it runs.
  sleepWake(true, [&] {
    // Only once Suspend has returned may the machine sleep.
    EXPECT_EQ(calls->await(1).front(), "suspend");
    ++released;
  });
  // Waiting here fixes the order; otherwise the Suspend and Resume workers could race.
  calls->await(1);
  // An empty release is allowed and simply not called.
  sleepWake(false, {});
  EXPECT_EQ(calls->await(2), (std::vector<std::string>{"suspend", "resume"}));
  // Wait joins the workers, so released is final: 2, since the empty release counts for nothing.
  workers.Wait();
  EXPECT_EQ(released.load(), 2);
  for (std::thread::id t : calls->threads) EXPECT_NE(t, std::this_thread::get_id());
}

TEST(ControllerCallbacksTest, NetworkChangeAsksForAFullSynchronisationAndReturnsItsError) {
  ControllerSlot slot;
  auto changed = networkChangeHook(slot);
  // Before Set, a network change succeeds without a controller.
  EXPECT_TRUE(changed(Background()));
  auto calls = std::make_shared<FakeCalls>();
  // The failure is set before Set, so the first call already returns it.
  calls->answer = Fail(kNetworkRecoveryRequired);
  slot.Set(calls);
  Context ctx = NewContext(Background());
  Status st = changed(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "NETWORK_RECOVERY_REQUIRED");
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"network resync"}));
  // Same thread: the hook calls the controller directly rather than through a worker.
  EXPECT_EQ(calls->threads[0], std::this_thread::get_id()) << "runs on the monitor's worker";
}

TEST(ControllerCallbacksTest, TelemetryIdentityIsBuiltAfreshOnEveryCall) {
  TempDir dir;
  const std::string osRelease = dir.path + "/os-release";
  ControllerSlot slot;
  // Padding in the version shows trimming; the os-release file does not exist yet, so OS starts
  // empty.
  auto info = telemetryInfoHook(slot, " 1.4.2\n", osRelease);
  TelemetryInfo before = info();
  EXPECT_EQ(before.Email, "");
  EXPECT_EQ(before.Version, "1.4.2");
  EXPECT_EQ(before.Platform, "linux");
  EXPECT_EQ(before.Arch, "x64");
  EXPECT_EQ(before.OS, "");

  auto calls = std::make_shared<FakeCalls>();
  slot.Set(calls);
  // Written after the hook was built, which shows the file is read again on each call.
  WriteFile(osRelease, "VERSION_ID=\"12\"\n");
  TelemetryInfo after = info();
  EXPECT_EQ(after.Email, "user@example.com");
  EXPECT_EQ(after.OS, "12");
  // Emptying the email while the controller remains models signing out.
  calls->email = "";
  WriteFile(osRelease, "VERSION_ID=\"13\"\n");
  TelemetryInfo signedOut = info();
  EXPECT_EQ(signedOut.Email, "");
  EXPECT_EQ(signedOut.OS, "13");
}

}  // namespace
}  // namespace kestrune
