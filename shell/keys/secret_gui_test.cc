// The session key through a real Secret Service: gnome-keyring on a private
// session bus in a temporary HOME, started and stopped by each test. The
// provider runs in secret_probe, a process per step, as the client does per start.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/private_bus.h"
#include "testing/silent_bus_name.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;

constexpr const char* kAppID = "net.kestrune.test";

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::makeSessionHome("/tmp/kestrune-keyring-");
    ASSERT_FALSE(home.empty());
    ASSERT_TRUE(testing::startPrivateBus(bus, home, &busAddress)) << bus.Error() << bus.Stderr();
  }

  void TearDown() override {
    keyring.reset();
    bus.Stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
            "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }

  // Runs a program to its end within a bound and returns its standard output.
  std::string run(std::vector<std::string> argv, std::string input = {}) {
    std::string out = home + "/out.txt";
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "\"$@\" > '" + out + "'", "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    ChildProcess p;
    EXPECT_TRUE(p.Start({.argv = wrapped, .env = env(), .input = std::move(input)})) << p.Error();
    std::optional<int> status = p.Wait(60s);
    EXPECT_TRUE(status.has_value()) << "timed out: " << argv[0];
    if (!status) p.Stop();
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::string probe(std::vector<std::string> args) {
    std::vector<std::string> argv = {KESTRUNE_SECRET_PROBE, kAppID, "10000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  bool nameOwned() {
    return run({"/usr/bin/dbus-send", "--bus=" + busAddress, "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
               .find("boolean true") != std::string::npos;
  }

  // gnome-keyring in the foreground; with a password it creates or unlocks
  // the login keyring, without one the keyring stays locked.
  void startKeyring(bool unlock) {
    keyring = std::make_unique<ChildProcess>();  // stops the one before
    ChildOptions o{.argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"}, .env = env()};
    if (unlock) {
      o.argv.push_back("--unlock");
      o.input = "keyring-test-password";
    }
    ASSERT_TRUE(keyring->Start(o)) << keyring->Error();
    bool owned = false;
    for (int i = 0; i < 300 && !(owned = nameOwned()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(owned) << keyring->Stderr();
  }

  // The items with the key's attributes, locked ones included, asked of the
  // service without unlocking anything.
  int itemCount() {
    const std::string reply =
        run({"/usr/bin/timeout", "20", "/usr/bin/dbus-send", "--bus=" + busAddress, "--print-reply",
             "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
             std::string("dict:string:string:service,") + kAppID + ",account,session-key"});
    EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
    int n = 0;
    for (size_t at = 0; (at = reply.find("object path", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Makes the always-unlocked session collection the default one, so that a
  // write that should not happen would land there and be seen.
  void defaultToSessionCollection() {
    const std::string reply =
        run({"/usr/bin/timeout", "20", "/usr/bin/dbus-send", "--bus=" + busAddress, "--print-reply",
             "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SetAlias",
             "string:default", "objpath:/org/freedesktop/secrets/collection/session"});
    ASSERT_NE(reply.find("method return"), std::string::npos) << reply;
  }

  std::string lookup() {
    return run({"/usr/bin/timeout", "20", "/usr/bin/secret-tool", "lookup", "service", kAppID, "account",
                "session-key"});
  }

  // Runs fn while a monitor records every method call on the bus; returns
  // those meant for anyone but the bus itself.
  std::vector<std::string> callsDuring(const std::function<void()>& fn) {
    const std::string log = home + "/monitor.txt";
    std::error_code ec;
    fs::remove(log, ec);
    ChildProcess monitor;
    EXPECT_TRUE(monitor.Start({.argv = {"/bin/sh", "-c",
                                        "exec /usr/bin/dbus-monitor --address \"$0\" type=method_call > '" + log + "'",
                                        busAddress},
                               .env = env()}))
        << monitor.Error();
    const auto text = [&] {
      std::ifstream in(log);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The monitor is in place once the bus has told it so.
    for (int i = 0; i < 300 && text().find("NameLost") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(text().find("NameLost"), std::string::npos) << monitor.Stderr();
    fn();
    std::this_thread::sleep_for(300ms);
    monitor.Stop();
    std::vector<std::string> calls;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("method call") && line.find("destination=org.freedesktop.DBus ") == std::string::npos) {
        calls.push_back(line);
      }
    }
    return calls;
  }

  std::string home, busAddress;
  ChildProcess bus;
  std::unique_ptr<ChildProcess> keyring;
};

TEST_F(SecretServiceTest, KeySurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(startKeyring(true));
  const std::string file = home + "/session.v2.enc";
  EXPECT_EQ(probe({"save", file, "token-1"}), "saved encrypted");
  std::string key = probe({"key", "read"});
  ASSERT_TRUE(key.starts_with("key ")) << key;
  EXPECT_EQ(key.size(), 4u + 64u);
  EXPECT_EQ(lookup().size(), 32u);  // the item holds the raw 32 bytes under both attributes

  ASSERT_NO_FATAL_FAILURE(startKeyring(true));  // a new session of the same user
  EXPECT_EQ(probe({"key", "read"}), key);
  EXPECT_EQ(probe({"load", file}), "loaded encrypted token-1");
}

TEST_F(SecretServiceTest, LockedKeyringLocksTheStore) {
  ASSERT_NO_FATAL_FAILURE(startKeyring(true));
  const std::string file = home + "/session.v2.enc";
  ASSERT_EQ(probe({"save", file, "token-1"}), "saved encrypted");
  ASSERT_NO_FATAL_FAILURE(startKeyring(false));
  EXPECT_EQ(probe({"key", "create"}), "unavailable");
  EXPECT_EQ(probe({"load", file}), "failed locked");
  // Without a file the store keeps the record in memory only.
  EXPECT_EQ(probe({"save", home + "/other.enc", "token-2"}), "saved memory");
  EXPECT_FALSE(fs::exists(home + "/other.enc"));
}

// An account without a login keyring, before anyone has signed in: a start
// (a load without a session file) does not touch the key storage at all, so
// no "choose a password for the new keyring" prompt appears; the sign-in's
// save still makes the key once a keyring is there.
TEST_F(SecretServiceTest, AStartWithoutASessionFileLeavesTheKeyStorageAlone) {
  ASSERT_NO_FATAL_FAILURE(startKeyring(false));  // a fresh home: no login keyring
  const std::string file = home + "/session.v2.enc";
  std::string loaded;
  const std::vector<std::string> calls = callsDuring([&] { loaded = probe({"load", file}); });
  EXPECT_EQ(loaded, "none memory");
  EXPECT_TRUE(calls.empty()) << "the start asked the key storage: " << calls.front();
  // The monitor does see the key storage being asked.
  EXPECT_FALSE(callsDuring([&] { (void)probe({"key", "read"}); }).empty());
  EXPECT_EQ(itemCount(), 0);

  ASSERT_NO_FATAL_FAILURE(startKeyring(true));
  EXPECT_EQ(probe({"save", file, "token-1"}), "saved encrypted");
  EXPECT_EQ(itemCount(), 1);
  EXPECT_EQ(probe({"load", file}), "loaded encrypted token-1");
}

TEST_F(SecretServiceTest, AnExistingItemRefusesTheAdd) {
  ASSERT_NO_FATAL_FAILURE(startKeyring(true));
  const std::string key = probe({"key", "create"});
  ASSERT_TRUE(key.starts_with("key ")) << key;
  ASSERT_EQ(itemCount(), 1);
  EXPECT_EQ(probe({"write", std::string(64, 'a')}), "refused keychain unavailable: -25299");
  EXPECT_EQ(itemCount(), 1);
  EXPECT_EQ(probe({"key", "read"}), key);
}

// The item sits in a collection that stays locked (no prompt can be shown):
// the read is unavailable, not missing, so no second key is made while a
// writable collection is at hand, and the session file waits for the unlock.
TEST_F(SecretServiceTest, AnItemThatStaysLockedIsUnavailableNotMissing) {
  ASSERT_NO_FATAL_FAILURE(startKeyring(true));
  const std::string file = home + "/session.v2.enc";
  ASSERT_EQ(probe({"save", file, "token-1"}), "saved encrypted");
  const std::string key = probe({"key", "read"});
  ASSERT_NO_FATAL_FAILURE(startKeyring(false));
  ASSERT_NO_FATAL_FAILURE(defaultToSessionCollection());
  EXPECT_EQ(probe({"key", "create"}), "unavailable");
  EXPECT_EQ(probe({"load", file}), "failed locked");
  EXPECT_EQ(probe({"write", std::string(64, 'b')}), "refused keychain unavailable: -25299");
  EXPECT_EQ(itemCount(), 1);
  ASSERT_NO_FATAL_FAILURE(startKeyring(true));
  EXPECT_EQ(probe({"key", "read"}), key);
  EXPECT_EQ(probe({"load", file}), "loaded encrypted token-1");
}

TEST_F(SecretServiceTest, AStorageCallThatNeverAnswersEndsWithItsContext) {
  testing::SilentBusName silent(busAddress, "org.freedesktop.secrets");
  ASSERT_TRUE(silent.Owned());
  // No bound of its own, as the client runs it: only the context ends it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({KESTRUNE_SECRET_PROBE, kAppID, "0", "key", "create", "500"}), "unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the call outlived its context";
}

TEST_F(SecretServiceTest, AbsentServiceGivesMemoryMode) {
  const std::string file = home + "/session.v2.enc";
  EXPECT_EQ(probe({"key", "create"}), "unavailable");
  EXPECT_EQ(probe({"save", file, "token-1"}), "saved memory");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(probe({"load", file}), "none memory");
}

TEST_F(SecretServiceTest, ForeignItemsAreNeverUsedOrReplaced) {
  ASSERT_NO_FATAL_FAILURE(startKeyring(true));
  // No item and no create: nothing is made.
  EXPECT_EQ(probe({"key", "read"}), "unavailable");
  EXPECT_EQ(lookup(), "");
  // An item of 16 bytes made by another program stays as it is.
  run({"/usr/bin/timeout", "20", "/usr/bin/secret-tool", "store", "--label=foreign", "service", kAppID, "account",
       "session-key"},
      "0123456789abcdef");
  ASSERT_EQ(lookup(), "0123456789abcdef");
  EXPECT_EQ(probe({"key", "create"}), "unavailable");
  EXPECT_EQ(probe({"save", home + "/session.v2.enc", "token-1"}), "saved memory");
  EXPECT_EQ(lookup(), "0123456789abcdef");
}

}  // namespace
}  // namespace kestrune
