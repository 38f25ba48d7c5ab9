// Runs of classes (ByteChain, core/network/rule_bytes.h) matched together one
// bit a place, shifted along the name byte by byte: a name costs its length
// times the places over 64, whatever the classes say. Such runs ([^0]{10},
// [a-z]{1,9}\d+ and the like) are what automata built from states blow up
// on, and they hold no literal for the multi-pattern engine to find. Each run
// takes a place for its start, then one for each class; an optional class is
// passed over by carrying a bit through the run of optional places with one
// subtraction, and a repeated one keeps its bit while its class holds.
// Read-only once built: any number of threads match at once.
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
  void carry(uint64_t* d) const;

  size_t words_ = 0;
  size_t places_ = 0;
  bool optional_ = false;
  std::vector<uint64_t> table_;     // by byte, then word: the places whose class holds it
  std::vector<uint64_t> repeated_;  // places that keep their bit while their class holds
  std::vector<uint64_t> skip_;      // optional places
  std::vector<uint64_t> before_;    // the place before each run of optional places
  std::vector<uint64_t> last_;      // the last place of each run of optional places
  std::vector<uint64_t> anywhere_;  // starts of runs that may start at any byte, carried on
  std::vector<uint64_t> atStart_;   // the same for runs held to the name's start
  std::vector<uint64_t> lasts_;     // last places of runs that may end anywhere
  std::vector<uint64_t> atEnd_;     // last places of runs held to the name's end
  std::vector<size_t> starts_;      // each run's start place
  std::vector<int> ids_;            // by start
  std::vector<int> alwaysIds_;      // match every name (empty matches, not held at both ends)
  std::vector<int> emptyIds_;       // match the empty name
};

}  // namespace kestrune
