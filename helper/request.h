// A request line as the helper takes it: bounded by what its action can
// need, and parsed once. The client writes requests canonically, so the
// action is the first member and the line's first bytes already tell how
// long it may grow; a line in another order may only be small.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/json_tree.h"
#include "core/foundation/runtime.h"

namespace kestrune {

// The handshake, and every request in another order than the canonical one.
inline constexpr size_t kSmallRequestMaxBytes = 4096;
// A staged update's envelope, escaped, and its path.
inline constexpr size_t kStageRequestMaxBytes = size_t(3) << 20;
// A service request with its headers and body.
inline constexpr size_t kControlRequestMaxBytes = size_t(8) << 20;
// The size from which a line counts as large: the server reads one such line
// at a time.
inline constexpr size_t kLargeRequestBytes = size_t(1) << 20;

// The longest line, line feed not counted, that the action may send; the
// protocol's own cap only for "prepare", whose rule set may be that large.
size_t RequestCap(std::string_view action);

// The action a canonical line begins with ({"action":"<name>"), once its
// first bytes say so; none while they do not (yet).
std::optional<std::string_view> LeadingAction(std::string_view head);

// The cap for a line of which `received` has come so far: the leading
// action's, else the small one.
size_t LineCap(std::string_view received);

struct HelperRequest {
  JSONValue tree;
  std::string id;      // "" when the line has no text "id"
  std::string action;  // "" when it has no text "action"
};

// The line (without its line feed) parsed once, after the cap of its action
// is checked on its bytes. INVALID_INPUT for a line over its cap or no
// strict JSON object; the id is then lost, the refusal answers "".
[[nodiscard]] Result<HelperRequest> ParseRequest(std::string_view line);

// How long the rule patterns of a "prepare" may take to check: the client
// waits 11.5 s for the whole call, the line's reading included.
inline constexpr std::chrono::seconds kPrepareRulesLimit{5};

// Sizes a "prepare" request's rules as the proxy core would get them
// (CheckRulesCoreBytes), then compiles their patterns within
// kPrepareRulesLimit of ctx, before the request is decoded, so that its decode
// finds the verdict rather than compiling without a limit. INVALID_INPUT, with
// the reason in the error's text, when they are refused, CANCELLED when the
// time ends first; a request of another shape passes, for its decode to refuse.
[[nodiscard]] Status CheckPrepareRules(const JSONValue& tree, const Context& ctx, Clock& clock);

}  // namespace kestrune
