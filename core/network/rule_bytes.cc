#include "core/network/rule_bytes.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <vector>

namespace kestrune {
namespace {

using Set = std::bitset<256>;

// Bytes of the alphabet a class can hold: ASCII and the kinds of character.
constexpr unsigned kAlphabetEnd = kByteLoose + 1;

struct Flags {
  bool fold = false;
  bool dotNl = false;
  bool multiLine = false;
};

struct Node {
  enum Kind { kSet, kEmpty, kBegin, kEnd, kWord, kConcat, kAlt, kRepeat } kind = kEmpty;
  Set set;
  std::vector<Node> kids;
  int min = 0, max = -1;  // kRepeat; max -1 is unbounded
};

Node node(Node::Kind kind, Set set = {}) {
  Node n;
  n.kind = kind;
  n.set = set;
  return n;
}

Set range(unsigned lo, unsigned hi) {
  Set s;
  for (unsigned c = lo; c <= hi; ++c) s.set(c);
  return s;
}

// RE2 merges runes into ranges, and a range holding every non-ASCII rune is
// compiled loosely (overlong and out-of-range sequences too); a class short
// of any of them is compiled exactly.
Set normal(Set s) {
  const bool all = s.test(kByteOther) && s.test(kByteKelvin) && s.test(kByteLongS);
  s.set(kByteLoose, all);
  return s;
}

Set folded(Set s) {
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    if (s.test(c) || s.test(c - 'a' + 'A')) s.set(c).set(c - 'a' + 'A');
  }
  if (s.test('k')) s.set(kByteKelvin);
  if (s.test('s')) s.set(kByteLongS);
  return s;
}

Set negated(Set s) {
  s.reset(kByteLoose);
  return normal(range(0, kAlphabetEnd - 2) & ~s);
}

Set ofChar(unsigned char c, const Flags& f) {
  Set s;
  s.set(c);
  return f.fold ? folded(s) : s;
}

// RE2's Perl classes, ASCII only: \d, \s, \w.
std::optional<Set> perlClass(char c) {
  switch (c) {
    case 'd':
      return range('0', '9');
    case 's': {
      Set s;
      for (unsigned char b : {'\t', '\n', '\f', '\r', ' '}) s.set(b);
      return s;
    }
    case 'w':
      return range('0', '9') | range('A', 'Z') | range('a', 'z') | range('_', '_');
    default:
      return std::nullopt;
  }
}

std::optional<Set> posixClass(std::string_view name) {
  struct Named {
    std::string_view name;
    Set set;
  };
  const Set digit = range('0', '9'), upper = range('A', 'Z'), lower = range('a', 'z');
  const Named table[] = {
      {"alnum", digit | upper | lower},
      {"alpha", upper | lower},
      {"ascii", range(0, 0x7f)},
      {"blank", range('\t', '\t') | range(' ', ' ')},
      {"cntrl", range(0, 0x1f) | range(0x7f, 0x7f)},
      {"digit", digit},
      {"graph", range('!', '~')},
      {"lower", lower},
      {"print", range(' ', '~')},
      {"punct", range('!', '/') | range(':', '@') | range('[', '`') | range('{', '~')},
      {"space", range('\t', '\r') | range(' ', ' ')},
      {"upper", upper},
      {"word", digit | upper | lower | range('_', '_')},
      {"xdigit", digit | range('A', 'F') | range('a', 'f')},
  };
  for (const Named& n : table) {
    if (n.name == name) return n.set;
  }
  return std::nullopt;
}

// A group (Perl or POSIX class) inside or outside brackets: RE2 folds the
// positive group and only then negates it.
Set group(Set positive, bool negate, const Flags& f) {
  if (f.fold) positive = folded(positive);
  return negate ? negated(positive) : positive;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::optional<Node> Parse() {
    Flags f;
    std::optional<Node> n = alternation(f);
    if (!n || at_ != p_.size()) return std::nullopt;
    return n;
  }

 private:
  bool more() const { return at_ < p_.size(); }
  char peek(size_t ahead = 0) const { return at_ + ahead < p_.size() ? p_[at_ + ahead] : '\0'; }

  // Branches up to a ')' or the end; flags set inside hold to the group's end.
  std::optional<Node> alternation(Flags f) {
    Node alt = node(Node::kAlt);
    Node cat = node(Node::kConcat);
    bool repeated = false;  // a second repetition in a row RE2 refuses
    while (more() && peek() != ')') {
      const char c = peek();
      if (c == '|') {
        ++at_;
        alt.kids.push_back(std::move(cat));
        cat = node(Node::kConcat);
        repeated = false;
        continue;
      }
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (repeated || !repeat(cat)) return std::nullopt;
        repeated = true;
        continue;
      }
      repeated = false;
      if (c == '(' && peek(1) == '?' && peek(2) != 'P' && peek(2) != ':') {
        // A flag group: either "(?flags)" for the rest, or "(?flags:...)".
        Flags inner = f;
        size_t j = at_ + 2;
        bool negate = false, any = false;
        for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
          const char g = p_[j];
          if (g == '-' && !negate) {
            negate = true;
            continue;
          }
          if (g == 'i') inner.fold = !negate;
          else if (g == 's') inner.dotNl = !negate;
          else if (g == 'm') inner.multiLine = !negate;
          else if (g != 'U') return std::nullopt;  // U only turns greed around
          any = true;
        }
        if (j >= p_.size() || !any) return std::nullopt;
        at_ = j + 1;
        if (p_[j] == ')') {
          f = inner;
          continue;
        }
        std::optional<Node> body = alternation(inner);
        if (!body || peek() != ')') return std::nullopt;
        ++at_;
        cat.kids.push_back(std::move(*body));
        continue;
      }
      std::optional<Node> a = atom(f);
      if (!a) return std::nullopt;
      cat.kids.push_back(std::move(*a));
    }
    alt.kids.push_back(std::move(cat));
    return alt;
  }

  // A repetition of the last atom.
  bool repeat(Node& cat) {
    if (cat.kids.empty()) return false;
    Node& last = cat.kids.back();
    if (last.kind == Node::kBegin || last.kind == Node::kEnd || last.kind == Node::kWord) {
      return false;  // the engine repeats no bare assertion
    }
    int lo = 0, hi = -1;
    const char c = p_[at_];
    if (c == '*') {
      ++at_;
    } else if (c == '+') {
      lo = 1;
      ++at_;
    } else if (c == '?') {
      hi = 1;
      ++at_;
    } else {
      // Only {n}, {n,} and {n,m} with plain numbers; RE2 reads other braces
      // as text, which this reading leaves to RE2.
      size_t j = at_ + 1;
      auto number = [&](int* out) {
        const size_t start = j;
        long v = 0;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && v <= 1000) v = v * 10 + (p_[j++] - '0');
        if (j == start || (j - start > 1 && p_[start] == '0') || v > 1000) return false;
        *out = int(v);
        return true;
      };
      if (!number(&lo)) return false;
      hi = lo;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        hi = -1;
        if (j < p_.size() && p_[j] != '}' && !number(&hi)) return false;
      }
      if (j >= p_.size() || p_[j] != '}' || (hi >= 0 && hi < lo)) return false;
      at_ = j + 1;
    }
    if (peek() == '?') ++at_;  // lazy: the same names match
    Node r = node(Node::kRepeat);
    r.min = lo;
    r.max = hi;
    r.kids.push_back(std::move(last));
    last = std::move(r);
    return true;
  }

  std::optional<Node> atom(const Flags& f) {
    const char c = p_[at_];
    switch (c) {
      case '(': {
        ++at_;
        if (peek() == '?') {
          if (peek(1) == ':') {
            at_ += 2;
          } else if (peek(1) == 'P' && peek(2) == '<') {
            size_t j = at_ + 3;
            while (j < p_.size() && (std::isalnum(static_cast<unsigned char>(p_[j])) || p_[j] == '_')) ++j;
            if (j == at_ + 3 || j >= p_.size() || p_[j] != '>') return std::nullopt;
            at_ = j + 1;
          } else {
            return std::nullopt;
          }
        }
        std::optional<Node> body = alternation(f);
        if (!body || peek() != ')') return std::nullopt;
        ++at_;
        return body;
      }
      case '[':
        return charClass(f);
      case '.': {
        ++at_;
        Set s = range(0, kAlphabetEnd - 1);
        if (!f.dotNl) s.reset('\n');
        return node(Node::kSet, s);
      }
      case '^':
      case '$':
        if (f.multiLine) return std::nullopt;
        ++at_;
        return node(c == '^' ? Node::kBegin : Node::kEnd);
      case '\\':
        return escape(f);
      default:
        ++at_;
        return node(Node::kSet, ofChar(static_cast<unsigned char>(c), f));
    }
  }

  // A character escape (\n, \x41, \.) shared by both sides of brackets:
  // its byte, or nothing when it is not one.
  std::optional<unsigned char> charEscape() {
    const char c = peek(1);
    switch (c) {
      case 'a': at_ += 2; return 7;
      case 'f': at_ += 2; return 12;
      case 'n': at_ += 2; return 10;
      case 'r': at_ += 2; return 13;
      case 't': at_ += 2; return 9;
      case 'v': at_ += 2; return 11;
      case 'x': {
        long v = 0;
        size_t j = at_ + 2;
        if (peek(2) == '{') {
          ++j;
          const size_t start = j;
          while (j < p_.size() && hexValue(p_[j]) >= 0 && v < 0x110000) v = v * 16 + hexValue(p_[j++]);
          if (j == start || j >= p_.size() || p_[j] != '}') return std::nullopt;
          ++j;
        } else {
          if (hexValue(peek(2)) < 0 || hexValue(peek(3)) < 0) return std::nullopt;
          v = hexValue(peek(2)) * 16 + hexValue(peek(3));
          j += 2;
        }
        if (v > 0x7f) return std::nullopt;  // past ASCII: RE2's alone
        at_ = j;
        return static_cast<unsigned char>(v);
      }
      default:
        if (c != '\0' && static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
          at_ += 2;
          return static_cast<unsigned char>(c);
        }
        return std::nullopt;
    }
  }

  std::optional<Node> escape(const Flags& f) {
    const char c = peek(1);
    switch (c) {
      case 'A': at_ += 2; return node(Node::kBegin);
      case 'z': at_ += 2; return node(Node::kEnd);
      case 'b': at_ += 2; return node(Node::kWord);
      // \B holds inside a character too, between its bytes: no place this
      // reading keeps.
      case 'B': return std::nullopt;
      default: break;
    }
    if (std::optional<Set> g = perlClass(char(std::tolower(static_cast<unsigned char>(c))))) {
      at_ += 2;
      return node(Node::kSet, group(*g, std::isupper(static_cast<unsigned char>(c)) != 0, f));
    }
    std::optional<unsigned char> b = charEscape();
    if (!b) return std::nullopt;
    return node(Node::kSet, ofChar(*b, f));
  }

  // One end of a range inside brackets.
  std::optional<unsigned char> classChar() {
    if (!more()) return std::nullopt;
    if (peek() == '\\') return charEscape();
    return static_cast<unsigned char>(p_[at_++]);
  }

  std::optional<Node> charClass(const Flags& f) {
    ++at_;
    bool negate = false;
    if (peek() == '^') {
      negate = true;
      ++at_;
    }
    Set s;
    bool first = true;
    while (more() && (first || peek() != ']')) {
      first = false;
      if (peek() == '[' && peek(1) == ':') {
        const size_t close = p_.find(":]", at_ + 2);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view name = p_.substr(at_ + 2, close - at_ - 2);
        const bool neg = name.starts_with('^');
        if (neg) name.remove_prefix(1);
        std::optional<Set> g = posixClass(name);
        if (!g) return std::nullopt;
        s |= group(*g, neg, f);
        at_ = close + 2;
        continue;
      }
      if (peek() == '\\') {
        if (std::optional<Set> g = perlClass(char(std::tolower(static_cast<unsigned char>(peek(1)))))) {
          s |= group(*g, std::isupper(static_cast<unsigned char>(peek(1))) != 0, f);
          at_ += 2;
          continue;
        }
      }
      std::optional<unsigned char> lo = classChar();
      if (!lo) return std::nullopt;
      unsigned char hi = *lo;
      if (peek() == '-' && peek(1) != ']' && more()) {
        ++at_;
        std::optional<unsigned char> h = classChar();
        if (!h || *h < *lo) return std::nullopt;
        hi = *h;
      }
      Set r = range(*lo, hi);
      s |= f.fold ? folded(r) : r;
    }
    if (peek() != ']') return std::nullopt;
    ++at_;
    s = negate ? negated(s) : normal(s);
    if (s.none()) return std::nullopt;
    return node(Node::kSet, s);
  }

  std::string_view p_;
  size_t at_ = 0;
};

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

}  // namespace

std::optional<ByteRegexp> ByteRegexpOf(std::string_view re2Pattern) {
  std::optional<Node> tree = Parser(re2Pattern).Parse();
  if (!tree) return std::nullopt;
  return ByteRegexp{.pattern = emit(*tree), .literal = literal(*tree), .chain = chainOf(*tree)};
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
