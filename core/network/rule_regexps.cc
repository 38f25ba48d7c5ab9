#include "core/network/rule_regexps.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/runtime.h"
#include "core/foundation/thread_time.h"
#include "core/network/rule_bytes.h"
#include "core/network/rule_cover.h"
#include "core/network/rule_follows.h"
#include "core/network/rules.h"
#include "core/service/envelope.h"

namespace kestrune {
namespace {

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

// Weights of RegexpTextWork, measured with RE2 on this machine and rounded
// up: a pattern's fixed cost; a byte; a Unicode class (\p, \P), whose table
// RE2 copies, and the same under case folding, where it adds every range's
// other case; one unit of a counted repetition's bound, which RE2 expands
// even when the result is dropped (tenths).
constexpr uint64_t kPatternWork = 10;
constexpr uint64_t kByteWork = 1;
constexpr uint64_t kClassWork = 150;
constexpr uint64_t kFoldedClassWork = 700;
constexpr uint64_t kRepeatTenths = 2;

// The number of a counted repetition that starts at p[i] ("{n}", "{n,}",
// "{n,m}"), its largest bound; nothing when RE2 reads the brace as a literal.
std::optional<uint64_t> repeatBound(std::string_view p, size_t i) {
  uint64_t bound = 0, value = 0;
  bool digits = false, comma = false;
  for (size_t j = i + 1; j < p.size(); ++j) {
    const char c = p[j];
    if (c >= '0' && c <= '9') {
      value = std::min<uint64_t>(value * 10 + uint64_t(c - '0'), 100000);
      digits = true;
    } else if (c == ',' && !comma && digits) {
      bound = value;
      value = 0;
      comma = true;
      digits = false;
    } else if (c == '}') {
      if (!digits && !comma) return std::nullopt;
      return std::max(bound, value);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Does a flag group turn case folding on anywhere? Read as if it held for the
// whole pattern: an overestimate where it is turned off again.
// An escape takes the byte after it, so "\\(?i)" holds a flag group and
// "\(?i)" none; text quoted by \Q...\E holds none either.
bool folds(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        const size_t end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) return false;
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (p[i] != '(' || i + 1 == p.size() || p[i + 1] != '?') continue;
    for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
      if (p[j] == 'i') return true;
    }
  }
  return false;
}

std::atomic<uint64_t> compilations{0};

// The size of the compiled program, or nothing when the pattern is refused.
std::optional<size_t> compiledSize(std::string_view value) {
  ++compilations;
  // Default options are RE2's Perl-like syntax (Perl classes, \b, one-line
  // anchors, (?i) flags). A refused pattern is an answer, not a log line.
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRulesRegexpMaxMemory);
  const RE2 re(re2::StringPiece(value.data(), value.size()), options);
  if (!re.ok() || re.ProgramSize() < 0 || static_cast<size_t>(re.ProgramSize()) > kRulesRegexpMaxProgram) {
    return std::nullopt;
  }
  return static_cast<size_t>(re.ProgramSize());
}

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

// Sets of patterns judged, newest last, a refusal with its reason; a few of
// each are enough (the baseline, the resource in force, the one being
// applied, one refused that a policy check brings again).
class Verdicts {
 public:
  std::optional<Status> Known(const std::string& digest) {
    std::lock_guard g(mu_);
    if (std::ranges::find(passed_, digest) != passed_.end()) return Ok();
    for (const auto& [d, why] : refused_) {
      if (d == digest) return Fail(why);
    }
    return std::nullopt;
  }
  void Passed(std::string digest) {
    std::lock_guard g(mu_);
    if (std::ranges::find(passed_, digest) != passed_.end()) return;
    if (passed_.size() == 8) passed_.pop_front();
    passed_.push_back(std::move(digest));
  }
  void Refused(std::string digest, Error why) {
    std::lock_guard g(mu_);
    if (std::ranges::any_of(refused_, [&](const auto& r) { return r.first == digest; })) return;
    if (refused_.size() == 8) refused_.pop_front();
    refused_.emplace_back(std::move(digest), std::move(why));
  }

