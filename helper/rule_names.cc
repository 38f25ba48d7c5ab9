/*
 * Gives a host name the target of the first matching rule section. The constructor lowers full and
 * domain entries into hash maps that keep the earliest section for each key. It hands keyword
 * entries, quoted as literal text, and regexp entries, each tagged with its section, to one
 * NamePatterns. Target checks the maps first and passes the best section index found so far to
 * FirstMatch as its bound.
 */
#include "helper/rule_names.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>

namespace kestrune {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

namespace {
std::atomic<uint64_t> built{0};
}  // namespace

uint64_t RuleNameMatchersBuilt() { return built.load(); }

RuleNameMatcher::RuleNameMatcher(const Rules& rules, const NamePatternLimits& limits) {
  built.fetch_add(1);
  std::vector<NamePatterns::Entry> patterns;
  for (const RuleSection& section : rules.Sections) {
    // The section's position, taken before its target is pushed, so it matches that target's index
    // in targets_.
    const size_t index = targets_.size();
    for (const std::string& entry : section.Domains) {
      const size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view kind = std::string_view(entry).substr(0, colon);
      const std::string_view value = std::string_view(entry).substr(colon + 1);
      if (kind == "full") {
        // Entries without a colon, or of any other kind, add nothing.
        full_.emplace(lower(value), index);  // an earlier section keeps it
      } else if (kind == "domain") {
        domains_.emplace(lower(value), index);
      } else if (kind == "keyword") {
        const std::string text = lower(value);
        patterns.push_back({.section = index, .pattern = RE2::QuoteMeta(text), .keyword = true, .text = text});
      } else if (kind == "regexp") {
        patterns.push_back({.section = index, .pattern = std::string(value)});
      }
    }
    targets_.push_back(section.Target);
  }
  patterns_ = std::make_unique<NamePatterns>(patterns, limits);
}

RuleNameMatcher::~RuleNameMatcher() = default;

std::string_view RuleNameMatcher::Target(std::string_view name) const {
  const std::string n = lower(name);
  // One past the last section stands for "no match yet".
  size_t best = targets_.size();
  if (auto it = full_.find(n); it != full_.end()) best = std::min(best, it->second);
  // The name and every parent domain.
  for (size_t at = 0;;) {
    // For a.b.c it tries a.b.c, then b.c, then c, so domain:cn matches baidu.cn. A suffix starting
    // mid-label, such as oogle.cn, is never tried.
    if (auto it = domains_.find(n.substr(at)); it != domains_.end()) best = std::min(best, it->second);
    const size_t dot = n.find('.', at);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // An earlier section's keyword or pattern comes first.
  const std::optional<size_t> first = patterns_->FirstMatch(n, best);
  if (!first) return std::string_view();
  // An index past the last section gives the same empty target as no match.
  return *first < targets_.size() ? std::string_view(targets_[*first]) : std::string_view();
}

}  // namespace kestrune
