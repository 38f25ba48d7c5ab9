// Whether the helper's install under the administrator prompt can be tried at
// all, asked before anything is taken down for it: pkexec usable, a system
// bus and polkit to show its prompt on, and an app root that only root can
// change (the helper's install refuses any other). Stateless; any thread.
//
//   if (Status st = checkAdministratorInstall(InstallHost{}, appRoot); !st) ...  // COMPONENTS_UNAVAILABLE
#pragma once

#include <string>
#include <string_view>

#include "core/foundation/errors.h"

namespace kestrune {

// Where the prompt's parts are on this machine; tests point them elsewhere.
struct InstallHost {
  std::string pkexec = "/usr/bin/pkexec";
  // The system bus's socket: pkexec is set-user-ID, so the bus library it
  // uses ignores DBUS_SYSTEM_BUS_ADDRESS and takes this one.
  std::string systemBus = "/run/dbus/system_bus_socket";
  // polkit's bus activation file: without it nothing answers pkexec.
  std::string polkitService = "/usr/share/dbus-1/system-services/org.freedesktop.PolicyKit1.service";
  // Whether the caller is root (then pkexec needs no set-user-ID bit).
  bool root = false;
};

// The host as it is: the paths above and the caller's effective user.
InstallHost thisInstallHost();

// Ok, or COMPONENTS_UNAVAILABLE at the first part missing.
[[nodiscard]] Status checkAdministratorInstall(const InstallHost& host, const std::string& appRoot);

// A directory that only root can change: every directory from / down to it
// is root's and not a link; those above it may be sticky, it may not.
bool rootOnlyPath(std::string_view path);

// What pkexec says when its prompt could not be shown at all (no system bus,
// no polkit, no authentication agent), as opposed to a refusal.
bool promptUnavailableText(std::string_view stderrText);

}  // namespace kestrune
