/*
 * Bounds and parses the helper's request lines and pre-checks the rules of a prepare request.
 * LineCap works on a partial line: LeadingAction accepts only the exact canonical prefix, and
 * RequestCap maps that action to its cap, so a reader knows the limit before the line is complete.
 * ParseRequest applies the same cap to the finished line before the strict JSON parse.
 * CheckPrepareRules gathers every domain and IP entry into one section, sizes it, and only then
 * compiles its regexp entries.
 */
#include "helper/request.h"

#include "core/network/native.h"
#include "core/network/rules.h"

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
  // Only the first 33 bytes after the head are searched. A name of up to 32 bytes is therefore
  // found, while a longer one, or a head that has not yet reached its closing quote, gives
  // nothing.
  const size_t end = head.substr(0, kActionNameMax + 1).find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return head.substr(0, end);
}

size_t LineCap(std::string_view received) {
  std::optional<std::string_view> action = LeadingAction(received);
  return action ? RequestCap(*action) : kSmallRequestMaxBytes;
}

Result<HelperRequest> ParseRequest(std::string_view line) {
  // The cap comes from the line's own first bytes. A line that puts id before action therefore
  // gets the 4096-byte cap even for prepare.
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

namespace {

// An object's member, or nothing.
std::optional<JSONValue> member(const std::optional<JSONValue>& object, std::string_view key) {
  if (!object || !object->IsObject()) return std::nullopt;
  return object->Find(key);
}

}  // namespace

Status CheckPrepareRules(const JSONValue& tree, const Context& ctx, Clock& clock) {
  // The entries in the order of their sections: the same set, size and
  // digest of patterns as the decoded rules give.
  RuleSection entries{"block", {}, {}};
  std::optional<JSONValue> sections = member(member(member(tree, "candidate"), "rules"), "sections");
  if (!sections || !sections->IsArray()) return Ok();
  bool anyPattern = false;
  // Sections and entries are taken in order, and entries that are not strings are skipped, so the
  // merged list keeps the rule set's order.
  for (size_t i = 0; i < sections->Size(); ++i) {
    std::optional<JSONValue> domains = member(sections->At(i), "domains");
    for (size_t j = 0; domains && domains->IsArray() && j < domains->Size(); ++j) {
      const JSONValue entry = domains->At(j);
      if (!entry.IsString()) continue;
      entries.Domains.emplace_back(entry.Text());
      anyPattern = anyPattern || entry.Text().starts_with("regexp:");
    }
    std::optional<JSONValue> ips = member(sections->At(i), "ips");
    for (size_t j = 0; ips && ips->IsArray() && j < ips->Size(); ++j) {
      if (const JSONValue entry = ips->At(j); entry.IsString()) entries.IPs.emplace_back(entry.Text());
    }
  }
  Rules rules;
  rules.SchemaVersion = kRulesSchemaVersion;
  rules.Sections.push_back(std::move(entries));
  // Counted first: a set the launcher would refuse costs no compile.
  if (Status st = CheckRulesCoreBytes(rules); !st) return st;
  if (!anyPattern) return Ok();
  // After the size check, only regexp entries are kept for CheckRuleRegexps; anyPattern has
  // already skipped this step for sets without any.
  std::erase_if(rules.Sections.front().Domains, [](const std::string& d) { return !d.starts_with("regexp:"); });
  const Context limit = WithTimeout(ctx, clock, kPrepareRulesLimit);
  return CheckRuleRegexps(limit, rules);
}

}  // namespace kestrune
