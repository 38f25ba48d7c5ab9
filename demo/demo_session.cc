/*
 * Runs a private D-Bus session bus and a secrets-only gnome-keyring daemon under a fresh temporary
 * runtime directory, both as the given user unless that user is root. Start prepares the
 * directories, starts the bus, then starts the keyring on that bus with its password on standard
 * input, and polls the bus until the keyring owns the secrets name. The destructor stops the
 * keyring, then the bus, and removes the runtime directory.
 */
#include "demo/demo_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/netns.h"
#include "testing/private_bus.h"

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keyring's password: it guards a demo key on the demo's own disk.
constexpr char kKeyringPassword[] = "kestrune-demo-keyring";

// Creates the directory and its parents (one that already exists is fine), then hands it to
// uid:gid with mode 0700; false if any step fails.
bool madeFor(const std::string& dir, uid_t uid, gid_t gid) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec && ::chown(dir.c_str(), uid, gid) == 0 && ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

// The keyring is stopped before the bus it is connected to; runtime_ stays empty unless Start got
// its directories, and then nothing is removed.
DemoSession::~DemoSession() {
  keyring_.Stop();
  bus_.Stop();
  if (!runtime_.empty()) {
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }
}

std::vector<std::string> DemoSession::asUser(std::vector<std::string> argv) const {
  // As root, commands run as they are; otherwise setpriv switches real and effective ids and
  // groups first. An empty argv yields just the prefix, which is what startPrivateBus receives.
  if (uid_ == 0) return argv;
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_), "--init-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Asks the bus daemon itself, as the user, whether the name has an owner; a failed dbus-send
// counts as not owned.
bool DemoSession::nameOwned(const std::string& name) const {
  std::string out;
  return testing::RunCommand(asUser({"/usr/bin/dbus-send", "--bus=" + BusAddress(), "--print-reply",
                                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.NameHasOwner", "string:" + name}),
                             &out) &&
         out.find("boolean true") != std::string::npos;
}

bool DemoSession::Start(const std::string& keyringHome, std::string* error) {
  std::error_code tmpError;
  std::string pattern = (fs::temp_directory_path(tmpError) / "kestrune-demo-session-XXXXXX").string();
  if (tmpError || ::mkdtemp(pattern.data()) == nullptr || !madeFor(pattern, uid_, gid_) ||
      !madeFor(keyringHome, uid_, gid_)) {
    *error = "cannot prepare the demo's keyring session";
    return false;
  }
  // Set only once both directories exist, so the destructor removes only a directory made here.
  runtime_ = pattern;
  std::string address;
  if (!testing::startPrivateBus(bus_, runtime_, &address, asUser({}))) {
    *error = "the demo's session bus did not start: " + bus_.Error() + bus_.Stderr();
    return false;
  }
  // The keyring sees only these variables, which point it at keyringHome and the private bus.
  const std::vector<std::string> base{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<std::string> env = base;
  env.insert(env.end(), {"HOME=" + keyringHome, "XDG_DATA_HOME=" + keyringHome, "XDG_RUNTIME_DIR=" + runtime_,
                         "DBUS_SESSION_BUS_ADDRESS=" + BusAddress()});
  // With --unlock it makes the login keyring on the first run and opens it later.
  if (!keyring_.Start({.argv = asUser({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets",
                                       "--unlock"}),
                       .env = env,
                       .input = kKeyringPassword})) {
    *error = "the demo's keyring did not start: " + keyring_.Error();
    return false;
  }
  // Polls for at most 200 × 50 ms = 10 s, and gives up early once the keyring process has exited.
  for (int i = 0; i < 200; ++i) {
    if (nameOwned("org.freedesktop.secrets")) return true;
    if (!keyring_.Running()) break;
    std::this_thread::sleep_for(50ms);
  }
  *error = "the demo's keyring did not come up: " + keyring_.Stderr() + bus_.Stderr();
  return false;
}

}  // namespace kestrune::demo
