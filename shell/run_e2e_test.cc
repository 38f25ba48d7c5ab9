// The application binary as a user starts it: on the wrapper's display, with a
// home of its own, a private session bus and an unlocked keyring on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/private_bus.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;

constexpr char kAppID[] = "net.kestrune.desktop";
constexpr char kTitle[] = "Kestrune Network";
constexpr char kFailedLine[] = "客户端启动失败，请检查安装完整性。\n";

// The exit code, or -1 when a signal ended the process.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class AppBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::makeSessionHome("/tmp/kestrune-app-");
    ASSERT_FALSE(home.empty());
    config = home + "/config";
    ASSERT_TRUE(testing::startPrivateBus(bus, home, &busAddress)) << bus.Error() << bus.Stderr();
    ASSERT_TRUE(keyring.Start({.argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets",
                                        "--unlock"},
                               .env = env(),
                               .input = "app-test-password"}))
        << keyring.Error();
  }

  void TearDown() override {
    second.Stop();
    app.Stop();
    keyring.Stop();
    bus.Stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  std::vector<std::string> env() const {
    const char* display = std::getenv("DISPLAY");
    const char* xauth = std::getenv("XAUTHORITY");
    std::vector<std::string> vars = {std::string("XAUTHORITY=") + (xauth ? xauth : ""),
                                     "HOME=" + home,
                                     "XDG_CONFIG_HOME=" + config,
                                     "XDG_RUNTIME_DIR=" + home + "/run",
                                     "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                     std::string("DISPLAY=") + (display ? display : ""),
                                     "NO_AT_BRIDGE=1",
                                     "PATH=/usr/bin:/bin",
                                     "LANG=C.UTF-8"};
    // A sanitizer build of the binary reports by the options its run was given.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
    }
    return vars;
  }

  bool launch(ChildProcess& p, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {KESTRUNE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return p.Start({.argv = argv, .env = env()});
  }

  // Runs a program to its end and returns its standard output.
  std::string output(const std::vector<std::string>& argv) {
    std::string out = home + "/out.txt";
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "\"$@\" > '" + out + "'", "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    ChildProcess p;
    if (!p.Start({.argv = wrapped, .env = env()}) || !p.Wait(30s)) return "";
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Whether a window with the application's title is mapped on the display
  // (GTK's own leader window carries the title too, but is never mapped).
  bool windowShown() {
    std::istringstream tree(output({"/usr/bin/xwininfo", "-root", "-tree"}));
    for (std::string line; std::getline(tree, line);) {
      if (line.find(std::string("\"") + kTitle + "\"") == std::string::npos) continue;
      std::istringstream words(line);
      std::string id;
      words >> id;
      if (output({"/usr/bin/xwininfo", "-id", id}).find("IsViewable") != std::string::npos) return true;
    }
    return false;
  }

  // What a client that did not come up or go down in time was doing: whether
  // it still runs, what it wrote, and each of its threads' stack.
  std::string said(ChildProcess& p, const std::string& label) {
    std::string out = label + (p.Running() ? " (running)" : " (ended)") + "\n" + p.Stderr();
    // Whether the display still takes a client, and if not, why.
    const char* display = std::getenv("DISPLAY");
    const char* xauth = std::getenv("XAUTHORITY");
    out += std::string("display: ") + (display ? display : "none") + ", its key " +
           (xauth && fs::exists(xauth) ? "present" : "gone") + "; " +
           output({"/bin/sh", "-c", "/usr/bin/xwininfo -root 2>&1 | head -3"});
    if (p.Running()) {
      out += output({"/usr/bin/gdb", "-batch", "-nx", "-p", std::to_string(p.Pid()), "-ex", "thread apply all bt"});
    }
    return out;
  }

  // Whether the process has its SIGTERM handler in place, read from outside.
  static bool catchesTerm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
  }

  // Distinct colours on the screen: a blank or unloaded window shows one or
  // two, a rendered page with text a great many.
  size_t screenColours() {
    std::string out = home + "/screen.xwd";
    ChildProcess p;
    if (!p.Start({.argv = {"/bin/sh", "-c", "/usr/bin/xwd -root -silent > '" + out + "'"}, .env = env()})) return 0;
    if (!p.Wait(30s)) return 0;
    std::ifstream in(out, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.size() < 100) return 0;
    auto word = [&](size_t i) {
      const auto* b = reinterpret_cast<const unsigned char*>(d.data()) + 4 * i;
      return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    const size_t header = word(0), width = word(4), height = word(5), perLine = word(12), colours = word(19);
    if (width == 0 || perLine / width != 4) return 0;  // a 24-bit screen keeps one pixel in four bytes
    const size_t start = header + colours * 12;
    std::set<uint32_t> seen;
    for (size_t y = 0; y < height; ++y) {
      for (size_t x = 0; x + 4 <= perLine; x += 4) {
        size_t at = start + y * perLine + x;
        if (at + 4 > d.size()) return seen.size();
        uint32_t v;
        std::memcpy(&v, d.data() + at, 4);
        seen.insert(v & 0x00ffffffu);
      }
    }
    return seen.size();
  }

  std::string dataDir() const { return config + "/" + kAppID; }

  std::string home, config, busAddress;
  ChildProcess bus, keyring, app, second;
};

TEST_F(AppBinary, StartsWithItsWindowAndAPrivateDataDirectory) {
  ASSERT_TRUE(launch(app)) << app.Error();
  ASSERT_TRUE(waitFor([&] { return windowShown(); })) << said(app, "start");
  EXPECT_TRUE(app.Running());
  struct stat st {};
  ASSERT_EQ(stat(dataDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The page came from the app's scheme and drew its screen.
  EXPECT_TRUE(waitFor([&] { return screenColours() > 50; })) << app.Stderr();
  EXPECT_TRUE(app.Running());
}

TEST_F(AppBinary, StartupArgumentsDecideTheWindow) {
  struct Case {
    std::vector<std::string> args;
    bool window;
  };
  const Case cases[] = {
      {{"--hidden", "--autostart"}, false},
      {{"--hidden"}, false},
      {{"--autostart"}, true},
      {{"-hidden"}, true},
      {{"--hiddenx"}, true},
  };
  for (const Case& c : cases) {
    std::string label = c.args[0];
    ChildProcess p;
    ASSERT_TRUE(launch(p, c.args)) << p.Error();
    if (c.window) {
      EXPECT_TRUE(waitFor([&] { return windowShown(); })) << said(p, label);
      ASSERT_TRUE(waitFor([&] { return catchesTerm(p.Pid()); })) << said(p, label);
    } else {
      // Fully started (the signal watcher is the last step) yet no window.
      ASSERT_TRUE(waitFor([&] { return catchesTerm(p.Pid()); })) << said(p, label);
      std::this_thread::sleep_for(3s);
      EXPECT_FALSE(windowShown()) << label;
      EXPECT_TRUE(p.Running()) << label;
    }
    kill(p.Pid(), SIGTERM);
    std::optional<int> status = p.Wait(60s);
    ASSERT_TRUE(status.has_value()) << said(p, label);
    EXPECT_EQ(exitCode(*status), 0) << label;
    EXPECT_TRUE(waitFor([&] { return !windowShown(); }, 20s)) << label;
  }
}

TEST_F(AppBinary, UncreatableDataDirectoryFailsWithTheFixedLine) {
  // The configuration home is a file, so nothing can be created beneath it.
  std::ofstream(config) << "not a directory";
  ASSERT_TRUE(launch(app)) << app.Error();
  std::optional<int> status = app.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 1);
  EXPECT_EQ(app.Stderr(), kFailedLine);
  EXPECT_FALSE(app.GroupAlive());
}

// Over ssh or in a plain console the installation is fine: the user is told
// that no display was found, not to check the installation.
TEST_F(AppBinary, WithoutADisplayItSaysSo) {
  std::vector<std::string> vars;
  for (const std::string& v : env()) {
    if (!v.starts_with("DISPLAY=")) vars.push_back(v);
  }
  ASSERT_TRUE(app.Start({.argv = {KESTRUNE_BINARY}, .env = vars})) << app.Error();
  std::optional<int> status = app.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 1);
  EXPECT_EQ(app.Stderr(), "未找到图形显示，请在桌面会话中启动客户端。\n");
  EXPECT_FALSE(app.GroupAlive());
}

TEST_F(AppBinary, SecondLaunchShowsTheFirstAndLeaves) {
  ASSERT_TRUE(launch(app, {"--hidden"})) << app.Error();
  ASSERT_TRUE(waitFor([&] { return catchesTerm(app.Pid()); })) << said(app, "first");
  ASSERT_FALSE(windowShown());

  ASSERT_TRUE(launch(second)) << second.Error();
  std::optional<int> status = second.Wait(60s);
  ASSERT_TRUE(status.has_value()) << said(second, "second") << said(app, "first");
  EXPECT_EQ(exitCode(*status), 0) << second.Stderr();
  // The first one, still running, brought up its window.
  EXPECT_TRUE(waitFor([&] { return windowShown(); }));
  EXPECT_TRUE(app.Running());
}

// A launch while the first quits is not lost to a process that is going: it
// waits for it and comes up with its own window.
TEST_F(AppBinary, ALaunchDuringAQuitGetsAWindow) {
  ASSERT_TRUE(launch(app)) << app.Error();
  ASSERT_TRUE(waitFor([&] { return windowShown() && catchesTerm(app.Pid()); })) << said(app, "first");
  kill(app.Pid(), SIGTERM);
  // Launched once the quit request has reached the loop (a few milliseconds).
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(launch(second)) << second.Error();
  std::optional<int> status = app.Wait(60s);
  ASSERT_TRUE(status.has_value()) << said(app, "first");
  EXPECT_EQ(exitCode(*status), 0) << app.Stderr();
  // The later launch is the application now, with its window.
  ASSERT_TRUE(waitFor([&] { return catchesTerm(second.Pid()); })) << said(second, "second");
  EXPECT_TRUE(second.Running());
  EXPECT_TRUE(waitFor([&] { return windowShown(); })) << second.Stderr();
  kill(second.Pid(), SIGTERM);
  status = second.Wait(60s);
  ASSERT_TRUE(status.has_value()) << said(second, "second");
  EXPECT_EQ(exitCode(*status), 0) << second.Stderr();
}

TEST_F(AppBinary, TerminationQuitsCleanly) {
  struct Case {
    const char* name;
    int signals;
    std::chrono::milliseconds apart;
  };
  // The second one lands while the first quit winds down.
  for (const Case& c : {Case{"once", 1, 0ms}, Case{"twice", 2, 50ms}, Case{"twice, apart", 2, 400ms}}) {
    ChildProcess p;
    ASSERT_TRUE(launch(p)) << p.Error();
    ASSERT_TRUE(waitFor([&] { return windowShown() && catchesTerm(p.Pid()); })) << said(p, c.name);
    for (int i = 0; i < c.signals; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.apart);
      kill(p.Pid(), SIGTERM);
    }
    std::optional<int> status = p.Wait(60s);
    ASSERT_TRUE(status.has_value()) << said(p, c.name);
    EXPECT_EQ(exitCode(*status), 0) << c.name << p.Stderr();
    EXPECT_TRUE(waitFor([&] { return !p.GroupAlive(); }, 20s)) << c.name;  // no web process left behind
  }
}

}  // namespace
}  // namespace kestrune
