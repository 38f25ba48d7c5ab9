// "keyword" and "regexp" entries rewritten for a byte-wise multi-pattern
// engine, with RE2's meaning kept on every name, whatever bytes it holds.
//
// A name is first read into a small alphabet (ByteNameText): ASCII bytes stay
// as they are; every other character RE2 can read becomes one byte that
// stands for its kind (kByteOther, kByteKelvin, kByteLongS, kByteLoose); a
// byte RE2 cannot read as part of any character becomes kByteStray, which no
// rewritten pattern matches. A pattern takes this road only when all it says
// is about ASCII (ByteRegexpOf), so these kinds are all it can tell apart:
// RE2 folds 'k' with U+212A and 's' with U+017F, and matches overlong and
// out-of-range sequences only where a class holds every non-ASCII character.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr unsigned char kByteOther = 0x80;   // any other non-ASCII character
inline constexpr unsigned char kByteKelvin = 0x81;  // U+212A, a 'k' under case folding
inline constexpr unsigned char kByteLongS = 0x82;   // U+017F, an 's' under case folding
inline constexpr unsigned char kByteLoose = 0x83;   // overlong or past U+10FFFF: only "any character" takes it
inline constexpr unsigned char kByteStray = 0xff;   // not part of a character

// A pattern that is a run of classes, one byte of the alphabet each, some
// of them optional or repeated (`[a-z][^0]{1,10}\d+`), with its anchors:
// what a bit-parallel matcher takes, and, when every class is taken once
// (Fixed), what lets one such pattern be seen to match wherever another does.
struct ByteChain {
  std::vector<std::bitset<256>> classes;
  std::vector<bool> optional;  // by class: may be passed over
  std::vector<bool> repeated;  // by class: may be taken again
  bool begin = false;  // \A before the first class
  bool end = false;    // \z after the last
  bool Fixed() const;
  // What a bit-parallel matcher spends on it: a place to start from and one
  // a class.
  size_t Places() const { return classes.size() + 1; }
};
inline constexpr size_t kByteChainMax = 256;  // longer runs are no chain

// A pattern as places, each a class of the alphabet taken once, with the
// places that may follow each (a position automaton): what a bit-parallel
// matcher takes when the pattern is no run (a choice, a repeated group).
// Places are numbered in the order of the pattern's text, so most follow
// the place before them.
struct ByteFollows {
  std::vector<std::bitset<256>> classes;    // by place
  std::vector<std::vector<uint16_t>> next;  // by place, ascending
  std::vector<uint16_t> first;              // where a match may begin, at any byte
  std::vector<uint16_t> firstAtStart;       // where it may begin at the name's start only (\A)
  std::vector<uint16_t> last;               // where a match may end, at any byte
  std::vector<uint16_t> lastAtEnd;          // where it may end at the name's end only (\z)
  bool always = false;  // an empty match in every name
  bool empty = false;   // an empty match in the empty name alone (\A\z)
};
inline constexpr size_t kByteFollowsMax = 256;  // larger patterns are none

// A pattern the engine takes: its text in the engine's (PCRE-like, byte-wise)
// syntax over the alphabet above, the bytes of the longest literal every
// match holds (in each choice it may take; a letter under case folding
// counts as one byte), its run of classes when it is one, and its places
// when it has no \b (a run's too: where runs are full, places take it) and
// no literal the engine finds (else ByteFollowsOf, when it goes elsewhere
// after all). Both are read from the pattern with each
// repetition at an edge no anchor holds cut to its fewest copies: a name
// holds a match of one exactly when it holds one of the other.
struct ByteRegexp {
  std::string pattern;
  size_t literal = 0;
  std::optional<ByteChain> chain;
  std::optional<ByteFollows> follows;
};

// The rewritten pattern of an RE2 "regexp" value; nothing when it says
// something beyond ASCII (\p, code points past 0x7f, \C), uses line anchors
// (?m), \B (it holds between a character's bytes), octal or \Q...\E, or
// any syntax this reading is not sure of. Such an
// entry is matched by RE2 itself.
std::optional<ByteRegexp> ByteRegexpOf(std::string_view re2Pattern);
// The places of a pattern ByteRegexpOf rewrites, as it would give them to
// one with no literal.
std::optional<ByteFollows> ByteFollowsOf(std::string_view re2Pattern);
// A keyword: its bytes, each taken literally; nothing when it holds a byte
// past ASCII.
std::optional<ByteRegexp> ByteKeywordOf(std::string_view keyword);

// Whether the engine matches this entry rather than RE2: rewritten, with a
// literal of at least kByteEngineLiteral bytes (the engine builds sets of
// literal-free patterns in time that grows with the square of their number),
// and within kByteEngineProgram RE2 instructions. The check and the matcher
// both decide by this.
inline constexpr size_t kByteEngineLiteral = 2;
inline constexpr size_t kByteEngineProgram = 2000;
bool ByteEngineTakes(const std::optional<ByteRegexp>& rewritten, size_t program);

// The name in the engine's alphabet.
std::string ByteNameText(std::string_view name);

}  // namespace kestrune
