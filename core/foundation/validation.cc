/*
 * Builds the record field checks from RE2 patterns, compiled once into a shared static, and from
 * hand-written scanners for URLs. validURL cuts a text into fragment, scheme, query, authority and
 * path. It hands each piece to unescapeOK in a mode that sets which escapes and bare characters
 * pass, and parseHost adds the host and port rules. validUTC pairs its pattern with validDate.
 */
#include "core/foundation/validation.h"
#include "core/foundation/ascii.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "core/foundation/jstext.h"

namespace kestrune {

// Latin-1 encoding makes RE2 read each byte as one character, so non-ASCII bytes never match the
// ASCII classes used here. A pattern that does not compile aborts the program and prints its text
// on stderr.
Pattern::Pattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);  // bytes in, ASCII classes
  opts.set_log_errors(false);
  re_ = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re_->ok()) {
    std::fprintf(stderr, "pattern does not compile: %.*s\n", int(pattern.size()), pattern.data());
    std::abort();
  }
}

Pattern::~Pattern() = default;

bool Pattern::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

namespace {

// One instance holds all four compiled patterns; each is anchored with ^ and $ and matched whole
// by FullMatch.
struct Patterns {
  Pattern email{R"(^[A-Za-z0-9_'+\-.]*[A-Za-z0-9_+\-]@(?:[A-Za-z0-9][A-Za-z0-9\-]*\.)+[A-Za-z]{2,}$)"};
  Pattern utc{
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](?:\.[0-9]+)?(?:Z|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9])$)"};
  Pattern decimalCount{R"(^(0|[1-9][0-9]{0,29})$)"};
  Pattern digest{R"(^[a-f0-9]{64}$)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compiled at start-up, before any component is built.
[[maybe_unused]] const bool kPatternsReady = (patterns(), true);


enum class Escape { Path, Fragment, Host, Zone, UserPassword };

// Characters a host (or an IPv6 zone) may hold unescaped.
bool hostChar(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// Percent escapes must be well formed; in a host, ASCII may not be escaped
// (but for %25 in a zone) and only host characters may stand unescaped.
bool unescapeOK(std::string_view s, Escape mode) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      // Gives the value of each hex digit: "%4A" yields hi 4 and lo 10 ('A' | 0x20 is 'a'), the
      // byte 0x4A.
      const int hi = isDigit(s[i + 1]) ? s[i + 1] - '0' : (s[i + 1] | 0x20) - 'a' + 10;
      const int lo = isDigit(s[i + 2]) ? s[i + 2] - '0' : (s[i + 2] | 0x20) - 'a' + 10;
      const bool pct25 = s.substr(i, 3) == "%25";
      // A hi below 8 means the escaped byte is ASCII, which a host must write bare; only %25 may
      // appear escaped, to open a zone.
      if (mode == Escape::Host && hi < 8 && !pct25) return false;
      if (mode == Escape::Zone) {
        const auto v = static_cast<unsigned char>(hi << 4 | lo);
        // In a zone an escaped byte must decode to a space or a host character, or be %25 itself.
        if (!pct25 && v != ' ' && !hostChar(v)) return false;
      }
      i += 3;
      continue;
    }
    // Bare bytes of 0x80 and up pass in every mode; bare ASCII in a host or zone must be a host
    // character.
    if ((mode == Escape::Host || mode == Escape::Zone) && c < 0x80 && !hostChar(c)) return false;
    ++i;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // A port is a colon followed by any number of digits, none included, so "a:" passes.
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Checks the authority's host and port; nonEmpty tells whether a host name is
// left once the port and the brackets of an IP literal are taken off.
bool parseHost(std::string_view host, bool& nonEmpty) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    nonEmpty = close > 1;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // Splits the literal at the first %25. The address part is checked in host mode, the zone
      // from %25 up to the bracket in zone mode, and the bracket with any port after it in host
      // mode again.
      return unescapeOK(host.substr(0, zone), Escape::Host) &&
             unescapeOK(host.substr(zone, close - zone), Escape::Zone) &&
             unescapeOK(host.substr(close), Escape::Host);
    }
    return unescapeOK(host, Escape::Host);
  }
  std::string_view name = host;
  // Without brackets the last colon starts the port, so ":80" leaves an empty name.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
    name = host.substr(0, colon);
  }
  if (!unescapeOK(host, Escape::Host)) return false;
  nonEmpty = !name.empty();
  return true;
}

// Allows only unreserved and sub-delimiter bytes plus ':', '%' and '@'; '@' may stay because
// validURL splits the authority at its last '@'.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

size_t stringLength(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    // jsStringRune reads exactly this way: a kept surrogate as one, an invalid
    // byte as one, any other UTF-8 character as one.
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : jsStringRune(text.substr(i)).length;
    ++count;
  }
  return count;
}

bool validEmail(std::string_view text) {
  if (!boundedText(text, 1, 254)) return false;
  if (text[0] == '.') return false;
  // A leading dot and doubled dots are refused here; the pattern itself refuses a dot just before
  // '@'.
  if (text.find("..") != std::string_view::npos) return false;
  return patterns().email.FullMatch(text);
}

bool validDate(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1];
  // Uses the Gregorian leap rule: 2000 and year 0 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) days = 29;
  return day <= days;
}

bool validUTC(std::string_view text) {
  // The pattern fixes the digit positions and the hour, minute, second and offset ranges, so no
  // second 60 passes; only the day of the month is left to validDate.
  if (!patterns().utc.FullMatch(text)) return false;
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  return validDate(num(0, 4), num(5, 2), num(8, 2));
}

bool validURL(std::string_view text) {
  // Generic URL syntax: scheme ":" then either "//" authority path or an opaque
  // part; a fragment after "#" and a query after "?".
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  std::string_view rest = text;
  std::string_view fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' in first place ends the scan with no scheme, as in "1http:".
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (scheme.empty()) return false;
  // The query is dropped unread, so its escapes are not checked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    // Opaque: nothing below is parsed, but the fragment still must unescape.
    return !rest.empty() && unescapeOK(fragment, Escape::Fragment);
  }
  bool hostNonEmpty = false;
  // Only "//" opens an authority; a single leading slash leaves hostNonEmpty false, so
  // "https:/path" fails at the end.
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' splits off the user information, which may hold further '@' bytes.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo) || !unescapeOK(userinfo, Escape::UserPassword)) return false;
    }
    if (!parseHost(host, hostNonEmpty)) return false;
    rest = path;
  }
  if (!unescapeOK(rest, Escape::Path) || !unescapeOK(fragment, Escape::Fragment)) return false;
  return hostNonEmpty;
}

bool validDecimalCount(std::string_view text) { return patterns().decimalCount.FullMatch(text); }

bool validDigest(std::string_view text) { return patterns().digest.FullMatch(text); }

}  // namespace kestrune
