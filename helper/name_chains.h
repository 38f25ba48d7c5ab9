// Runs of classes (ByteChain, core/network/rule_bytes.h) matched together one
// bit a place, shifted along the name byte by byte: a name costs its length
// times the places over 64, whatever the classes say. Such runs ([^0]{10}
// and the like) are what automata built from states blow up on, and they
// hold no literal for the multi-pattern engine to find. Read-only once built:
// any number of threads match at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/network/rule_bytes.h"

namespace kestrune {

class NameChains {
 public:
  explicit NameChains(const std::vector<ByteChain>& chains);

  // Appends the places of the chains that find a match in text, a name in
  // the engine's alphabet (ByteNameText).
  void Matches(std::string_view text, std::vector<int>& hits) const;

  size_t Places() const { return places_; }
  size_t Bytes() const;

 private:
  size_t words_ = 0;
  size_t places_ = 0;
  std::vector<uint64_t> table_;   // by byte, then word: the places whose class holds it
  std::vector<uint64_t> firsts_;  // every chain's first place
  std::vector<uint64_t> anywhere_;  // first places of chains that may start at any byte
  std::vector<uint64_t> atStart_;   // first places of chains held to the name's start
  std::vector<uint64_t> lasts_;     // last places of chains that may end anywhere
  std::vector<uint64_t> atEnd_;     // last places of chains held to the name's end
  std::vector<size_t> starts_;      // each chain's first place, by id
  std::vector<int> ids_;            // by start, the chain that has places
  std::vector<int> alwaysIds_;      // no places: matches every name
  std::vector<int> emptyIds_;       // no places, held at both ends: only the empty name
};

}  // namespace kestrune
