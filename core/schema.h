// Configuration and preference records with their rules.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/errors.h"
#include "core/json.h"

namespace kestrune {

// The user's choices, kept in "preferences.json" and carried whole by the
// "preferences" command.
struct Preferences {
  std::string Mode;                   // "rule" or "global"
  std::optional<std::string> NodeID;  // null for automatic choice
  bool AutoConnect = false;
  bool LaunchAtLogin = false;
  std::string CloseBehavior;  // "tray" or "ask"
  std::string Theme;          // "light", "dark" or "system"

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("mode", &Preferences::Mode),
        jsonField("nodeId", &Preferences::NodeID, kNullable),
        jsonField("autoConnect", &Preferences::AutoConnect),
        jsonField("launchAtLogin", &Preferences::LaunchAtLogin),
        jsonField("closeBehavior", &Preferences::CloseBehavior),
        jsonField("theme", &Preferences::Theme),
    };
  }
  Status Validate() const;
  bool operator==(const Preferences&) const = default;
};

}  // namespace kestrune
