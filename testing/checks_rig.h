// The rig of the controller's check, report and settings tests: a controller
// over real loopback feeds (policy, release index, rule resources, update
// package, collector), JSON stores in a temporary directory, the real
// download manager and rule coordinator, a fake clock and a recording
// installer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/controller/controller.h"
#include "core/controller/test_stubs.h"
#include "core/foundation/storage.h"
#include "core/network/resources.h"
#include "core/service/download.h"
#include "core/service/download_transport.h"
#include "core/service/floor.h"
#include "core/service/identity.h"
#include "testing/fake_collector.h"
#include "testing/file_faults.h"
#include "testing/rule_feed.h"
#include "testing/signed_feed.h"
#include "testing/test_ca.h"
#include "testing/update_host.h"

namespace kestrune {

// Test access to the controller's private steps and state. The readers and writers take the
// controller's own mutex (mu, or diagnosticsMu for events), so a test sees or sets several fields
// as one consistent change while background checks run.
class ChecksPeer {
 public:
  explicit ChecksPeer(ClientController& c) : c(c) {}
  void CheckPolicy() { c.checkPolicy(); }
  Status CheckUpdate(const Context& ctx, bool ownRun = false) { return c.checkUpdate(ctx, ownRun); }
  Status OpenDownloadPage() { return c.openDownloadPage(); }
  Status SendReport(const Context& ctx, const std::string& note) { return c.sendReport(ctx, note); }
  struct Release {
    std::optional<Watermark> watermark;
    std::optional<ReleaseIndex> index;
    std::string envelope;
    std::optional<Artifact> artifact;
    std::string status;
  };
  // Copies all five release fields under one hold of mu, so a check running on another thread
  // can't leave the test with a watermark from one index and an artifact from another.
  Release Held() {
    std::lock_guard g(c.mu);
    return {c.releaseWatermark, c.releaseIndex, c.releaseEnvelope, c.updateArtifact, c.updateStatus};
  }
  // Installs a signed-in session, account and node snapshot under mu. The snapshot stays usable
  // for one hour past the controller's wall clock: with the clock at 1000 ms, UsableUntil is
  // 3601000.
  void SetSession(const Session& s, const Account& a, std::vector<ProxyNode> nodes) {
    std::lock_guard g(c.mu);
    c.state.session = s;
    c.state.account = a;
    Snapshot snap;
    snap.Account = a;
    snap.Nodes = std::move(nodes);
    snap.UsableUntil = c.wall.WallMs() + 3600000;
    c.state.snapshot = std::move(snap);
  }
  void Record(const std::string& stage, const std::string& code) { c.record(stage, code); }
  // Events are guarded by their own mutex, diagnosticsMu, and are returned as a copy taken under
  // it.
  std::vector<DiagnosticsEvent> Events() {
    std::lock_guard d(c.diagnosticsMu);
    return c.diagnosticEvents.Events();
  }
  std::optional<Watermark> PolicyWatermark() { return c.policy->Watermark(); }
  // Brings the connection up through the network controller alone.
  Status Connected(const ProxyNode& node) {
    return c.network->Connect(Background(), {}, Candidate{.Node = node, .Pool = {node}, .Automatic = false});
  }

