// The reading of an RE2 pattern into a tree over the engine's alphabet
// (core/network/rule_bytes.h): what each rewriting of it starts from.
#pragma once

#include <bitset>
#include <optional>
#include <string_view>
#include <vector>

#include "core/network/rule_bytes.h"

namespace kestrune::bytes {

using Set = std::bitset<256>;

// Bytes of the alphabet a class can hold: ASCII and the kinds of character.
inline constexpr unsigned kAlphabetEnd = kByteLoose + 1;

struct Node {
  enum Kind { kSet, kEmpty, kBegin, kEnd, kWord, kConcat, kAlt, kRepeat } kind = kEmpty;
  Set set;
  std::vector<Node> kids;
  int min = 0, max = -1;  // kRepeat; max -1 is unbounded
};

inline Node node(Node::Kind kind, Set set = {}) {
  Node n;
  n.kind = kind;
  n.set = set;
  return n;
}

// The tree of an RE2 pattern; nothing when it says something beyond ASCII
// or syntax this reading is not sure of (see ByteRegexpOf).
std::optional<Node> ParseByteRegexp(std::string_view re2Pattern);

}  // namespace kestrune::bytes
