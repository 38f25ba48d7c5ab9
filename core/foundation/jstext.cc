/*
 * Converts between UTF-8 bytes and the JavaScript view of text: strict code-point decoding, UTF-16
 * lengths, escaping as the web platform writes JSON, number tokens, shortest double formatting and
 * whitespace trimming. decodeUTF8 is the strict core. jsStringRune adds the two exceptions the
 * JavaScript view needs: an encoded surrogate is read as one UTF-16 unit, and any other invalid
 * byte as a one-byte U+FFFD. appendJSString, jsUTF16Length and hasInvalidUTF8 apply that same
 * rule, so they agree on where each character starts and how it is written.
 */
#include "core/foundation/jstext.h"

#include "core/foundation/json_tree.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrune {
namespace {

inline bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

inline bool isKeptSurrogate(const unsigned char* p, size_t n) {
  // An encoded surrogate is lead byte ED with a second byte in A0..BF, the range decodeUTF8
  // refuses, followed by one continuation byte.
  return n >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && isCont(p[2]);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Returns the byte length of the first character and stores its code point, or returns 0 for
// empty, truncated, overlong, surrogate or out-of-range input; out is written only on success.
size_t decodeUTF8(std::string_view text, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n == 0) return 0;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  // C0 and C1 could only start overlong two-byte forms, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !isCont(p[1])) return 0;
    out = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0 the second byte must be at least A0 to avoid overlong forms, and after ED at most
    // 9F to exclude U+D800..U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || !isCont(p[2])) return 0;
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0 the second byte must be at least 90 to avoid overlong forms, and after F4 at most
    // 8F to stay at or below U+10FFFF; leads above F4 fall through to 0.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || !isCont(p[2]) || !isCont(p[3])) return 0;
    out = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Encodes cp with no validation, so the caller must pass at most U+10FFFF; a surrogate value comes
// out as its three-byte encoded form.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Returns the UTF-16 unit or code point, its byte length and whether it stood for an invalid byte.
// Example: ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800 with length 3. The text must not be
// empty, since its first byte is read unconditionally.
JSRune jsStringRune(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (isKeptSurrogate(p, text.size())) {
    return {char32_t(0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, false};
  }
  if (p[0] < 0x80) return {p[0], 1, false};
  char32_t cp;
  if (size_t len = decodeUTF8(text, cp)) return {cp, len, false};
  // An invalid sequence consumes a single byte, so the next byte is examined afresh.
  return {0xFFFD, 1, true};
}

// Code points above U+FFFF count as two units; everything else counts as one, including kept
// surrogates and replaced bytes.
size_t jsUTF16Length(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    JSRune r = jsStringRune(text.substr(i));
    units += r.unit > 0xFFFF ? 2 : 1;
    i += r.length;
  }
  return units;
}

// Strict validation: encoded surrogates are refused here, unlike in jsStringRune.
bool validUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case by far.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Any byte with its high bit set stops the fast path, and the loop below decodes from that
      // byte.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = decodeUTF8(bytes.substr(i), cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// True when appendJSString would replace at least one byte with U+FFFD; kept surrogates do not
// count.
bool hasInvalidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    JSRune r = jsStringRune(text.substr(i));
    if (r.invalid) return true;
    i += r.length;
  }
  return false;
}

void appendJSString(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Bytes that need no change accumulate from run to i, and flush appends them in one piece before
  // each escape and at the end.
  size_t run = 0;  // start of the pending run copied verbatim
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > run) out.append(text.data() + run, end - run);
  };
  while (i < n) {
    // Eight plain ASCII bytes at a time: nothing to escape, nothing to check.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      auto zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
      // A byte's high bit is set in special when that byte is below 0x20, a quote, a backslash or
      // itself non-ASCII. zero(x) finds zero bytes, so XOR with a repeated character finds that
      // character. A hit only drops to the byte-at-a-time path, so a spurious hit would cost
      // speed, not output.
      const uint64_t special = ((w - ones * 0x20) & ~w & highs) | zero(w ^ (ones * '"')) |
                               zero(w ^ (ones * '\\')) | (w & highs);
      if (special) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      run = ++i;
      continue;
    }
    if (isKeptSurrogate(p + i, n - i)) {
      flush(i);
      const unsigned unit = 0xD000 | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                           kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
      out.append(esc, 6);
      run = i += 3;
      continue;
    }
    char32_t cp;
    // Valid multi-byte characters stay in the pending run and are copied unchanged.
    if (size_t len = decodeUTF8(text.substr(i), cp)) {
      i += len;
      continue;
    }
    flush(i);
    // One invalid byte becomes U+FFFD's three-byte encoding, and scanning resumes at the next
    // byte.
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  flush(n);
  out.push_back('"');
}

std::string JSString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJSString(out, text);
  return out;
}

// Returns the length of the longest prefix that is a JSON number, 0 when there is none; callers
// compare it with the token size to demand a whole match. "1." and "1e" both scan to 1, since a
// fraction or exponent without digits is not taken.
size_t scanJSONNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return 0;
  // A leading zero ends the integer part, so "01" stops after the 0.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.' && digit(i + 1)) {
    i += 2;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (digit(j)) {
      i = j + 1;
      while (digit(i)) ++i;
    }
  }
  return i;
}

