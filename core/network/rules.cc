/*
 * Validates routing rule sets entry by entry and measures what their entries take in the proxy
 * core's configuration. validRuleDomain dispatches on the text before the first colon to
 * hand-written name and keyword checks or to the pattern check, and validRuleAddress parses an
 * address of either family and then its optional prefix. Rules::Validate walks the sections in
 * order, checking running counts and then entries, then the set's core byte size, and only then
 * compiles every pattern together through CheckRuleRegexps. CoreAddressEntries and CoreDomainEntry
 * rewrite entries into what the core reads, and RulesCoreBytes sums their JSON-encoded sizes for
 * CheckRulesCoreBytes.
 */
#include "core/network/rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/foundation/ascii.h"
#include "core/foundation/jstext.h"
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
  // Four full 63-byte labels and their three dots make 255 bytes, already over this bound.
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    // When no dot remains, dot - start is huge and substr clamps it to the rest of the name, so
    // the last label is checked too; an empty label, as in "a..net", ".a.net" or "a.net.", fails
    // validLabel.
    if (!validLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// ^[a-z0-9.-]{1,253}$
bool validKeyword(std::string_view value) {
  // Only lowercase letters, unlike domain labels, so "keyword:Foo" is refused.
  if (value.empty() || value.size() > 253) return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '-';
  });
}

// ^(0|[1-9][0-9]{0,2})$ and at most the family's width.
bool validPrefixLength(std::string_view text, int maximum) {
  if (text.empty() || text.size() > 3) return false;
  // "0" alone passes, but "08", "00" and anything of four or more digits are refused before
  // parsing.
  if (text.size() > 1 && text.front() == '0') return false;
  int value = 0;
  // from_chars takes no sign or leading space, so "+8" and " 8" fail here.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return value <= maximum;
}

}  // namespace

bool validRuleDomain(std::string_view entry) {
  // The kind is what precedes the first colon, so later colons stay in the value, as in
  // "regexp:^a:b$"; an empty or uppercase kind matches none of the names below.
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
  // Bounds the entry before any parsing.
  if (entry.size() > 64) return false;
  const size_t slash = entry.find('/');
  // With no slash, substr(0, npos) is the whole entry.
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
    // The totals run over all sections and are checked after adding this section's counts, before
    // any of its entries is parsed.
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
  // Before the patterns: the launcher would refuse the core such a set.
  if (Status st = CheckRulesCoreBytes(*this); !st) return st;
  // Uses Background, so no deadline of the caller bounds this compile.
  return CheckRuleRegexps(Background(), *this);
}

std::vector<std::string> CoreAddressEntries(std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  in6_addr a6{};
  // Every other entry, IPv4 ones included (AF_INET6 parsing refuses them), is returned unchanged.
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return {std::string(entry)};
  int prefix = 128;
  if (slash != std::string_view::npos) {
    prefix = 0;
    // The digits are read without checks, relying on the entry having passed validRuleAddress.
    for (char c : entry.substr(slash + 1)) prefix = prefix * 10 + (c - '0');
  }
  char v4[INET_ADDRSTRLEN];
  // The last four bytes of a mapped address hold the IPv4 address.
  inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4);
  if (prefix >= 96) return {std::string(v4) + "/" + std::to_string(prefix - 96)};
  // Wider than the mapped block: all of IPv4, and the IPv6 network itself
  // (which, cut short of the mapped prefix, v2ray reads as IPv6).
  for (int bit = prefix; bit < 128; ++bit) a6.s6_addr[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  char v6[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, v6, sizeof v6);
  return {std::string(v6) + "/" + std::to_string(prefix), "0.0.0.0/0"};
}

std::string_view CoreDomainEntry(std::string_view entry) {
  // Other kinds are kept whole.
  return entry.starts_with("keyword:") ? entry.substr(8) : entry;
}

size_t RulesCoreBytes(const Rules& rules) {
  size_t bytes = 0;
  for (const RuleSection& section : rules.Sections) {
    // The extra byte per entry stands for its separator.
    for (const std::string& d : section.Domains) bytes += JSString(CoreDomainEntry(d)).size() + 1;
    for (const std::string& ip : section.IPs) {
      for (const std::string& e : CoreAddressEntries(ip)) bytes += JSString(e).size() + 1;
    }
  }
  return bytes;
}

Status CheckRulesCoreBytes(const Rules& rules) {
  const size_t bytes = RulesCoreBytes(rules);
  // A size exactly at the limit passes.
  if (bytes <= kRulesCoreMaxBytes) return Ok();
  return Fail(Error::Wrap("rules take " + std::to_string(bytes) + " bytes of the proxy core's configuration, over " +
                              std::to_string(kRulesCoreMaxBytes),
                          NewAppError(kInvalidInput)));
}

}  // namespace kestrune
