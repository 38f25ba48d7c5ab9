#include "core/network/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>

#include "core/foundation/ascii.h"
#include "core/foundation/netaddr.h"
#include "core/foundation/runtime.h"
#include "core/foundation/validation.h"
#include "core/service/envelope.h"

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

// Scripts that RE2's tables know and the proxy core's (Unicode 13) do not:
// the core refuses a pattern naming them.
constexpr std::string_view kNewerScripts[] = {"Cypro_Minoan", "Kawi", "Nag_Mundari", "Old_Uyghur",
                                              "Tangsa",       "Toto", "Vithkuqi"};

// What the proxy core's engine refuses though RE2 takes it; everything else
// the two read alike, and RE2 judges it.
bool coreAccepts(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    const char c = p[++i];
    if (c == 'C') return false;  // any byte: RE2 only
    if (c == 'Q') {
      // Quoted text up to \E holds no escapes.
      const size_t end = p.find("\\E", i + 1);
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else if ((c == 'p' || c == 'P') && i + 1 < p.size() && p[i + 1] == '{') {
      const size_t close = p.find('}', i + 2);
      if (close == std::string_view::npos) return true;  // RE2 refuses it
      std::string_view name = p.substr(i + 2, close - i - 2);
      if (name.starts_with('^')) name.remove_prefix(1);
      if (std::ranges::find(kNewerScripts, name) != std::end(kNewerScripts)) return false;
      i = close;
    }
  }
  return true;
}

// The checks short of compiling.
bool validRegexpText(std::string_view value) {
  if (value.empty() || value.size() > 512) return false;
  if (!std::all_of(value.begin(), value.end(),
                   [](unsigned char c) { return c >= 0x20 && c <= 0x7e; })) {
    return false;
  }
  return coreAccepts(value);
}

std::atomic<uint64_t> compilations{0};

// RE2 gives up once a program would pass this; it leaves room for
// kRulesRegexpMaxProgram instructions.
constexpr int64_t kRegexpMaxMem = int64_t{1} << 20;

// The size of the compiled program, or nothing when the pattern is refused.
std::optional<size_t> compiledSize(std::string_view value) {
  ++compilations;
  // Default options are RE2's Perl-like syntax (Perl classes, \b, one-line
  // anchors, (?i) flags). A refused pattern is an answer, not a log line.
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexpMaxMem);
  const RE2 re(re2::StringPiece(value.data(), value.size()), options);
  if (!re.ok() || re.ProgramSize() < 0 || static_cast<size_t>(re.ProgramSize()) > kRulesRegexpMaxProgram) {
    return std::nullopt;
  }
  return static_cast<size_t>(re.ProgramSize());
}

bool validRegexp(std::string_view value) { return validRegexpText(value) && compiledSize(value).has_value(); }

// The regexp values of a rule set, in order.
std::vector<std::string_view> regexpsOf(const Rules& rules) {
  std::vector<std::string_view> out;
  for (const RuleSection& section : rules.Sections) {
    for (const std::string& d : section.Domains) {
      if (d.starts_with("regexp:")) out.push_back(std::string_view(d).substr(7));
    }
  }
  return out;
}

std::string digestOf(const std::vector<std::string_view>& patterns) {
  // Patterns are printable ASCII: a line feed cannot occur inside one.
  size_t size = 0;
  for (std::string_view p : patterns) size += p.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (std::string_view p : patterns) joined.append(p).push_back('\n');
  return sha256Hex(joined).value_or(std::string());
}

// Sets of patterns that passed, newest last; a few are enough (the baseline,
// the resource in force, the one being applied).
class Verdicts {
 public:
  bool Known(const std::string& digest) {
    std::lock_guard g(mu_);
    return std::ranges::find(passed_, digest) != passed_.end();
  }
  void Remember(std::string digest) {
    std::lock_guard g(mu_);
    if (std::ranges::find(passed_, digest) != passed_.end()) return;
    if (passed_.size() == 8) passed_.pop_front();
    passed_.push_back(std::move(digest));
  }

 private:
  std::mutex mu_;
  std::deque<std::string> passed_;
};

Verdicts& verdicts() {
  static Verdicts v;
  return v;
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
  if (kind == "regexp") return validRegexp(value);
  return false;
}

Status CheckRuleRegexps(const Context& ctx, const Rules& rules) {
  const std::vector<std::string_view> patterns = regexpsOf(rules);
  if (patterns.empty()) return Ok();
  std::string digest = digestOf(patterns);
  if (digest.empty()) return Fail(kInvalidInput);
  if (verdicts().Known(digest)) return Ok();
  size_t total = 0;
  for (std::string_view p : patterns) {
    if (ctx.Done()) return Fail(kCancelled);
    if (!validRegexpText(p)) return Fail(kInvalidInput);
    const std::optional<size_t> size = compiledSize(p);
    if (!size) return Fail(kInvalidInput);
    total += *size;
    if (total > kRulesRegexpBudget) return Fail(kInvalidInput);
  }
  verdicts().Remember(std::move(digest));
  return Ok();
}

void TrustRuleRegexps(const Rules& rules) {
  const std::vector<std::string_view> patterns = regexpsOf(rules);
  if (patterns.empty()) return;
  if (std::string digest = digestOf(patterns); !digest.empty()) verdicts().Remember(std::move(digest));
}

uint64_t RuleRegexpCompilations() { return compilations.load(); }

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
      const bool valid = d.starts_with("regexp:") ? validRegexpText(std::string_view(d).substr(7)) : validRuleDomain(d);
      if (!valid) return Fail(kInvalidInput);
    }
    for (const std::string& ip : section.IPs) {
      if (!validRuleAddress(ip)) return Fail(kInvalidInput);
    }
  }
  return CheckRuleRegexps(Background(), *this);
}

}  // namespace kestrune
