#include "helper/request.h"

#include "core/network/native.h"

namespace kestrune {

namespace {

constexpr std::string_view kCanonicalHead = R"({"action":")";
// Longer than any action name; a head without its closing quote by then is
// no canonical request.
constexpr size_t kActionNameMax = 32;

}  // namespace

size_t RequestCap(std::string_view action) {
  if (action == "prepare") return kNativeRequestMaxBytes;
  if (action == "control") return kControlRequestMaxBytes;
  if (action == "stage-update") return kStageRequestMaxBytes;
  return kSmallRequestMaxBytes;
}

std::optional<std::string_view> LeadingAction(std::string_view head) {
  if (!head.starts_with(kCanonicalHead)) return std::nullopt;
  head.remove_prefix(kCanonicalHead.size());
  const size_t end = head.substr(0, kActionNameMax + 1).find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return head.substr(0, end);
}

size_t LineCap(std::string_view received) {
  std::optional<std::string_view> action = LeadingAction(received);
  return action ? RequestCap(*action) : kSmallRequestMaxBytes;
}

Result<HelperRequest> ParseRequest(std::string_view line) {
  if (line.size() > LineCap(line)) return Fail(kInvalidInput);
  Result<JSONValue> tree = StrictJSON(line, line.size());
  if (!tree || !tree->IsObject()) return Fail(kInvalidInput);
  HelperRequest request{.tree = std::move(*tree), .id = {}, .action = {}};
  if (std::optional<JSONValue> id = request.tree.Find("id"); id && id->IsString()) request.id = std::string(id->Text());
  if (std::optional<JSONValue> action = request.tree.Find("action"); action && action->IsString()) {
    request.action = std::string(action->Text());
  }
  return request;
}

}  // namespace kestrune
