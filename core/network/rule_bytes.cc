#include "core/network/rule_bytes.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/network/rule_bytes_parse.h"
#include "core/network/rule_follows.h"

namespace kestrune {
namespace {

using bytes::Node;
using bytes::Set;
using bytes::node;

std::string hex(unsigned char b) {
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("\\x") + digits[b >> 4] + digits[b & 15];
}

std::string emitSet(const Set& s) {
  if (s.count() == 1) {
    for (unsigned c = 0; c < 256; ++c) {
      if (s.test(c)) return hex(static_cast<unsigned char>(c));
    }
  }
  std::string out = "[";
  for (unsigned c = 0; c < 256;) {
    if (!s.test(c)) {
      ++c;
      continue;
    }
    unsigned e = c;
    while (e + 1 < 256 && s.test(e + 1)) ++e;
    out += hex(static_cast<unsigned char>(c));
    if (e > c) out += "-" + hex(static_cast<unsigned char>(e));
    c = e + 1;
  }
  return out + "]";
}

std::string emit(const Node& n) {
  switch (n.kind) {
    case Node::kSet: return emitSet(n.set);
    case Node::kEmpty: return "";
    case Node::kBegin: return "\\A";
    case Node::kEnd: return "\\z";
    case Node::kWord: return "\\b";
    case Node::kConcat: {
      std::string out;
      for (const Node& k : n.kids) out += k.kind == Node::kAlt && k.kids.size() > 1 ? "(?:" + emit(k) + ")" : emit(k);
      return out;
    }
    case Node::kAlt: {
      std::string out;
      for (size_t i = 0; i < n.kids.size(); ++i) out += (i ? "|" : "") + emit(n.kids[i]);
      return out;
    }
    case Node::kRepeat: {
      if (n.max == 0) return "(?:)";
      std::string out = "(?:" + emit(n.kids[0]) + ")";
      if (n.min == 0 && n.max < 0) return out + "*";
      if (n.min == 1 && n.max < 0) return out + "+";
      if (n.min == 0 && n.max == 1) return out + "?";
      if (n.max < 0) return out + "{" + std::to_string(n.min) + ",}";
      if (n.min == n.max) return out + "{" + std::to_string(n.min) + "}";
      return out + "{" + std::to_string(n.min) + "," + std::to_string(n.max) + "}";
    }
  }
  return "";
}

// Whether s stands for one byte whatever the case: a single byte, or one
// letter's cases (with U+212A or U+017F where they fold in).
bool oneByte(const Set& s) {
  if (s.count() == 1) return true;
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    if (!s.test(c)) continue;
    Set cases;
    cases.set(c).set(c - 'a' + 'A');
    if (c == 'k') cases.set(kByteKelvin);
    if (c == 's') cases.set(kByteLongS);
    return (s & ~cases).none();
  }
  return false;
}

// The longest run of such bytes every match holds, in whichever choice it
// takes: what the engine looks for first, so a set of patterns with one
// builds in time that grows with their number.
size_t literal(const Node& n) {
  switch (n.kind) {
    case Node::kSet: return oneByte(n.set) ? 1 : 0;
    case Node::kConcat: {
      size_t best = 0, run = 0;
      for (const Node& k : n.kids) {
        if (k.kind == Node::kSet && oneByte(k.set)) {
          best = std::max(best, ++run);
          continue;
        }
        if (k.kind != Node::kEmpty && k.kind != Node::kBegin && k.kind != Node::kEnd) run = 0;
        best = std::max(best, literal(k));
      }
      return best;
    }
    case Node::kAlt: {
      size_t least = SIZE_MAX;
      for (const Node& k : n.kids) least = std::min(least, literal(k));
      return n.kids.empty() ? 0 : least;
    }
    case Node::kRepeat: return n.min >= 1 ? literal(n.kids[0]) : 0;
    default: return 0;
  }
}

void push(ByteChain& c, const Set& s, bool optional, bool repeated) {
  c.classes.push_back(s);
  c.optional.push_back(optional);
  c.repeated.push_back(repeated);
}

// Appends n to c when it is a run of single classes, each taken once, a
// counted number of times, or any number; false when it is something else
// (a choice, a repeated group of several, \b, an anchor inside).
bool appendChain(const Node& n, ByteChain& c) {
  switch (n.kind) {
    case Node::kEmpty: return true;
    case Node::kSet:
      if (c.end || c.classes.size() >= kByteChainMax) return false;
      push(c, n.set, false, false);
      return true;
    case Node::kBegin:
      if (!c.classes.empty()) return false;  // never matches: left to the engines
      c.begin = true;
      return true;
    case Node::kEnd: c.end = true; return true;
    case Node::kWord: return false;
    case Node::kConcat:
      return std::ranges::all_of(n.kids, [&](const Node& k) { return appendChain(k, c); });
    case Node::kAlt: return n.kids.size() == 1 && appendChain(n.kids[0], c);
    case Node::kRepeat: {
      ByteChain once;
      if (!appendChain(n.kids[0], once)) return false;
      if (n.max == 0) return !once.begin && !once.end;
      if (n.min == n.max && once.Fixed()) {
        if (n.min != 1 && (once.begin || once.end)) return false;
        if (once.begin && (!c.classes.empty() || c.end)) return false;
        if (c.end && !once.classes.empty()) return false;
        c.begin = c.begin || once.begin;
        for (int i = 0; i < n.min; ++i) {
          if (c.classes.size() + once.classes.size() > kByteChainMax) return false;
          for (size_t k = 0; k < once.classes.size(); ++k) push(c, once.classes[k], false, false);
        }
        c.end = c.end || once.end;
        return true;
      }
      // A counted or open repetition: of one class only.
      if (once.classes.size() != 1 || !once.Fixed() || once.begin || once.end || c.end) return false;
      const size_t extra = n.max < 0 ? (n.min == 0 ? 1 : 0) : size_t(n.max - n.min);
      if (c.classes.size() + size_t(n.min) + extra > kByteChainMax) return false;
      for (int i = 0; i < n.min; ++i) push(c, once.classes[0], false, n.max < 0 && i + 1 == n.min);
      for (size_t i = 0; i < extra; ++i) push(c, once.classes[0], true, n.max < 0);
      return true;
    }
  }
  return false;
}

std::optional<ByteChain> chainOf(const Node& n) {
  ByteChain c;
  if (!appendChain(n, c)) return std::nullopt;
  return c;
}

// n cut at its start (or end) to what still decides whether a name holds a
// match, when a match may start (end) anywhere: a repetition there needs
// only its fewest copies, since a match with more holds one with fewer, and
// a part that may match nothing at all is no part. Anchors stop the cut.
Node edgeCut(Node n, bool start) {
  switch (n.kind) {
    case Node::kRepeat: {
      if (n.min == 0) return node(Node::kEmpty);
      if (n.min == 1) return edgeCut(std::move(n.kids[0]), start);
      Node once = edgeCut(n.kids[0], start);
      n.max = n.min = n.min - 1;
      Node cat = node(Node::kConcat);
      if (start) {
        cat.kids.push_back(std::move(once));
        cat.kids.push_back(std::move(n));
      } else {
        cat.kids.push_back(std::move(n));
        cat.kids.push_back(std::move(once));
      }
      return cat;
    }
    case Node::kConcat: {
      while (!n.kids.empty()) {
        Node& k = start ? n.kids.front() : n.kids.back();
        Node cut = edgeCut(std::move(k), start);
        if (cut.kind != Node::kEmpty) {
          k = std::move(cut);
          break;
        }
        n.kids.erase(start ? n.kids.begin() : n.kids.end() - 1);
      }
      return n.kids.empty() ? node(Node::kEmpty) : std::move(n);
    }
    case Node::kAlt: {
      for (Node& k : n.kids) {
        k = edgeCut(std::move(k), start);
        // Every name holds an empty match.
        if (k.kind == Node::kEmpty) return node(Node::kEmpty);
      }
      return n;
    }
    default: return n;
  }
}

}  // namespace

