// A session bus of a test's own in a temporary directory: it activates
// nothing, so only what the test starts is on it.
//
//   ChildProcess bus;
//   std::string address;
//   ASSERT_TRUE(startPrivateBus(bus, home, &address)) << bus.Stderr();
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace kestrune::testing {

// A fresh home for a desktop session under /tmp (<prefix>XXXXXX), with the
// runtime directory <home>/run (0700) that session services expect; empty
// when it could not be made.
inline std::string makeSessionHome(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  std::error_code ec;
  std::filesystem::create_directories(tmpl + "/run", ec);
  std::filesystem::permissions(tmpl + "/run", std::filesystem::perms::owner_all, ec);
  return ec ? std::string() : tmpl;
}

// Listens on <dir>/bus; true once the socket is there. runAs goes before the
// daemon's own arguments (a setpriv that runs it as another user).
inline bool startPrivateBus(ChildProcess& bus, const std::string& dir, std::string* address,
                            const std::vector<std::string>& runAs = {}) {
  *address = "unix:path=" + dir + "/bus";
  std::ofstream(dir + "/bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                      "<busconfig><type>session</type><listen>"
                                   << *address
                                   << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                      "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                      "</policy></busconfig>\n";
  std::vector<std::string> argv = runAs;
  argv.insert(argv.end(), {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf"});
  if (!bus.Start({.argv = argv, .env = {"PATH=/usr/bin:/bin"}})) return false;
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir + "/bus"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(dir + "/bus");
}

}  // namespace kestrune::testing
