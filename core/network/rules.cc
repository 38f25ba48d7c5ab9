#include "core/network/rules.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/foundation/ascii.h"
#include "core/foundation/netaddr.h"
#include "core/foundation/runtime.h"
#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// Hand-written rather than a pattern per label: a downloaded rule set may carry
// 200,000 names and is checked on every connection request.
// ^[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return isAlpha(c) || isDigit(c) || c == '-';
  });
}

bool validDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    if (!validLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// ^[a-z0-9.-]{1,253}$
bool validKeyword(std::string_view value) {
  if (value.empty() || value.size() > 253) return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '-';
  });
}

// ^(0|[1-9][0-9]{0,2})$ and at most the family's width.
bool validPrefixLength(std::string_view text, int maximum) {
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return value <= maximum;
}

}  // namespace

bool validRuleDomain(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view kind = entry.substr(0, colon);
  const std::string_view value = entry.substr(colon + 1);
  if (kind == "domain" || kind == "full") return validDomainName(value);
  if (kind == "keyword") return validKeyword(value);
  if (kind == "regexp") return validRuleRegexp(value);
  return false;
}

bool validRuleAddress(std::string_view entry) {
  if (entry.size() > 64) return false;
  const size_t slash = entry.find('/');
  const std::string_view address = entry.substr(0, slash);
  int width = 0;
  if (ParseIPv4(address)) {
    width = 32;
  } else if (std::optional<ParsedIPv6> v6 = ParseIPv6(address); v6 && !v6->Zone) {
    width = 128;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = entry.substr(slash + 1);
  if (prefix.find('/') != std::string_view::npos) return false;
  return validPrefixLength(prefix, width);
}

Status Rules::Validate() const {
  if (SchemaVersion != kRulesSchemaVersion) return Fail(kInvalidInput);
  if (Sections.size() > kRulesMaxSections) return Fail(kInvalidInput);
  size_t domains = 0;
  size_t addresses = 0;
  for (const RuleSection& section : Sections) {
    if (!oneOf(section.Target, {"direct", "proxy", "ai", "block"})) return Fail(kInvalidInput);
    domains += section.Domains.size();
    addresses += section.IPs.size();
    if (domains > kRulesMaxDomains || addresses > kRulesMaxAddresses) return Fail(kInvalidInput);
    for (const std::string& d : section.Domains) {
      // Patterns are compiled below, all at once and only once.
      const bool valid = d.starts_with("regexp:") ? validRuleRegexpText(std::string_view(d).substr(7)) : validRuleDomain(d);
      if (!valid) return Fail(kInvalidInput);
    }
    for (const std::string& ip : section.IPs) {
      if (!validRuleAddress(ip)) return Fail(kInvalidInput);
    }
  }
  return CheckRuleRegexps(Background(), *this);
}

}  // namespace kestrune
