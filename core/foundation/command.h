// The one message the user interface sends: a command record whose "type"
// names the command and whose other members are exactly its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/schema.h"

namespace kestrune {

inline constexpr size_t kCommandMaxBytes = 16384;

struct Command {
  std::string Type;
  std::string Email;
  std::string Password;
  std::optional<kestrune::Preferences> Preferences;
  std::vector<std::string> NodeIDs;
  std::string Link;
  std::string Note;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("type", &Command::Type),
        jsonField("email", &Command::Email, kOmitEmpty),
        jsonField("password", &Command::Password, kOmitEmpty),
        jsonField("preferences", &Command::Preferences, kOmitEmpty),
        jsonField("nodeIds", &Command::NodeIDs, kOmitEmpty),
        jsonField("link", &Command::Link, kOmitEmpty),
        jsonField("note", &Command::Note, kOmitEmpty),
    };
  }

  // The command rules (decodeCommand); DecodeStrict uses them for this type.
  static kestrune::Status DecodeTree(const JSONValue& tree, Command& out);
  bool operator==(const Command&) const = default;
};

// Reads a command under a cap of 16384 bytes. Every refusal is INVALID_INPUT.
Result<Command> ParseCommand(std::string_view bytes);

// The 18 command types.
bool IsCommandType(std::string_view type);

}  // namespace kestrune
