// Patterns as places (ByteFollows, core/network/rule_bytes.h): built from a
// pattern's tree, and laid end to end for the bit-parallel matcher
// (helper/name_follows.h). The layout says what a byte of a name costs that
// matcher, so the pattern check counts a set by the very same layout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/network/rule_bytes.h"
#include "core/network/rule_bytes_parse.h"

namespace kestrune {

// The places of a tree; nothing for \b or past kByteFollowsMax places.
std::optional<ByteFollows> FollowsOf(const bytes::Node& tree);

// Patterns' places one after another, a bit each, and their follows grouped
// by how far they lead: for each distance, the words holding places that
// lead that far, with those places.
class FollowsLayout {
 public:
  struct Jump {
    int distance = 0;
    std::vector<std::pair<uint32_t, uint64_t>> from;
  };
  void Add(const ByteFollows& f);
  size_t Places() const { return places_; }
  size_t Words() const { return wordsFor(places_); }
  // Word operations a byte of a name costs: a pass over the words for each
  // distance and one more, each with a few of its own.
  size_t Work() const { return workOf(Words(), jumps_.size()); }
  // The work once f is added too.
  size_t WorkWith(const ByteFollows& f) const;
  const std::vector<size_t>& Starts() const { return starts_; }  // each pattern's first place
  std::vector<Jump> Jumps() const;                               // by distance

 private:
  static size_t wordsFor(size_t places) { return std::max<size_t>(1, (places + 63) / 64); }
  static size_t workOf(size_t words, size_t jumps) { return (jumps + 1) * (words + 2); }

  size_t places_ = 0;
  std::vector<size_t> starts_;
  std::map<int, std::map<uint32_t, uint64_t>> jumps_;
};

}  // namespace kestrune
