// The "regexp" entries of a rule set: whether each is a pattern the proxy
// core takes, and a check of a whole set bounded by the work it costs. The
// functions are thread-safe; verdicts are kept for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/foundation/errors.h"

namespace kestrune {

class Context;
struct Rules;

// No pattern may compile to more than this many instructions.
inline constexpr size_t kRulesRegexpMaxProgram = 10000;
// The memory RE2 compiles a pattern with: room for kRulesRegexpMaxProgram
// instructions and no more (what it builds beyond them may take seconds and
// is refused anyway).
inline constexpr int64_t kRulesRegexpMaxMemory = int64_t{1} << 19;
// Work a set's patterns may cost together, in units of about a microsecond
// of this machine's time: counted from each pattern's text before it is
// compiled (bytes, Unicode classes, case folding, counted repetitions) and
// from the program it compiled to. Compile time grows with these, not with
// the program alone: a case-folded \pL under {0} compiles to nothing.
inline constexpr uint64_t kRulesRegexpBudget = 1000000;
// The count alone decides: the same set gets the same verdict on every
// machine, loaded or not. This processor time is only a backstop for a shape
// the weights miss; it lies far beyond what the budget costs (about 1 s here,
// a few under a sanitizer), so an honest set never meets it.
inline constexpr std::chrono::seconds kRulesRegexpTimeLimit{30};

// What a name costs to match, the other half of the same rule: patterns of
// up to kRulesRegexpSharedProgram instructions are matched together, many to
// an automaton, at a cost the budget above bounds; a larger one is matched on
// its own, where a name may cost its length times the instructions. Those
// larger ones may hold kRulesRegexpAloneProgram instructions together, as
// much as one pattern may: a set past that is refused.
inline constexpr size_t kRulesRegexpSharedProgram = 640;
inline constexpr size_t kRulesRegexpAloneProgram = kRulesRegexpMaxProgram;
// The patterns RE2 matches together (what the multi-pattern engine does not
// take, core/network/rule_bytes.h, and no earlier pattern covers,
// core/network/rule_cover.h) may hold this many instructions together: a name
// runs through each of their automata in turn.
inline constexpr size_t kRulesRegexpSlowProgram = 20000;
// A pattern the engine does not take that is a run of classes
// ([a-z][^0]{1,10}) is matched apart, a bit a class, all such runs at once,
// while they hold this many places together (a class each, and one a run).
inline constexpr size_t kRulesRegexpChainPlaces = 2048;
// Any other such pattern but for one with \b, and a run past the runs' bound,
// is matched as places, all at once (core/network/rule_follows.h), while the
// word operations a byte of a name costs them together stay within this
// many; the rest are RE2's, and counted with them.
inline constexpr size_t kRulesRegexpFollowWork = 256;

// The work a pattern's text announces before it is compiled.
uint64_t RegexpTextWork(std::string_view pattern);
// The work of building a program of this many instructions.
uint64_t RegexpProgramWork(size_t instructions);

// A valid "regexp" value: 1 to 512 printable ASCII bytes, nothing the proxy
// core's engine refuses (\C, scripts newer than its Unicode tables), RE2's
// own (Perl-like) syntax, at most kRulesRegexpMaxProgram instructions.
bool validRuleRegexp(std::string_view value);
// The checks of validRuleRegexp short of compiling.
bool validRuleRegexpText(std::string_view value);
// The instructions a valid "regexp" value compiles to, with the options and
// memory the check gives it; nothing when it is refused.
std::optional<size_t> RuleRegexpProgramSize(std::string_view value);

// Compiles every regexp entry of the rule set within kRulesRegexpBudget while
// ctx lasts: CANCELLED when it ends first, INVALID_INPUT for a pattern
// refused or a set over the budget or kRulesRegexpAloneProgram, with the
// reason in the error's text. The verdict, pass or refusal, is
// remembered for this process by the digest of the patterns, so the same set
// is never compiled twice (Rules.Validate included); a check cut short by ctx
// leaves no verdict.
[[nodiscard]] Status CheckRuleRegexps(const Context& ctx, const Rules& rules);
// Takes a pass made earlier for these rules (kept with a stored copy) as if it
// had been made now.
void TrustRuleRegexps(const Rules& rules);
// How many patterns this process has compiled; for tests and benchmarks.
uint64_t RuleRegexpCompilations();

}  // namespace kestrune