// Returns the double for a whole valid token and nullopt for anything else, including magnitudes
// too large for a double; magnitudes too small for a double become a zero of the token's sign.
std::optional<double> jsonNumberToDouble(std::string_view token) {
  if (token.empty() || scanJSONNumber(token) != token.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec == std::errc{} && ptr == token.data() + token.size()) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  // from_chars errors other than out of range leave nothing to recover.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range is either past the largest double or below the smallest
  // subnormal; the decimal exponent of the first significant digit tells which.
  const bool negative = token[0] == '-';
  size_t i = negative ? 1 : 0;
  long pointPos = -1, firstSig = -1, digits = 0;
  // Walks the mantissa counting digits and noting where the point falls and where the first
  // nonzero digit is. For "0.0012e-400" the point is at 1 and the first significant digit at 3, so
  // the magnitude below is -400 + (1 - 3) = -402, which gives zero.
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    if (token[i] == '.') {
      pointPos = digits;
      continue;
    }
    if (firstSig < 0 && token[i] != '0') firstSig = digits;
    ++digits;
  }
  if (pointPos < 0) pointPos = digits;
  long exp = 0;
  if (i < token.size()) {
    long sign = 1;
    ++i;
    if (token[i] == '+' || token[i] == '-') sign = token[i++] == '-' ? -1 : 1;
    for (; i < token.size(); ++i) {
      // The exponent is clamped at one billion so a long run of digits cannot overflow the long;
      // any such exponent is already far beyond the double range.
      exp = std::min<long>(exp * 10 + (token[i] - '0'), 1'000'000'000L);
    }
    exp *= sign;
  }
  // An all-zero mantissa is zero however large the exponent.
  if (firstSig < 0) return negative ? -0.0 : 0.0;
  // For "1e400" the first significant digit is at 0, the point at 1 and the exponent 400, so the
  // magnitude is 401 and the result is nullopt. "1e-400" gives -399 and returns zero.
  const long magnitude = exp + (pointPos - firstSig);  // value ~ 10^(magnitude-1)
  if (magnitude < 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

// Formats v with the shortest digits that read back exactly, laid out by JavaScript's
// number-to-string rules. Zero is handled first so its sign can be kept or dropped per
// keepNegativeZero.
void appendShortestDouble(std::string& out, double v, bool keepNegativeZero) {
  if (v == 0) {
    out += (keepNegativeZero && std::signbit(v)) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));  // [-]d[.ddd]e(+|-)xx
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  char digits[32];
  int k = 0;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  // For 1.5 the scientific text is 1.5e+00: digits "15", k 2, exp10 0, n 1, so the second branch
  // writes "1.5". For 100 the digits are "1" and n is 3, so the first branch pads to "100".
  const int n = exp10 + 1;  // the value is 0.d1d2...dk x 10^n
  if (k <= n && n <= 21) {
    out.append(digits, size_t(k));
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, size_t(n));
    out.push_back('.');
    out.append(digits + n, size_t(k - n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(size_t(-n), '0');
    out.append(digits, size_t(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, size_t(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, n - 1 < 0 ? 1 - n : n - 1);
    out.append(eb, size_t(er.ptr - eb));
  }
}

// Converts a value as JavaScript's String() would: objects become "[object Object]", arrays are
// joined with commas recursively, and numbers are written by the supplied NumberText callback.
void appendValueString(std::string& out, const JSONValue& v, NumberText number) {
  switch (v.Kind()) {
    case JSONKind::Null:
      out += "null";
      return;
    case JSONKind::Bool:
      out += v.Bool() ? "true" : "false";
      return;
    case JSONKind::Number:
      number(out, v.Text());
      return;
    case JSONKind::String:
      out += v.Text();
      return;
    case JSONKind::Object:
      out += "[object Object]";
      return;
    case JSONKind::Array:
      for (size_t i = 0; i < v.Size(); ++i) {
        if (i > 0) out.push_back(',');
        // Array.prototype.join writes null and undefined elements as nothing.
        if (JSONValue e = v.At(i); !e.IsNull()) appendValueString(out, e, number);
      }
      return;
  }
}

// Converts a token to JavaScript's string form of its double, dropping the sign of zero: "1.50"
// becomes "1.5" and "1E+2" becomes "100". A token that does not convert is returned unchanged.
std::string jsNumberString(std::string_view token) {
  std::optional<double> v = jsonNumberToDouble(token);
  if (!v) return std::string(token);
  std::string out;
  appendShortestDouble(out, *v, false);
  return out;
}

namespace {

// Length of the whitespace character starting at i, 0 when none does.
size_t whitespaceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // ASCII whitespace is space and 0x09 to 0x0D, matching the ASCII entries of jsWhitespace.
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  char32_t cp;
  const size_t len = decodeUTF8(s.substr(i), cp);
  // len > 1 limits this path to multi-byte characters.
  return len > 1 && jsWhitespace(cp) ? len : 0;
}

// Length of the whitespace character ending at end, 0 when none does. Every
// whitespace character outside ASCII ends in a continuation byte and starts with
// a lead byte, so its encoding at the end can only be that character.
size_t whitespaceBefore(std::string_view s, size_t end) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b = p[end - 1];
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  // Non-ASCII whitespace is all two or three bytes long, so only those lengths are tried, shortest
  // first.
  for (size_t len = 2; len <= 3 && len <= end; ++len) {
    char32_t cp;
    if (decodeUTF8(s.substr(end - len, len), cp) == len) return jsWhitespace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

// The JavaScript whitespace and line-terminator set, including the no-break space, the byte order
// mark and U+2000 through U+200A.
bool jsWhitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Strips leading whitespace first, then trailing whitespace only from what remains, so an
// all-whitespace text yields an empty view.
std::string_view jsTrim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t len = whitespaceAt(text.substr(0, end), begin);
    if (len == 0) break;
    begin += len;
  }
  while (end > begin) {
    const size_t len = whitespaceBefore(text.substr(begin, end - begin), end - begin);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kestrune
