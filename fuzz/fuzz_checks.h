// What every fuzz input must satisfy. Shared by the fuzz targets (which crash on
// a broken property) and by the test that replays fuzz/regressions and fuzz/seeds.
#pragma once

#include <string>
#include <string_view>

#include "core/command.h"
#include "core/json.h"

namespace kestrune::fuzz {

// Anything the reader accepts, the writer writes; what it writes, the reader
// accepts; and writing that again changes nothing. Returns the broken property.
inline const char* CheckStrictJSON(std::string_view input) {
  Result<JSONValue> tree = StrictJSON(input, 1 << 20);
  if (!tree) return CodeOf(tree.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  Result<std::string> out = EncodeJSON(*tree);
  if (!out) return "writer refuses what the reader accepted";
  Result<JSONValue> again = StrictJSON(*out, out->size());
  if (!again) return "reader refuses the writer's output";
  Result<std::string> twice = EncodeJSON(*again);
  if (!twice || *twice != *out) return "canonical output is not stable";
  return nullptr;
}

// Commands are accepted or refused with INVALID_INPUT; an accepted one holds
// only what its type takes, and can be written.
inline const char* CheckCommand(std::string_view input) {
  Result<Command> cmd = ParseCommand(input);
  if (!cmd) return CodeOf(cmd.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  if (!IsCommandType(cmd->Type)) return "unknown type accepted";
  if (cmd->Type != "login" && !(cmd->Email.empty() && cmd->Password.empty())) return "login members";
  if (cmd->Type != "probe-nodes" && !cmd->NodeIDs.empty()) return "probe members";
  if (cmd->Type != "preferences" && cmd->Prefs.has_value()) return "preference members";
  if (!EncodeJSON(*cmd)) return "an accepted command cannot be written";
  return nullptr;
}

}  // namespace kestrune::fuzz
