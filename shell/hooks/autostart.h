// Launch at login through the XDG autostart directory: one desktop entry,
// "<config>/autostart/<appId>.desktop", that starts the client hidden.
//
//   auto hook = launchAtLoginHook({.configHome = userConfigDir(), .appId = build.AppID,
//                                  .executable = "/usr/bin/kestrune", .name = "Kestrune Network"});
//   Status st = hook(true);   // writes the entry; hook(false) removes it
//
// Stateless; concurrent calls for the same entry leave one of the two results.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"

namespace kestrune {

struct AutostartSetup {
  std::string configHome;  // the user configuration directory
  std::string appId;       // the entry's file name without ".desktop"
  std::string executable;  // absolute path of the client
  std::string name;        // shown by session managers
};

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty
// when neither is known.
std::string userConfigDir();

std::string autostartPath(std::string_view configHome, std::string_view appId);

// The Exec value that runs the executable with "--hidden" and "--autostart".
// INVALID_INPUT for a path no desktop entry can carry (relative, or holding a
// control character).
Result<std::string> autostartExec(std::string_view executable);

// The whole desktop entry.
Result<std::string> autostartEntry(std::string_view executable, std::string_view name);

// Writes the entry (enabled) or removes it (disabled; no entry is no error).
[[nodiscard]] Status setLaunchAtLogin(const AutostartSetup& setup, bool enabled);

std::function<Status(bool)> launchAtLoginHook(AutostartSetup setup);

}  // namespace kestrune