 private:
  ClientController& c;
};

namespace checks {

using namespace std::chrono_literals;

// Reads a file under the source tree, capped at 64 MiB. A failed read records a non-fatal test
// failure naming the path and yields an empty string, so the caller's decode then fails too rather
// than the test stopping.
inline std::string source(const std::string& rel) {
  Result<std::string> text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/" + rel, 64 << 20);
  EXPECT_TRUE(text) << rel;
  return text.value_or("");
}

// Decodes the shipped build config strictly (1 MiB cap) and validates it. When validation fails
// the test is marked failed but the raw decoded config is returned, so the rig can still be built
// and later expectations run.
inline BuildConfig embeddedBuild() {
  BuildConfig raw;
  EXPECT_TRUE(DecodeStrict(source("assets/build-config.json"), &raw, 1 << 20));
  Result<BuildConfig> build = ValidateBuild(raw);
  EXPECT_TRUE(build);
  return build.value_or(raw);
}

// Baseline rules from the source tree with a 64 MiB cap; a decode failure is recorded and leaves a
// default Rules.
inline Rules baselineRules() {
  Rules rules;
  EXPECT_TRUE(DecodeStrict(source("assets/baseline-rules.json"), &rules, 64 << 20));
  return rules;
}

using stubs::MemoryPrefs;

using stubs::MemorySession;
using stubs::NoPanel;

// A JSON store whose saves can be held at the door or refused, and that
// notes what the controller shows while a save runs.
class GatedStore : public ValueStore<PolicyRecord> {
 public:
  // All loading and saving goes to a real JSON store capped at 1 MiB; a null fs is handed on as
  // is.
  explicit GatedStore(std::string path, std::shared_ptr<FileSystem> fs = nullptr)
      : inner(std::move(path), 1 << 20, std::move(fs)) {}
  Result<std::optional<PolicyRecord>> Load() override { return inner.Load(); }
  Result<std::optional<std::string>> SetAside() override { return inner.SetAside(); }
  std::optional<std::string> Unread() override { return inner.Unread(); }
  void ReplaceUnread() override { inner.ReplaceUnread(); }
  // The order matters: the save is counted and AwaitSaves woken before the hold, so a test sees
  // the save arrive while it is still held. refuse is checked only after release and fails with
  // kStorageFailed without touching the file. duringSave runs after mu is dropped, so it may call
  // Release or AwaitSaves without deadlocking.
  Status Save(const PolicyRecord& r, StillValid still) override {
    {
      std::unique_lock g(mu);
      ++saves;
      entered.notify_all();
      released.wait(g, [&] { return !hold; });
      if (refuse) return Fail(kStorageFailed);
    }
    if (duringSave) duringSave();
    return inner.Save(r, std::move(still));
  }
  // Waits up to 20 seconds until n saves have entered since construction; refused and still-held
  // saves count. False on timeout.
  bool AwaitSaves(int n) {
    std::unique_lock g(mu);
    return entered.wait_for(g, 20s, [&] { return saves >= n; });
  }
  // Clears hold for good: later saves pass straight through until a test sets hold again.
  void Release() {
    std::lock_guard g(mu);
    hold = false;
    released.notify_all();
  }
  // Reads the file past the gate. A load error records a failure and returns nullopt, the same
  // value as a store with no record.
  std::optional<PolicyRecord> File() {
    Result<std::optional<PolicyRecord>> r = inner.Load();
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  JSONStore<PolicyRecord> inner;
  std::mutex mu;
  std::condition_variable entered, released;
  // Both are read by Save under mu; hold parks each save at the door, refuse fails it.
  bool hold = false, refuse = false;
  int saves = 0;
  std::function<void()> duringSave;
};

// The real download manager, whose Select can be made to refuse.
class RefusingDownload : public DownloadManager {
 public:
  explicit RefusingDownload(std::shared_ptr<DownloadManager> inner) : inner(std::move(inner)) {}
  Status Cancel() override { return inner->Cancel(); }
  void OnChange(std::function<void()> cb) override { inner->OnChange(std::move(cb)); }
  Status Pause() override { return inner->Pause(); }
  Status Prune() override { return inner->Prune(); }
  // Every request, including an empty one, is appended before the refuse check, so a refused
  // selection still shows up in selected.
  Status Select(const std::optional<Artifact>& a) override {
    selected.push_back(a);
    if (refuse) return Fail(kStorageFailed);
    return inner->Select(a);
  }
  Status Start(const Context& ctx) override {
    // failStart fails with kUpdateVerifyFailed without reaching the real manager.
    if (failStart) return Fail(kUpdateVerifyFailed);
    return inner->Start(ctx);
  }
  Result<std::string> VerifiedPath(const Artifact& a) override { return inner->VerifiedPath(a); }
  DownloadView View() const override { return inner->View(); }