std::optional<ByteRegexp> ByteRegexpOf(std::string_view re2Pattern) {
  std::optional<Node> tree = bytes::ParseByteRegexp(re2Pattern);
  if (!tree) return std::nullopt;
  ByteRegexp out{.pattern = emit(*tree), .literal = literal(*tree), .chain = std::nullopt, .follows = std::nullopt};
  const Node cut = edgeCut(edgeCut(std::move(*tree), true), false);
  out.chain = chainOf(cut);
  // A pattern with a literal goes to the engine but for a rare few: their
  // places are read when asked for.
  if (out.literal < kByteEngineLiteral) out.follows = FollowsOf(cut);
  return out;
}

std::optional<ByteFollows> ByteFollowsOf(std::string_view re2Pattern) {
  std::optional<Node> tree = bytes::ParseByteRegexp(re2Pattern);
  if (!tree) return std::nullopt;
  return FollowsOf(edgeCut(edgeCut(std::move(*tree), true), false));
}

std::optional<ByteRegexp> ByteKeywordOf(std::string_view keyword) {
  ByteRegexp out;
  for (char c : keyword) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    out.pattern += hex(static_cast<unsigned char>(c));
  }
  out.literal = keyword.size();
  return out;
}

bool ByteChain::Fixed() const {
  return std::ranges::none_of(optional, [](bool b) { return b; }) && std::ranges::none_of(repeated, [](bool b) { return b; });
}

bool ByteEngineTakes(const std::optional<ByteRegexp>& rewritten, size_t program) {
  return rewritten && rewritten->literal >= kByteEngineLiteral && program <= kByteEngineProgram;
}

std::string ByteNameText(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto cont = [&](size_t i) { return i < name.size() && (uint8_t(name[i]) & 0xc0) == 0x80; };
  for (size_t i = 0; i < name.size();) {
    const uint8_t b = uint8_t(name[i]);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    // RE2 reads every non-ASCII character by its lead byte's length, taking
    // overlong and out-of-range ones only as "any character".
    size_t len = 0;
    if (b >= 0xc2 && b <= 0xdf) len = 2;
    else if (b >= 0xe0 && b <= 0xef) len = 3;
    else if (b >= 0xf0 && b <= 0xf4) len = 4;
    bool whole = len > 0;
    for (size_t k = 1; whole && k < len; ++k) whole = cont(i + k);
    if (!whole) {
      out += char(kByteStray);
      ++i;
      continue;
    }
    const uint8_t second = uint8_t(name[i + 1]);
    unsigned char kind = kByteOther;
    if ((b == 0xe0 && second < 0xa0) || (b == 0xf0 && second < 0x90) || (b == 0xf4 && second >= 0x90)) {
      kind = kByteLoose;
    } else if (b == 0xe2 && second == 0x84 && uint8_t(name[i + 2]) == 0xaa) {
      kind = kByteKelvin;
    } else if (b == 0xc5 && second == 0xbf) {
      kind = kByteLongS;
    }
    out += char(kind);
    i += len;
  }
  return out;
}

}  // namespace kestrune
