// The "keyword" and "regexp" entries of a rule set, matched against names
// with bounded memory and bounded work per name. Keywords and the patterns
// the multi-pattern engine takes (core/network/rule_bytes.h) go into its
// databases, a thousand to each, matched in one pass over the name whatever
// their number. A "regexp" entry an earlier one covers is left out
// (core/network/rule_cover.h), and runs of classes the engine does not
// take are matched all at once, a bit a class (helper/name_chains.h), as are
// its other patterns but for \b, a bit a place (helper/name_follows.h). The
// rest, in section order, are compiled into small automata
// (RE2::Set), each with memory in proportion to its program; an entry too
// large to share one gets one of its own. Every set the pattern check accepts
// is answered, on any machine and whatever its load: the check's work budget
// bounds the automata, and a name runs through each of them at most once.
// Only an entry the check refuses leaves the names behind it without an
// answer, never with a guess. On a processor the engine cannot run on, every
// entry goes to RE2.
// Thread-safe: threads matching at once take separate copies of the automata,
// so none waits on another's match cache.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network/rule_regexps.h"

namespace kestrune {

struct NamePatternLimits {
  // Instructions packed into one automaton; an entry above it is matched on
  // its own. The pattern check charges a set by the same cut.
  size_t setProgram = kRulesRegexpSharedProgram;
  // Program and match cache of an automaton of setProgram instructions; a
  // larger one gets as much per instruction.
  int64_t setMemory = int64_t{128} << 10;
  // Copies of the automata for threads matching at once; more threads wait
  // for a copy, not for each other's match caches.
  size_t copies = 4;
  // Copies when no automaton of RE2's is among them: then a copy is only the
  // engine's scratch space, and threads need not wait for one.
  size_t lightCopies = 64;
  // Whether the multi-pattern engine takes what it can; off, RE2 takes all.
  bool engine = true;
  // Whether entries an earlier one covers are left out and runs of classes
  // and places are matched apart (core/network/rule_cover.h,
  // helper/name_chains.h, helper/name_follows.h); off, RE2 takes them as any
  // other.
  bool chains = true;
  // Places the runs may hold, and word operations a byte of a name may cost
  // the patterns matched as places; a run past the first is matched as places,
  // and any past the second goes to RE2. The pattern check counts by the same.
  size_t chainPlaces = kRulesRegexpChainPlaces;
  size_t followWork = kRulesRegexpFollowWork;
  // Entries to one engine database: the engine builds a database in time
  // that grows faster than its entries.
  size_t engineEntries = 1000;
};

class NamePatterns {
 public:
  struct Entry {
    size_t section = 0;
    std::string pattern;  // RE2 syntax; a keyword quoted
    bool keyword = false;
    std::string text;  // a keyword's own text
  };
  // entries in section order.
  explicit NamePatterns(const std::vector<Entry>& entries, const NamePatternLimits& limits = {});
  ~NamePatterns();
  NamePatterns(const NamePatterns&) = delete;
  NamePatterns& operator=(const NamePatterns&) = delete;

  // The first section below before with an entry that finds a match in name,
  // before when none does; nothing when an entry the pattern check refuses
  // comes first.
  std::optional<size_t> FirstMatch(std::string_view name, size_t before) const;

  // The automata of one copy: engine databases, packed sets and entries on
  // their own.
  size_t Automata() const;
  size_t Alone() const;
  size_t Databases() const;
  // The entries the engine took, and the memory of its databases and of one
  // copy's scratch space.
  size_t EngineEntries() const;
  size_t EngineBytes() const;
  // The classes of the runs matched apart, the word operations a byte costs
  // the patterns matched as places, and the entries left out as covered by
  // an earlier one.
  size_t ChainPlaces() const;
  size_t FollowWork() const;
  size_t Covered() const { return covered_; }
  // Entries refused, each leaving the names behind it without an answer.
  size_t Refused() const;
  // Copies built so far, and the automata a name has run through, over all
  // names: the work done, for tests and benchmarks.
  size_t Copies() const;
  uint64_t Runs() const;

 private:
  struct Group;
  struct Copy;
  std::unique_ptr<Copy> build() const;
  std::unique_ptr<Copy> take() const;
  void give(std::unique_ptr<Copy> copy) const;

  std::vector<Group> groups_;  // by first section
  NamePatternLimits limits_;
  mutable std::mutex mu_;  // guards the free copies; never held across a match
  mutable std::condition_variable freed_;
  mutable std::vector<std::unique_ptr<Copy>> free_;
  mutable size_t made_ = 0;
  bool slow_ = false;  // a copy holds RE2's automata
  size_t covered_ = 0;
  mutable std::atomic<uint64_t> runs_{0};
};

}  // namespace kestrune
