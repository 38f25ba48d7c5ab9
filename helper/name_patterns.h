// The "keyword" and "regexp" entries of a rule set, matched against names
// with bounded memory and bounded work per name: the entries, in section
// order, are compiled once into a few small automata (RE2::Set), each under
// its own memory cap, and a name runs through them until one matches or its
// processor time is spent. What cannot be told within these bounds (an entry
// too costly to match, a set that does not fit its cap, a name out of time)
// is no answer, never a guess.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kestrune {

struct NamePatternLimits {
  // Instructions one automaton holds; one entry above it is never matched.
  // An automaton this size runs a name of 253 bytes in well under half a
  // millisecond whatever its patterns, so a name overruns its time by no more.
  size_t setProgram = 640;
  int64_t setMemory = int64_t{128} << 10;  // program and match cache of one automaton
  int64_t memory = int64_t{32} << 20;      // all automata together
  std::chrono::microseconds perName{500};  // processor time before the next automaton
};

class NamePatterns {
 public:
  struct Entry {
    size_t section = 0;
    std::string pattern;  // RE2 syntax; a keyword quoted
  };
  // entries in section order.
  explicit NamePatterns(const std::vector<Entry>& entries, const NamePatternLimits& limits = {});
  ~NamePatterns();
  NamePatterns(const NamePatterns&) = delete;
  NamePatterns& operator=(const NamePatterns&) = delete;

  // The first section below before with an entry that finds a match in name,
  // before when none does; nothing when that cannot be told within the
  // limits. Thread-safe.
  std::optional<size_t> FirstMatch(std::string_view name, size_t before) const;

  // The automata built, and those that could not be (their names get no answer).
  size_t Built() const;
  size_t Unbuilt() const;

 private:
  struct Set;
  std::vector<Set> sets_;
  NamePatternLimits limits_;
};

}  // namespace kestrune