  std::shared_ptr<DownloadManager> inner;
  std::atomic<bool> refuse{false};
  std::atomic<bool> failStart{false};
  std::vector<std::optional<Artifact>> selected;  // test thread only
};

// A helper that does whatever it is asked, and counts the clean-ups.
class WillingDriver : public NetworkDriver {
 public:
  Status Cleanup(const Context&) override {
    ++cleanups;
    return Ok();
  }
  Status Commit(const Context&, const std::string&) override { return Ok(); }
  Result<std::string> Prepare(const Context&, const Candidate&) override { return std::string("ticket"); }
  Result<NetworkProof> Probe(const Context&, const std::string&) override {
    return NetworkProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = false};
  }
  Status Protect(const Context&, const std::string&, MonoTime) override { return Ok(); }
  Status Start(const Context&, const std::string&) override { return Ok(); }
  bool Verified() const override { return true; }
  std::atomic<int> cleanups{0};
};

class RecordingInstaller : public Installer {
 public:
  // Records the artifact, the bytes found at path (read up to 64 MiB, or "<unreadable>" when the
  // read fails) and the envelope, under mu; the install itself always succeeds.
  Status Install(const Context&, const Artifact& a, const std::string& path, const std::string& envelope) override {
    std::lock_guard g(mu);
    Result<std::string> bytes = readBounded(path, 64 << 20);
    calls.push_back({a, bytes.value_or("<unreadable>"), envelope});
    return Ok();
  }
  bool Verified() override { return verified; }
  struct Call {
    Artifact artifact;
    std::string bytes;
    std::string envelope;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<bool> verified{true};
};

// Members are built in declaration order, so ca exists before the feeds and host that take it, and
// build is decoded before the constructor body configures it.
struct Rig {
  FakeClock clock;
  testing::TestCA ca;
  testing::RuleFeed rules{ca};
  testing::UpdateHost host{ca, testing::UpdateHost::Package(256 << 10)};
  testing::SignedFeed policyFeed{ca, "/policy.json"};
  testing::SignedFeed releaseFeed{ca, "/releases.json"};
  std::string dir;
  // Every store's and the download manager's file system; no faults unless a test sets them.
  std::shared_ptr<testing::ReadFaults> files = std::make_shared<testing::ReadFaults>();
  BuildConfig build = embeddedBuild();
  std::shared_ptr<Transport> http;
  std::shared_ptr<GatedStore> policyStore, releaseStore;
  std::shared_ptr<ResourceCoordinator> coordinator;
  std::shared_ptr<RefusingDownload> download;
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
  std::shared_ptr<MemoryPrefs> prefs = std::make_shared<MemoryPrefs>();
  // Read on each install confirmation, so a test may change the answer after Make.
  std::atomic<bool> confirm{true};
  std::mutex openedMu;
  std::vector<std::pair<std::string, std::string>> opened;  // URL and account hint
  bool openAnswer = true;
  std::string osVersion = "12";
  std::unique_ptr<ClientController> controller;

