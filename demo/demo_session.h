// A session bus of the demo's own with an unlocked keyring on it, for the
// window: its session key lives there, so the user's own keyring is never
// asked, never shows a prompt and is left without an item. The bus activates
// nothing (no prompter can appear) and both run as the window's user.
//
//   DemoSession session(uid, gid);
//   if (!session.Start(configHome + "/keyring", &error)) ...;
//   env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.BusAddress());
//
// Not safe for concurrent use. The destructor stops both and removes the
// bus's directory; the keyring's files stay, so a kept session opens again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/child_process.h"

namespace kestrune::demo {

class DemoSession {
 public:
  DemoSession(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {}
  ~DemoSession();
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

  // keyringHome holds the keyring's files (made for the user when missing).
  bool Start(const std::string& keyringHome, std::string* error);
  std::string BusAddress() const { return "unix:path=" + runtime_ + "/bus"; }
  // The bus's and the keyring's process ids (each leads a group of its own).
  std::vector<pid_t> Pids() const { return {bus_.Pid(), keyring_.Pid()}; }

 private:
  std::vector<std::string> asUser(std::vector<std::string> argv) const;
  bool nameOwned(const std::string& name) const;

  const uid_t uid_;
  const gid_t gid_;
  std::string runtime_;
  testing::ChildProcess bus_;
  testing::ChildProcess keyring_;
};

}  // namespace kestrune::demo
