// Routing rules: the rule set the helper applies to every connection (which
// traffic goes direct, through the node, through the AI route or nowhere), and
// the checks that every copy, built in or downloaded, must pass before it is
// used. Plain values: copy them freely; the checks are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/network/rule_regexps.h"

namespace kestrune {

class Context;

inline constexpr int64_t kRulesSchemaVersion = 2;
inline constexpr size_t kRulesMaxSections = 64;
// Counted over all sections together.
inline constexpr size_t kRulesMaxDomains = 200000;
inline constexpr size_t kRulesMaxAddresses = 100000;
// What the entries may take of the proxy core's configuration, as it is
// written (RulesCoreBytes). v2ray 4.34 builds its domain tree in about 150
// times these bytes and a few seconds: 8 MiB holds the full count of
// ordinary entries, where the body's 32 MiB of long names would cost it 5 GiB.
inline constexpr size_t kRulesCoreMaxBytes = size_t{8} << 20;
// Names the rules Validate applies: a verdict kept with a stored copy counts
// only for the check that made it. Raised whenever that check changes.
inline constexpr int64_t kRulesCheckVersion = 4;

struct RuleSection {
  std::string Target;                // "direct", "proxy", "ai" or "block"
  std::vector<std::string> Domains;  // "kind:value" entries
  std::vector<std::string> IPs;      // addresses or prefixes

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("target", &RuleSection::Target),
        jsonField("domains", &RuleSection::Domains, kOmitEmpty),
        jsonField("ips", &RuleSection::IPs, kOmitEmpty),
    };
  }
  bool operator==(const RuleSection&) const = default;
};

struct Rules {
  int64_t SchemaVersion = 0;
  std::vector<RuleSection> Sections;  // applied in order; may be empty, never null

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &Rules::SchemaVersion),
        jsonField("sections", &Rules::Sections),
    };
  }
  // "INVALID_INPUT" at the first rule broken; the running counts of a section
  // are checked before its entries. The patterns are compiled as
  // CheckRuleRegexps does, once per set and without a time limit of the
  // caller's: where one applies, call CheckRuleRegexps first. A set over
  // kRulesCoreMaxBytes is refused with its size in the error's text.
  Status Validate() const;
  bool operator==(const Rules&) const = default;
};

// "domain:", "full:", "keyword:" or "regexp:" and a value of that kind (a
// regexp as validRuleRegexp takes it).
bool validRuleDomain(std::string_view entry);

// An IPv4 or zone-less IPv6 address, optionally with a prefix length within its
// family ("::ffff:1.2.3.4/128" is IPv6). Host bits may be set.
bool validRuleAddress(std::string_view entry);

// A rule set's address entry in the form v2ray 4.34 reads with the same
// meaning (it reads an IPv4-mapped IPv6 address as IPv4).
std::vector<std::string> CoreAddressEntries(std::string_view entry);

// A domain entry as v2ray 4.34 reads it (a plain text is a keyword).
std::string_view CoreDomainEntry(std::string_view entry);

// The bytes the entries take in the proxy core's configuration: each as a
// JSON string and its separator, as CoreDomainEntry and CoreAddressEntries
// write it.
size_t RulesCoreBytes(const Rules& rules);
// INVALID_INPUT, with the size in the error's text, over kRulesCoreMaxBytes.
Status CheckRulesCoreBytes(const Rules& rules);

}  // namespace kestrune