 private:
  std::mutex mu_;
  std::deque<std::string> passed_;
  std::deque<std::pair<std::string, Error>> refused_;
};

Verdicts& verdicts() {
  static Verdicts v;
  return v;
}

std::unexpected<Error> refuse(size_t index, std::string_view pattern, std::string_view why) {
  std::string context = "regexp " + std::to_string(index + 1) + " \"";
  context.append(pattern.substr(0, 64)).append(pattern.size() > 64 ? "...\": " : "\": ").append(why);
  return Fail(Error::Wrap(std::move(context), NewAppError(kInvalidInput)));
}

// INVALID_INPUT, with the reason, for a pattern refused or a set over the
// budget; CANCELLED when ctx ends first.
Status judge(const Context& ctx, const std::vector<std::string_view>& patterns) {
  const std::chrono::nanoseconds started = ThreadCpuTime();
  uint64_t work = 0;
  size_t alone = 0;
  std::vector<size_t> sizes(patterns.size());
  std::vector<std::optional<ByteRegexp>> rewritten(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string_view p = patterns[i];
    if (ctx.Done()) return Fail(kCancelled);
    if (!validRuleRegexpText(p)) return refuse(i, p, "not a pattern the proxy core takes");
    work += RegexpTextWork(p);
    if (work > kRulesRegexpBudget) return refuse(i, p, "the set's patterns cost more than the budget to compile");
    const std::optional<size_t> size = compiledSize(p);
    if (!size) return refuse(i, p, "does not compile within " + std::to_string(kRulesRegexpMaxProgram) + " instructions");
    work += RegexpProgramWork(*size);
    if (work > kRulesRegexpBudget) return refuse(i, p, "the set's patterns cost more than the budget to compile");
    // What the multi-pattern engine takes costs a pass shared by all; RE2
    // matches the rest.
    sizes[i] = *size;
    rewritten[i] = ByteRegexpOf(p);
    if (ThreadCpuTime() - started > kRulesRegexpTimeLimit) return refuse(i, p, "the check ran out of processor time");
  }
  // What each matcher takes, bounded by its own measure: the patterns an
  // earlier one covers are left out, the engine's cost a pass shared by all.
  std::vector<const ByteRegexp*> read;
  for (const std::optional<ByteRegexp>& r : rewritten) read.push_back(r ? &*r : nullptr);
  const std::vector<bool> covered = CoveredRegexps(patterns, read);
  size_t shared = 0, places = 0;
  FollowsLayout follows;
  // RE2's patterns of one kind hold more than bound together.
  const auto pastBound = [&](size_t i, const std::string& which, size_t bound, const char* unit) {
    return refuse(i, patterns[i],
                  "the set's patterns " + which + " hold more than " + std::to_string(bound) + unit +
                      " together, too costly to match");
  };
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (covered[i] || ByteEngineTakes(rewritten[i], sizes[i])) continue;
    // Runs while their places fit, then places while their work does; past
    // both, RE2's.
    if (rewritten[i] && rewritten[i]->chain && places + rewritten[i]->chain->Places() <= kRulesRegexpChainPlaces) {
      places += rewritten[i]->chain->Places();
      continue;
    }
    if (rewritten[i] && !rewritten[i]->follows && rewritten[i]->literal >= kByteEngineLiteral) {
      rewritten[i]->follows = ByteFollowsOf(patterns[i]);
    }
    if (rewritten[i] && rewritten[i]->follows && follows.WorkWith(*rewritten[i]->follows) <= kRulesRegexpFollowWork) {
      follows.Add(*rewritten[i]->follows);
      continue;
    }
    // Each on its own.
    if (sizes[i] > kRulesRegexpSharedProgram) {
      alone += sizes[i];
      if (alone > kRulesRegexpAloneProgram) {
        return pastBound(i, "over " + std::to_string(kRulesRegexpSharedProgram) + " instructions",
                         kRulesRegexpAloneProgram, "");
      }
      continue;
    }
    shared += sizes[i];
    if (shared > kRulesRegexpSlowProgram) {
      return pastBound(i, "with no literal of " + std::to_string(kByteEngineLiteral) + " bytes (or past ASCII)",
                       kRulesRegexpSlowProgram, " instructions");
    }
  }
  return Ok();
}

}  // namespace

uint64_t RegexpTextWork(std::string_view p) {
  uint64_t classes = 0, repeats = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '{') {
      repeats += repeatBound(p, i).value_or(0);
      continue;
    }
    if (p[i] != '\\' || i + 1 == p.size()) continue;
    const char c = p[++i];
    if (c == 'p' || c == 'P') {
      ++classes;
    } else if (c == 'x' && i + 1 < p.size() && p[i + 1] == '{') {
      // \x{10000} is a code point, not a repetition.
      const size_t close = p.find('}', i);
      i = close == std::string_view::npos ? p.size() : close;
    } else if (c == 'Q') {
      const size_t end = p.find("\\E", i + 1);
      i = end == std::string_view::npos ? p.size() : end + 1;
    }
  }
  return kPatternWork + kByteWork * p.size() + classes * (folds(p) ? kFoldedClassWork : kClassWork) +
         repeats * kRepeatTenths / 10;
}

uint64_t RegexpProgramWork(size_t n) {
  // Linear in most shapes; chains of optional repetitions ([a-z]{1,1000}
  // repeated) grow with the square.
  return uint64_t(n) / 2 + uint64_t(n) * n / 1000;
}

bool validRuleRegexpText(std::string_view value) {
  if (value.empty() || value.size() > 512) return false;
  if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; })) {
    return false;
  }
  return coreAccepts(value);
}

bool validRuleRegexp(std::string_view value) { return RuleRegexpProgramSize(value).has_value(); }

std::optional<size_t> RuleRegexpProgramSize(std::string_view value) {
  if (!validRuleRegexpText(value)) return std::nullopt;
  return compiledSize(value);
}

Status CheckRuleRegexps(const Context& ctx, const Rules& rules) {
  const std::vector<std::string_view> patterns = regexpsOf(rules);
  if (patterns.empty()) return Ok();
  std::string digest = digestOf(patterns);
  if (digest.empty()) return Fail(kInvalidInput);
  if (std::optional<Status> known = verdicts().Known(digest)) return *known;
  Status st = judge(ctx, patterns);
  if (st) {
    verdicts().Passed(std::move(digest));
  } else if (CodeOf(st.error()) == kInvalidInput) {
    verdicts().Refused(std::move(digest), st.error());
  }
  return st;
}

void TrustRuleRegexps(const Rules& rules) {
  const std::vector<std::string_view> patterns = regexpsOf(rules);
  if (patterns.empty()) return;
  if (std::string digest = digestOf(patterns); !digest.empty()) verdicts().Passed(std::move(digest));
}

uint64_t RuleRegexpCompilations() { return compilations.load(); }

}  // namespace kestrune
