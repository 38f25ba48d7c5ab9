#include "helper/rule_names.h"

#include <re2/re2.h>

#include <algorithm>

namespace kestrune {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

RuleNameMatcher::RuleNameMatcher(const Rules& rules) {
  for (const RuleSection& section : rules.Sections) {
    const size_t index = sections_.size();
    Section s{.target = section.Target, .keywords = {}, .patterns = {}};
    for (const std::string& entry : section.Domains) {
      const size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view kind = std::string_view(entry).substr(0, colon);
      const std::string_view value = std::string_view(entry).substr(colon + 1);
      if (kind == "full") {
        full_.emplace(lower(value), index);  // an earlier section keeps it
      } else if (kind == "domain") {
        domains_.emplace(lower(value), index);
      } else if (kind == "keyword") {
        s.keywords.push_back(lower(value));
      } else if (kind == "regexp") {
        RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_unique<RE2>(re2::StringPiece(value.data(), value.size()), options);
        if (re->ok()) s.patterns.push_back(std::move(re));
      }
    }
    sections_.push_back(std::move(s));
  }
}

RuleNameMatcher::~RuleNameMatcher() = default;

std::string_view RuleNameMatcher::Target(std::string_view name) const {
  const std::string n = lower(name);
  size_t best = sections_.size();
  if (auto it = full_.find(n); it != full_.end()) best = std::min(best, it->second);
  // The name and every parent domain.
  for (size_t at = 0;;) {
    if (auto it = domains_.find(n.substr(at)); it != domains_.end()) best = std::min(best, it->second);
    const size_t dot = n.find('.', at);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  for (size_t i = 0; i < std::min(best, sections_.size()); ++i) {
    const Section& s = sections_[i];
    const bool keyword = std::ranges::any_of(s.keywords, [&](const std::string& k) { return n.find(k) != std::string::npos; });
    const bool pattern = std::ranges::any_of(s.patterns, [&](const auto& re) { return RE2::PartialMatch(n, *re); });
    if (keyword || pattern) {
      best = i;
      break;
    }
  }
  return best < sections_.size() ? std::string_view(sections_[best].target) : std::string_view();
}

}  // namespace kestrune
