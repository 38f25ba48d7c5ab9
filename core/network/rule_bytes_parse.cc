/*
 * Reads an RE2 pattern by recursive descent into a Node tree whose leaves are byte sets over the
 * name alphabet, and gives nothing for any syntax it does not read. Parse calls alternation, which
 * splits branches on '|' into kConcat nodes under one kAlt and reads flag groups itself. It hands
 * each other atom to atom, which calls charClass, escape and charEscape, while repeat rewrites the
 * branch's last atom in place. Flags pass by value, so a flag change ends with the group that
 * holds it. The only state is the pattern and the read position at_, which each step moves past
 * what it consumed.
 */
#include "core/network/rule_bytes_parse.h"

#include <cctype>
#include <string>

namespace kestrune::bytes {
namespace {


// Modes set by (?i), (?s) and (?m): fold widens letters to both cases, dotNl lets '.' take '\n',
// and multiLine makes ^ and $ refuse the pattern.
struct Flags {
  bool fold = false;
  bool dotNl = false;
  bool multiLine = false;
};

// Every byte from lo to hi inclusive, and empty when hi < lo; range('0','9') holds ten bytes.
Set range(unsigned lo, unsigned hi) {
  Set s;
  for (unsigned c = lo; c <= hi; ++c) s.set(c);
  return s;
}

// RE2 merges runes into ranges, and a range holding every non-ASCII rune is
// compiled loosely (overlong and out-of-range sequences too); a class short
// of any of them is compiled exactly.
Set normal(Set s) {
  // kByteLoose ends up set exactly when all three other non-ASCII kinds are set, and cleared
  // otherwise, whatever s held of it before.
  const bool all = s.test(kByteOther) && s.test(kByteKelvin) && s.test(kByteLongS);
  s.set(kByteLoose, all);
  return s;
}

Set folded(Set s) {
  // A letter present in either case gets both cases; then 'k' adds kByteKelvin and 's' adds
  // kByteLongS, so {'K'} becomes {'k','K',kByteKelvin}.
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    if (s.test(c) || s.test(c - 'a' + 'A')) s.set(c).set(c - 'a' + 'A');
  }
  if (s.test('k')) s.set(kByteKelvin);
  if (s.test('s')) s.set(kByteLongS);
  return s;
}

Set negated(Set s) {
  // kByteLoose is cleared before the complement so that normal alone decides it. For example,
  // (?i)[^k] removes kByteKelvin, so the complement gets no kByteLoose.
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
  // \s here is only tab, newline, form feed, carriage return and space. Any other letter gives
  // nothing, so the caller tries the other escapes.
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
  // Names are compared exactly; a name not in the table makes charClass refuse the whole pattern.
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

// The value of one hex digit, or -1, which callers take as the end of the digits.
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
    // A stray ')' stops alternation early and leaves at_ short of the end, so the pattern is
    // refused.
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
      // A '{' is always read as a count here. A second operator right after one, as in a**, is
      // refused, while a lazy '?' is consumed inside repeat.
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (repeated || !repeat(cat)) return std::nullopt;
        repeated = true;
        continue;
      }
      repeated = false;
      // '(?:' and '(?P' go on to atom; any other '(?' is read as flags.
      if (c == '(' && peek(1) == '?' && peek(2) != 'P' && peek(2) != ':') {
        // A flag group: either "(?flags)" for the rest, or "(?flags:...)".
        Flags inner = f;
        size_t j = at_ + 2;
        bool negate = false, any = false;
        // Flags run to ':' or ')'. One '-' turns the letters after it off, so (?i-s) sets fold and
        // clears dotNl. A second '-' or an unknown letter refuses the pattern.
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
        // An unclosed group, or one with no flag letter such as (?) or (?-), is refused.
        if (j >= p_.size() || !any) return std::nullopt;
        at_ = j + 1;
        // (?flags) changes f for the rest of this call, including later '|' branches, until the
        // enclosing group closes.
        if (p_[j] == ')') {
          f = inner;
          continue;
        }
        // The body is read with the inner flags only, and its kAlt becomes one part of the current
        // branch.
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
    // The result is always a kAlt, even with one branch; an empty pattern or branch gives an empty
    // kConcat.
    alt.kids.push_back(std::move(cat));
    return alt;
  }

  // A repetition of the last atom.
  bool repeat(Node& cat) {
    // A repetition with nothing before it, as in a leading '*' or '|*', refuses the pattern.
    if (cat.kids.empty()) return false;
    Node& last = cat.kids.back();
    if (last.kind == Node::kBegin || last.kind == Node::kEnd || last.kind == Node::kWord) {
      return false;  // the engine repeats no bare assertion
    }
    // hi of -1 means no upper bound: '*' gives {0,-1}, '+' gives {1,-1} and '?' gives {0,1}.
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
      // Refuses no digits, a leading zero on several digits, or a value over 1000. Digits stop
      // being added once past 1000, so long runs cannot overflow.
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
      // {n} keeps hi equal to lo, and {n,} leaves hi at -1. {n,m} reads m, so {2,5} gives min 2
      // and max 5, while an m below n is refused.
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
    // The atom moves into the new kRepeat, which takes its place as the branch's last part.
    r.kids.push_back(std::move(last));
    last = std::move(r);
    return true;
  }

  std::optional<Node> atom(const Flags& f) {
    const char c = p_[at_];
    switch (c) {
      // Capturing, named and (?:...) groups become their bodies, with no node of their own. A
      // group name must be letters, digits or '_', at least one, closed by '>'.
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
        // '.' takes every alphabet byte, leaving out '\n' unless (?s) is on.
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
      // \x takes two hex digits or \x{...} of any length. Any value past 0x7f is refused.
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
        // Any other escaped ASCII punctuation stands for itself, so \. is '.'. An unlisted escaped
        // letter or digit, or a '\' at the pattern's end, gives nothing.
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
    // \D, \S and \W are read as their lowercase class negated: tolower picks the class and isupper
    // decides the negation.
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
    // A '\' here takes only a character escape, since charClass catches Perl classes before
    // calling this.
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
    // A ']' right after '[' or '[^' is taken as a literal, because the first item is always read.
    while (more() && (first || peek() != ']')) {
      first = false;
      if (peek() == '[' && peek(1) == ':') {
        // A missing ':]' or an unknown name refuses the pattern.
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
      // '-' starts a range only when something other than ']' follows it; before ']' it is a
      // literal. A descending range such as [z-a] is refused.
      if (peek() == '-' && peek(1) != ']' && more()) {
        ++at_;
        std::optional<unsigned char> h = classChar();
        if (!h || *h < *lo) return std::nullopt;
        hi = *h;
      }
      Set r = range(*lo, hi);
      // Each range is folded on its own under (?i), before any negation, as group does.
      s |= f.fold ? folded(r) : r;
    }
    if (peek() != ']') return std::nullopt;
    ++at_;
    // A bracket is negated once, over the union of all its items, and a class left with no byte is
    // refused.
    s = negate ? negated(s) : normal(s);
    if (s.none()) return std::nullopt;
    return node(Node::kSet, s);
  }

  // A view into the caller's pattern, which must outlive the Parser.
  std::string_view p_;
  size_t at_ = 0;
};

}  // namespace

// Each call builds a fresh Parser, so no state carries over from one pattern to the next.
std::optional<Node> ParseByteRegexp(std::string_view re2Pattern) { return Parser(re2Pattern).Parse(); }

}  // namespace kestrune::bytes