  // Makes a fresh temporary directory and starts the four loopback servers, then points the
  // build's policy and update feed lists at the two signed feeds only. The stores exist from here,
  // but the controller waits for Make, so a test can set faults or holds first.
  Rig() {
    char tmpl[] = "/tmp/kestrune-checks-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    EXPECT_TRUE(rules.Start());
    EXPECT_TRUE(host.Start());
    EXPECT_TRUE(policyFeed.Start());
    EXPECT_TRUE(releaseFeed.Start());
    rules.Configure(build);
    host.Configure(build);
    build.PolicyURLs = {policyFeed.URL()};
    build.UpdateFeedURLs = {releaseFeed.URL()};
    http = NewDirectHTTPSTransport(ca.BundlePath());
    policyStore = std::make_shared<GatedStore>(dir + "/policy.json", files);
    releaseStore = std::make_shared<GatedStore>(dir + "/release-index.json", files);
  }
  // Builds the controller; edit changes the dependencies first.
  void Make(const std::function<void(ControllerDeps&)>& edit = {}) {
    // A coordinator over the baseline rules and its own rules.json store. If creation fails the
    // failure is recorded and coordinator stays null, which the controller then receives as its
    // resources.
    Result<std::shared_ptr<ResourceCoordinator>> made = NewResourceCoordinator(
        baselineRules(),
        std::make_shared<JSONStore<ResourceCache>>(dir + "/rules.json", kResourceCacheMaxBytes, files), http,
        &clock, build);
    EXPECT_TRUE(made);
    if (made) coordinator = *made;
    // The real artifact download under dir/updates, wrapped so Select and Start can be made to
    // fail. It reads wall time from the fake clock, and its size callback reports 1 << 40 for any
    // path.
    download = std::make_shared<RefusingDownload>(std::make_shared<ArtifactDownload>(
        dir + "/updates", build, std::make_shared<HTTPSDownloadTransport>(ca.BundlePath()),
        [this] { return clock.WallMs(); }, [](const std::string&) { return Result<uint64_t>(uint64_t(1) << 40); },
        "idle", SystemClock(), files));
    ControllerDeps d;
    d.Build = build;
    d.Panel = std::make_shared<NoPanel>();
    d.Secure = std::make_shared<MemorySession>();
    d.Preferences = prefs;
    d.PolicyStore = policyStore;
    d.ReleaseStore = releaseStore;
    d.PolicyFloor = NewPolicyFloorStore(dir, build, files);
    d.ReleaseFloor = NewReleaseFloorStore(dir, build, files);
    d.EarlierPolicyFloor = NewEarlierPolicyFloor(dir, files);
    d.EarlierReleaseFloor = NewEarlierReleaseFloor(dir, files);
    d.HTTP = http;
    d.Resources = coordinator;
    d.Download = download;
    d.Installer = installer;
    d.ConfirmInstall = [this](const std::string&) { return confirm.load(); };
    d.OSCompatible = [this](const std::string& minimum) { return OSVersionAtLeast(osVersion, minimum); };
    d.OpenExternal = [this](const std::string& url, const std::string& hint) -> Result<bool> {
      std::lock_guard g(openedMu);
      opened.emplace_back(url, hint);
      return openAnswer;
    };
    d.Time = &clock;
    // edit runs after every default is set, so it can replace any of them.
    if (edit) edit(d);
    controller = NewClientController(std::move(d));
  }
  // The controller holds the coordinator and stores, so it goes first; the coordinator is stopped
  // before the directory it writes to is removed.
  ~Rig() {
    controller.reset();
    if (coordinator) coordinator->Stop();
    std::filesystem::remove_all(dir);
  }
  int64_t now() const { return clock.WallMs(); }
  ChecksPeer peer() { return ChecksPeer(*controller); }
  CommandResult Run(std::string_view raw) { return controller->Command(Background(), raw); }
  std::vector<std::pair<std::string, std::string>> Opened() {
    std::lock_guard g(openedMu);
    return opened;
  }

  // Waits, boundedly, until a published view (or the current one) satisfies pred.
  bool AwaitView(const std::function<bool(const AppView&)>& pred, std::chrono::seconds bound = 30s) {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool hit = false;
    };
    // The callback owns a reference to shared, so the state outlives this call if the subscription
    // fires late.
    auto shared = std::make_shared<Shared>();
    auto remove = controller->Subscribe([shared, pred](const AppView& v) {
      if (!pred(v)) return;
      std::lock_guard g(shared->mu);
      shared->hit = true;
      shared->cv.notify_all();
    });
    // Checked only after subscribing: a view published between the two is still caught through
    // hit, rather than missed until the bound.
    bool ok = pred(controller->View());
    if (!ok) {
      std::unique_lock g(shared->mu);
      ok = shared->cv.wait_for(g, bound, [&] { return shared->hit; });
    }
    remove();
    return ok;
  }

  // A policy envelope with the given version, naming the resource or none.
  std::string Policy(int64_t version, const std::optional<Resource>& resource = std::nullopt) {
    return rules.PolicyEnvelope(build, resource, now(), version);
  }
  std::string Index(int64_t sequence) { return host.SignedIndex(host.Index(sequence, now())); }
};

}  // namespace checks
}  // namespace kestrune
