// Patterns as places (ByteFollows, core/network/rule_bytes.h) matched
// together one bit a place, byte by byte along the name: what a choice or a
// repeated group of classes with no literal costs, which automata built from
// states blow up on. The places a byte leads on from are found a distance at
// a time (core/network/rule_follows.h): most lead to the next place, and a
// set's patterns share the rest's distances. A name costs its length times
// the layout's work, whatever the classes say.
// Read-only once built: any number of threads match at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/network/rule_bytes.h"
#include "core/network/rule_follows.h"

namespace kestrune {

class NameFollows {
 public:
  explicit NameFollows(const std::vector<const ByteFollows*>& patterns);

  // Appends the places of the patterns that find a match in text, a name in
  // the engine's alphabet (ByteNameText).
  void Matches(std::string_view text, std::vector<int>& hits) const;

  size_t Places() const { return places_; }
  size_t Work() const { return work_; }
  size_t Bytes() const;

 private:
  size_t places_ = 0;
  size_t words_ = 0;
  size_t work_ = 0;
  std::vector<size_t> starts_;
  // By distance: the words the places leading that far lie in, those
  // places, and where their bits land (skip words on, then shift bits).
  // By target word: the places of word w - skip that land in it shifted up,
  // and of word w - skip - 1 that spill into it.
  struct Jump {
    ptrdiff_t skip = 0;
    unsigned shift = 0;
    std::vector<uint64_t> own, spilled;
  };
  std::vector<Jump> jumps_;
  std::vector<uint64_t> table_;  // by byte, then word: the places whose class holds it
  std::vector<uint64_t> first_, firstAtStart_, last_, lastAtEnd_;
  std::vector<int> alwaysIds_;  // match every name
  std::vector<int> emptyIds_;   // match the empty name
};

}  // namespace kestrune
