/*
 * Drives the controller through JSON commands on a checks::Rig and checks the settings, link,
 * diagnostics and update commands end to end. The update flow runs from check through download to
 * a confirmed install, and refusals leave the connection up. Links are resolved from the policy or
 * the build and guarded by trusted origins. The launch-at-login hook follows the preference file,
 * and the diagnostics export must carry no secrets. Most cases build a fresh Rig and call Make,
 * optionally with an edit to ControllerDeps, and table-driven tests stream each case's description
 * into every expectation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "testing/checks_rig.h"
#include "core/foundation/general_json.h"
#include "core/foundation/storage.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using checks::Rig;

// Raw command texts reused by the update tests below.
constexpr std::string_view kInstall = R"({"type":"install-update"})";
constexpr std::string_view kDownload = R"({"type":"download-update"})";
constexpr std::string_view kCheck = R"({"type":"check-update"})";

// ------------------------------------------------------------------ updates

TEST(SettingsUpdate, OfferedDownloadedVerifiedAndInstalledOnlyAfterConfirmation) {
  Rig rig;
  rig.Make();
  // The published index must produce an offer on check without starting any download.
  const std::string index = rig.Index(7);
  rig.releaseFeed.Publish(index);
  CommandResult checked = rig.Run(kCheck);
  ASSERT_TRUE(checked.OK) << checked.Error.value_or("");
  EXPECT_EQ(checked.State.Update, "发现新版本 1.5.0，下载由你决定");

  // The download runs on the controller's workers, so the command answers first and the test waits
  // for the view to report ready.
  CommandResult started = rig.Run(kDownload);
  ASSERT_TRUE(started.OK) << started.Error.value_or("");
  ASSERT_TRUE(rig.AwaitView([](const AppView& v) { return v.Download.Status == "ready"; }))
      << rig.controller->View().Download.Status;
  EXPECT_EQ(rig.host.PackageRequests().size(), 1u);
  EXPECT_TRUE(rig.installer->calls.empty()) << "nothing is installed before the user confirms";

  // A declined confirmation still answers OK, because handleInstallUpdate returns Ok when
  // ConfirmInstall says no.
  rig.confirm = false;
  ASSERT_TRUE(rig.Run(kInstall).OK);
  EXPECT_TRUE(rig.installer->calls.empty()) << "declined";

  rig.confirm = true;
  CommandResult installed = rig.Run(kInstall);
  ASSERT_TRUE(installed.OK) << installed.Error.value_or("");
  ASSERT_EQ(rig.installer->calls.size(), 1u);
  const checks::RecordingInstaller::Call& call = rig.installer->calls[0];
  EXPECT_EQ(call.artifact, rig.host.PackageArtifact());
  EXPECT_EQ(call.bytes, rig.host.Bytes()) << "the verified file";
  EXPECT_EQ(call.envelope, index);
  // Two feed requests: the check, then the fresh verification after handleInstallUpdate resets
  // releaseIndex.
  EXPECT_EQ(rig.releaseFeed.Requests(), 2u) << "the confirmed installation verified the feed afresh";
}

TEST(SettingsUpdate, InstallRefusals) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> before;  // after the offer
    std::string error;
  };
  // before runs between the offer and the install, so each refusal comes from the re-check or the
  // file lookup; the last case skips the download, so no verified file exists.
  const std::vector<Case> cases = {
      {"installer not verified", [](Rig& rig) { rig.installer->verified = false; }, "COMPONENTS_UNAVAILABLE"},
      {"a newer artifact since",
       [](Rig& rig) {
         // The refetched index offers a different artifact, so its ID or digest no longer matches
         // the confirmed one.
         ReleaseIndex index = rig.host.Index(8, rig.now());
         index.Artifacts[0] = rig.host.PackageArtifact("1.6.0");
         rig.releaseFeed.Publish(rig.host.SignedIndex(index));
       },
       "UPDATE_VERIFY_FAILED"},
      {"withdrawn since",
       [](Rig& rig) {
         // The re-check run during the install sees the offered ID withdrawn.
         ReleaseIndex index = rig.host.Index(8, rig.now());
         index.WithdrawnIDs = {index.Artifacts[0].ID};
         rig.releaseFeed.Publish(rig.host.SignedIndex(index));
       },
       "UPDATE_VERIFY_FAILED"},
      {"not downloaded", [](Rig&) {}, "UPDATE_VERIFY_FAILED"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Make();
    rig.releaseFeed.Publish(rig.Index(7));
    ASSERT_TRUE(rig.Run(kCheck).OK) << c.what;
    c.before(rig);
    CommandResult r = rig.Run(kInstall);
    EXPECT_FALSE(r.OK) << c.what;
    EXPECT_EQ(r.Error.value_or(""), c.error) << c.what;
    EXPECT_TRUE(rig.installer->calls.empty()) << c.what;
  }
}

TEST(SettingsUpdate, InstallThatCannotGoAheadKeepsTheConnection) {
  Rig rig;
  auto driver = std::make_shared<checks::WillingDriver>();
  rig.Make([&](ControllerDeps& d) { d.NetworkDriver = driver; });
  rig.releaseFeed.Publish(rig.Index(7));
  ASSERT_TRUE(rig.Run(kCheck).OK);
  ProxyNode node;
  node.ID = "n-1";
  node.Name = "Tokyo 1";
  ASSERT_TRUE(rig.peer().Connected(node));
  // Baseline taken after connecting, so only cleanups caused by the install are counted.
  const int cleanups = driver->cleanups;
  // Not downloaded: the file check refuses before anything is taken down.
  CommandResult r = rig.Run(kInstall);
  EXPECT_EQ(r.Error.value_or(""), "UPDATE_VERIFY_FAILED");
  EXPECT_TRUE(rig.installer->calls.empty());
  EXPECT_EQ(driver->cleanups, cleanups) << "the connection was taken down for nothing";
}

TEST(SettingsUpdate, CommandsWithoutComponentsOrOffer) {
  struct Case {
    const char* what;
    std::function<void(ControllerDeps&)> edit;
    std::string raw;
    std::string error;  // empty: ok
  };
  // Without an offer, install fails on the component check because confirmed is empty, and
  // download fails with configuration required. Pause and cancel answer OK with or without a
  // manager.
  const std::vector<Case> cases = {
      {"install without offer", {}, std::string(kInstall), "COMPONENTS_UNAVAILABLE"},
      {"download without offer", {}, std::string(kDownload), "CONFIGURATION_REQUIRED"},
      {"pause without manager", [](ControllerDeps& d) { d.Download = nullptr; }, R"({"type":"pause-update"})", ""},
      {"cancel without manager", [](ControllerDeps& d) { d.Download = nullptr; }, R"({"type":"cancel-update"})", ""},
      {"pause with manager", {}, R"({"type":"pause-update"})", ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Make(c.edit);
    CommandResult r = rig.Run(c.raw);
    EXPECT_EQ(r.OK, c.error.empty()) << c.what;
    EXPECT_EQ(r.Error.value_or(""), c.error) << c.what;
  }
}

TEST(SettingsUpdate, InstallWithoutInstallerOrManager) {
  // Either missing component yields the same error, since handleInstallUpdate tests both in one
  // condition.
  for (bool noInstaller : {true, false}) {
    Rig rig;
    rig.releaseFeed.Publish(rig.Index(7));
    rig.Make([&](ControllerDeps& d) {
      if (noInstaller) {
        d.Installer = nullptr;
      } else {
        d.Download = nullptr;
      }
    });
    ASSERT_TRUE(rig.Run(kCheck).OK);
    EXPECT_EQ(rig.Run(kInstall).Error.value_or(""), "COMPONENTS_UNAVAILABLE") << noInstaller;
  }
}

TEST(SettingsUpdate, DownloadFailures) {
  Rig rig;
  rig.Make();
  rig.releaseFeed.Publish(rig.Index(7));
  ASSERT_TRUE(rig.Run(kCheck).OK);
  // A transfer that fails shows in the download view.
  rig.host.StopPrimary();
  // Both the primary host and the mirror are stopped, so the transfer itself fails; this shows in
  // the download view, not as the command's error.
  rig.host.Mirror().Stop();
  CommandResult r = rig.Run(kDownload);
  ASSERT_TRUE(r.OK) << "the command answers before the transfer ends";
  EXPECT_TRUE(rig.AwaitView([](const AppView& v) { return v.Download.Status == "failed"; }))
      << rig.controller->View().Download.Status;
  EXPECT_EQ(rig.controller->View().Download.Error.value_or(""), kDownloadFailedText);
  // A download that cannot start is the controller's error.
  rig.download->failStart = true;
  ASSERT_TRUE(rig.Run(kDownload).OK);
  EXPECT_TRUE(rig.AwaitView([](const AppView& v) { return v.Error.value_or("") == "UPDATE_DOWNLOAD_FAILED"; }))
      << rig.controller->View().Error.value_or("none");
}

// ------------------------------------------------------------------ links

TEST(SettingsLinks, OpenLink) {
  struct Case {
    const char* what;
    std::string link;
    bool policy;
    bool signedIn;
    bool opened;
    std::string error;  // empty: ok
    std::string url;
    // window is the expected PendingRenewal, set only after a renew link actually opened.
    bool window;
  };
  const std::string web = "https://localhost:18445/";
  // Example: "renew not opened" has OpenExternal answer false, so renewalUntil is never set and no
  // window shows. In the policy case the build has no renew link, and the active policy's links
  // replace the build's.
  const std::vector<Case> cases = {
      {"help signed in", "help", false, true, true, "", web + "help", false},
      {"renew signed in", "renew", false, true, true, "", web + "renew", true},
      {"renew not opened", "renew", false, true, false, "", web + "renew", false},
      {"renew signed out", "renew", false, false, true, "", web + "renew", true},
      {"policy's renew without the build's", "renew", true, false, true, "", web + "policy-renew", true},
      {"website missing", "website", false, false, true, "CONFIGURATION_REQUIRED", "", false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.build.TrustedWebOrigins = {web};
    rig.build.Links.Renew = c.policy ? std::nullopt : std::optional<std::string>(web + "renew");
    // Website is absent from the build in every case, so the last case fails for lack of a link.
    rig.build.Links.Website.reset();
    rig.openAnswer = c.opened;
    rig.Make();
    if (c.policy) {
      Policy p = rig.rules.PolicyFor(rig.build, std::nullopt, rig.now(), 2);
      p.Links.Renew = web + "policy-renew";
      rig.policyFeed.Publish(rig.rules.Sign(p));
      rig.peer().CheckPolicy();
      // The policy must be verified and active before the command, or handleOpenLink would fall
      // back to the build's links.
      ASSERT_TRUE(rig.controller->View().Policy.starts_with(kPolicyVerifiedPrefix)) << c.what;
    }
    if (c.signedIn) {
      Account a;
      a.Email = "alice@kestrune.net";
      rig.peer().SetSession(Session{"u-1", "alice@kestrune.net", "t", "g-1"}, a, {});
    }
    // The hint is the masked address the view shows, and only for renewal.
    const std::optional<AccountView> shown = rig.controller->View().Account;
    // Derived from the view, not the raw address, matching handleOpenLink's use of View().
    const std::string hint = c.link == "renew" && shown ? shown->Email : "";
    EXPECT_EQ(shown.has_value(), c.signedIn) << c.what;
    if (shown) {
      EXPECT_EQ(shown->Email.find("alice@"), std::string::npos) << "masked";
    }
    CommandResult r = rig.Run(R"({"type":"open-link","link":")" + c.link + "\"}");
    EXPECT_EQ(r.Error.value_or(""), c.error) << c.what;
    if (c.error.empty()) {
      ASSERT_EQ(rig.Opened().size(), 1u) << c.what;
      EXPECT_EQ(rig.Opened()[0].first, c.url) << c.what;
      EXPECT_EQ(rig.Opened()[0].second, hint) << c.what;
      // The hint is non-empty exactly when signed in and the link is renew.
      EXPECT_EQ(hint.empty(), !(c.signedIn && c.link == "renew")) << c.what;
    }
    EXPECT_EQ(r.State.PendingRenewal, c.window) << c.what;
  }
}

// The help link's origin is not in the trusted list, so TrustedURL refuses and OpenExternal is
// never reached.
TEST(SettingsLinks, UntrustedLinkIsRefused) {
  Rig rig;
  rig.build.TrustedWebOrigins = {"https://kestrune.net/"};
  rig.build.Links.Help = "https://elsewhere.example/help";
  rig.Make();
  EXPECT_EQ(rig.Run(R"({"type":"open-link","link":"help"})").Error.value_or(""), "INVALID_INPUT");
  EXPECT_TRUE(rig.Opened().empty());
}

// A browser that does not start is answered as the command's failure (so the
// page can say the page did not open), but is neither the view's error (the
// home screen would offer 修复 or blame the network) nor an event that a
// problem report or diagnostics export carries.
TEST(SettingsLinks, ABrowserThatDoesNotOpenLeavesTheViewAndRecordAlone) {
  struct Case {
    const char* what;
    std::string link;
    Error browser;
  };
  const std::string web = "https://localhost:18445/";
  // Three kinds of browser failure: a plain I/O error, a wrapped exit status and a signal.
  const std::vector<Case> cases = {
      {"help, no browser", "help", Error::IO(2, "start xdg-open")},
      {"renew, browser refuses root", "renew",
       Error::Wrap("the page did not open", Error::Other(ErrorKind::IO, "xdg-open exited with status 3"))},
      {"website, opener killed", "website", Error::Other(ErrorKind::IO, "xdg-open ended by a signal")},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.build.TrustedWebOrigins = {web};
    rig.build.Links.Help = web + "help";
    rig.build.Links.Renew = web + "renew";
    rig.build.Links.Website = web;
    const std::string path = rig.dir + "/diagnostics.json";
    int calls = 0;
    // OpenExternal always fails, and ExportDiagnostics writes the record to a file so its events
    // can be inspected.
    rig.Make([&](ControllerDeps& d) {
      d.OpenExternal = [&](const std::string&, const std::string&) -> Result<bool> {
        ++calls;
        return std::unexpected(c.browser);
      };
      d.ExportDiagnostics = [path](const std::string& record) { return AtomicWrite(path, record); };
    });
    Account a;
    a.Email = "alice@kestrune.net";
    // Signed in, so the renew case also computes a hint before the browser call.
    rig.peer().SetSession(Session{"u-1", "alice@kestrune.net", "t", "g-1"}, a, {});
    CommandResult r = rig.Run(R"({"type":"open-link","link":")" + c.link + "\"}");
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_FALSE(r.OK) << c.what;
    ASSERT_TRUE(r.Error) << c.what;
    // The opener exists, so the error must be the browser's own, not the missing-component code.
    EXPECT_NE(*r.Error, "COMPONENTS_UNAVAILABLE") << c.what;
    EXPECT_FALSE(r.State.Error) << c.what << ": " << r.State.Error.value_or("");
    EXPECT_FALSE(rig.controller->View().Error) << c.what;
    EXPECT_FALSE(r.State.PendingRenewal) << c.what;
    ASSERT_TRUE(rig.Run(R"({"type":"diagnostics"})").OK) << c.what;
    Result<std::string> text = readBounded(path, 1 << 20);
    ASSERT_TRUE(text) << c.what;
    GeneralObject record;
    ASSERT_TRUE(DecodeGeneral(*text, &record)) << c.what;
    const GeneralList* events = record.Find("events")->If<GeneralList>();
    ASSERT_TRUE(events) << c.what;
    // The export follows the failure, so an empty events list shows it was never recorded.
    EXPECT_TRUE(events->empty()) << c.what << ": " << *text;
  }
  // Failures of the link itself are still the view's: a missing link is a
  // setting to fix, not the browser's.
  Rig rig;
  // No website in the build and no policy, so no link is found in handleOpenLink.
  rig.build.Links.Website.reset();
  rig.Make();
  CommandResult missing = rig.Run(R"({"type":"open-link","link":"website"})");
  EXPECT_EQ(missing.Error.value_or(""), "CONFIGURATION_REQUIRED");
  EXPECT_EQ(rig.controller->View().Error.value_or(""), "CONFIGURATION_REQUIRED");
}

// ------------------------------------------------------------------ preferences

std::string prefsCommand(std::string_view mode, std::string_view theme, bool launch) {
  // nodeId is always null and autoConnect always false, so only mode, theme and launch-at-login
  // vary.
  return std::string(R"({"type":"preferences","preferences":{"mode":")") + std::string(mode) +
         R"(","nodeId":null,"autoConnect":false,"launchAtLogin":)" + (launch ? "true" : "false") +
         R"(,"closeBehavior":"tray","theme":")" + std::string(theme) + "\"}}";
}

TEST(SettingsPreferences, LaunchAtLoginComesFirst) {
  struct Case {
    const char* what;
    bool hookFails;
    bool saveFails;
    bool launch;
    std::string error;
    std::string theme;         // in the file afterwards; empty: no file
    std::vector<bool> calls;  // of the registration hook
  };
  // calls lists the values passed to the hook; when the save fails, a second call passes the old
  // value back.
  const std::vector<Case> cases = {
      {"theme only", false, false, false, "", "dark", {}},
      {"switch on", false, false, true, "", "dark", {true}},
      {"switch fails", true, false, true, "STORAGE_FAILED", "", {true}},
      // The registration follows the file back: the app does not start at
      // login while its switch shows "off".
      {"save fails", false, true, true, "STORAGE_FAILED", "", {true, false}},
  };
  for (const Case& c : cases) {
    Rig rig;
    std::vector<bool> calls;
    rig.Make([&](ControllerDeps& d) {
      d.LaunchAtLogin = [&](bool on) -> Status {
        calls.push_back(on);
        return c.hookFails ? Fail(kStorageFailed) : Ok();
      };
    });
    // Makes savePreferences fail after the hook has already been called.
    rig.prefs->fail = c.saveFails;
    CommandResult r = rig.Run(prefsCommand("rule", "dark", c.launch));
    EXPECT_EQ(r.Error.value_or(""), c.error) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    // After any failure the answered state never shows launch-at-login switched on.
    EXPECT_FALSE(r.State.Preferences.LaunchAtLogin && c.error.size()) << c.what;
    if (c.theme.empty()) {
      EXPECT_FALSE(rig.prefs->file) << c.what;
      // With no file written, the state keeps the default theme.
      EXPECT_EQ(r.State.Preferences.Theme, "system") << c.what;
    } else {
      ASSERT_TRUE(rig.prefs->file) << c.what;
      EXPECT_EQ(rig.prefs->file->Theme, c.theme) << c.what;
      EXPECT_EQ(rig.prefs->file->LaunchAtLogin, c.launch) << c.what;
      EXPECT_EQ(r.State.Preferences, *rig.prefs->file) << c.what;
    }
  }
}

TEST(SettingsPreferences, ModeOrNodeChangeTakesAWantedConnectionDown) {
  struct Case {
    const char* what;
    bool connected;
    std::string mode;
    std::string theme;
    int cleanups;
    std::string state;  // of the connection afterwards
  };
  // Only a mode change while connected causes one cleanup, since handlePreferences rebuilds only
  // when a connection is wanted.
  const std::vector<Case> cases = {
      {"theme only while connected", true, "rule", "dark", 0, "Connected"},
      {"mode while connected", true, "global", "system", 1, "Disconnected"},
      {"mode while disconnected", false, "global", "system", 0, "Disconnected"},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto driver = std::make_shared<checks::WillingDriver>();
    rig.Make([&](ControllerDeps& d) { d.NetworkDriver = driver; });
    ProxyNode node;
    node.ID = "n-1";
    if (c.connected) {
      ASSERT_TRUE(rig.peer().Connected(node)) << c.what;
      ASSERT_EQ(rig.controller->View().Connection, "Connected") << c.what;
    }
    CommandResult r = rig.Run(prefsCommand(c.mode, c.theme, false));
    // The reconnection after a change is the connect step's own result.
    if (c.cleanups == 0) {
      EXPECT_TRUE(r.OK) << c.what << ": " << r.Error.value_or("");
    }
    EXPECT_EQ(driver->cleanups.load(), c.cleanups) << c.what;
    ASSERT_TRUE(rig.prefs->file) << c.what;
    EXPECT_EQ(rig.prefs->file->Mode, c.mode) << c.what;
    EXPECT_EQ(rig.prefs->file->Theme, c.theme) << c.what;
    EXPECT_EQ(rig.controller->View().Preferences, *rig.prefs->file) << c.what;
    // The connection is checked only when no reconnect was attempted, since after a rebuild its
    // state is connect's result.
    if (c.cleanups == 0) {
      EXPECT_EQ(rig.controller->View().Connection, c.state) << c.what;
    }
  }
}

// ------------------------------------------------------------------ diagnostics

// Writes the record the way the shell does: a private file, replaced whole.
Status exportAsTheShell(const std::string& path, const std::string& record) {
  return AtomicWrite(path, record);  // mode 0600
}

TEST(SettingsDiagnostics, ExportIsAPrivateFileOfTheRecordWithoutSecrets) {
  Rig rig;
  const std::string path = rig.dir + "/diagnostics.json";
  rig.Make([&](ControllerDeps& d) {
    d.ExportDiagnostics = [path](const std::string& record) { return exportAsTheShell(path, record); };
  });
  ASSERT_TRUE(rig.Run(R"({"type":"diagnostics"})").OK);
  Result<std::string> empty = readBounded(path, 1 << 20);
  ASSERT_TRUE(empty);
  // Before any event the record has an exact text: fields in the order JSONFields declares and an
  // empty events list.
  EXPECT_EQ(*empty, R"({"schemaVersion":1,"version":"0.1.0","platform":"linux","arch":"x64","events":[]})");

  Account a;
  a.Email = "alice@kestrune.net";
  // The token and password are fed in only so the test can check they never reach the file.
  rig.peer().SetSession(Session{"u-1", "alice@kestrune.net", "token-secret-77", "g-1"}, a, {});
  EXPECT_FALSE(rig.Run(R"({"type":"login","email":"bob@kestrune.net","password":"pw-secret-99"})").OK);
  // Records a sync failure directly, as a second event after the failed login.
  rig.peer().Record("sync", "SUBSCRIPTION_CREDENTIAL_INVALID");
  ASSERT_TRUE(rig.Run(R"({"type":"diagnostics"})").OK);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> text = readBounded(path, 1 << 20);
  ASSERT_TRUE(text);
  // Neither secrets, nor address local parts, nor subscription fragments may appear.
  for (std::string_view secret : {"pw-secret-99", "token-secret-77", "alice@", "bob@", "subscribe", "token="}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
  GeneralObject record;
  ASSERT_TRUE(DecodeGeneral(*text, &record));
  EXPECT_EQ(record.Keys(), (std::vector<std::string>{"schemaVersion", "version", "platform", "arch", "events"}));
  const GeneralList* events = record.Find("events")->If<GeneralList>();
  ASSERT_TRUE(events);
  // Two events in order: the failed login, then the recorded sync failure.
  ASSERT_EQ(events->size(), 2u);
  const GeneralObject* last = events->back().If<GeneralObject>();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Keys(), (std::vector<std::string>{"at", "stage", "code"}));
  EXPECT_EQ(*last->Find("code")->If<std::string>(), "SUBSCRIPTION_CREDENTIAL_INVALID");
  EXPECT_EQ(*events->front().If<GeneralObject>()->Find("code")->If<std::string>(), "LOGIN_FAILED");
}

}  // namespace
}  // namespace kestrune
