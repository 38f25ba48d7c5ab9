/*
 * Turns the raw text of share links and subscription bodies into checked values, and writes each
 * node's connection record and its digest. The decoders and checkers take a text or a LinkValue
 * and return either the value or the single error from invalid(). Numeric and string conversions
 * follow the web platform's rules, so their results match a JavaScript reader of the same input.
 * One set of compiled patterns is shared by every check. connectionJSON and subscriptionHash work
 * as a pair: the record's exact bytes are hashed, so its member order and formatting must stay
 * fixed.
 */
#include "core/network/sharelink_text.h"
#include "core/foundation/ascii.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/foundation/jstext.h"
#include "core/foundation/netaddr.h"
#include "core/foundation/validation.h"

namespace kestrune {

namespace {

// Every refusal in this file goes through here, so callers see one error code whichever rule
// failed.
std::unexpected<Error> invalid() { return Fail(kSubscriptionInvalid); }

// The hostname pattern allows letters, digits, dots and hyphens, but no dot or hyphen at either
// end. The decimal pattern is the non-prefixed Number() grammar and has no Infinity.
struct Patterns {
  Pattern hostname{R"(^[a-zA-Z0-9](?:[a-zA-Z0-9.-]*[a-zA-Z0-9])?$)"};
  Pattern zone{R"(^[0-9A-Za-z.:-]+$)"};
  Pattern uuid{R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)"};
  Pattern decimal{R"(^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)"};
};

// A function-local static, so the patterns are built once, on the first call; the flag below
// forces that call at start-up.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compiled at start-up, before any subscription is read.
[[maybe_unused]] const bool kPatternsReady = (patterns(), true);

// Base64 digit values of both alphabets; -1 for anything else, "=" included.
constexpr std::array<int8_t, 256> kBase64 = [] {
  // Zero-filled and then set to -1, so every byte outside both alphabets reads as negative.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = int8_t(i);
    t['a' + i] = int8_t(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = int8_t(52 + i);
  // Both alphabets share one table, so a text may mix them, as in "+/-_".
  t['+'] = t['-'] = 62;
  t['/'] = t['_'] = 63;
  return t;
}();

// Uses two paths. When no digit is pending and four bytes remain, a whole group is decoded at
// once. Anything else (a line break, '=', a short tail or a bad byte) goes byte by byte through
// acc. Example: for seven digits, the fast path turns the first four into three bytes, then the
// last three collect in acc and the tail switch adds two more.
Result<std::string> decodeBase64(std::string_view text, bool skipLineBreaks) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  // Each group of four gives three bytes and the tail at most two, so n/4*3+3 bounds every write
  // through o. The string is cut to size at the end.
  out.resize(n / 4 * 3 + 3);
  char* o = out.data();
  uint32_t acc = 0;
  int have = 0;  // digits in acc
  size_t digits = 0, pad = 0;
  size_t i = 0;
  while (i < n) {
    if (have == 0 && i + 4 <= n) {
      const int a = kBase64[p[i]], b = kBase64[p[i + 1]], c = kBase64[p[i + 2]], d = kBase64[p[i + 3]];
      // The OR of the four values is negative if any of them is -1. After an '=' the fast path is
      // closed, so the slow path refuses the digits that follow.
      if ((a | b | c | d) >= 0 && pad == 0) {
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        o[0] = char(v >> 16);
        o[1] = char(v >> 8);
        o[2] = char(v);
        o += 3;
        i += 4;
        digits += 4;
        continue;
      }
    }
    const unsigned char ch = p[i++];
    // Only the line-break variant skips these; the plain decoder refuses them below as
    // non-alphabet bytes.
    if (skipLineBreaks && (ch == '\r' || ch == '\n')) continue;
    if (ch == '=') {
      // A third '=' fails, but the count is not matched against the pending digits, so QQ, QQ= and
      // QQ== decode alike.
      if (++pad > 2) return invalid();
      continue;
    }
    const int v = kBase64[ch];
    // A digit after any '=' is refused, so padding can only end the text.
    if (v < 0 || pad > 0) return invalid();
    acc = acc << 6 | uint32_t(v);
    ++digits;
    if (++have == 4) {
      *o++ = char(acc >> 16);
      *o++ = char(acc >> 8);
      *o++ = char(acc);
      acc = 0;
      have = 0;
    }
  }
  // Empty input, and input of only padding or line breaks, has no digits and is refused.
  if (digits == 0) return invalid();
  // Encoding the bytes again gives the same text exactly when the bits past the
  // last byte are zero.
  switch (have) {
    // One pending digit holds six bits, less than a byte, so a text of 4n+1 digits is refused.
    case 1:
      return invalid();
    case 2:
      // Two digits hold 12 bits: the top eight form the byte and the low four must be zero.
      if (acc & 0xF) return invalid();
      *o++ = char(acc >> 4);
      break;
    case 3:
      // Three digits hold 18 bits: two bytes plus two spare bits that must be zero.
      if (acc & 0x3) return invalid();
      *o++ = char(acc >> 10);
      *o++ = char(acc >> 2);
      break;
    default:
      break;
  }
  out.resize(size_t(o - out.data()));
  return out;
}


// Only A to Z change; bytes of 0x80 and above pass untouched, so UTF-8 sequences stay intact.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c | 0x20);
  }
  return out;
}

// Number() of a text, by the web platform's StringToNumber; nullopt for NaN.
std::optional<double> textToNumber(std::string_view raw) {
  // Trims by the web platform's whitespace set first, so " 443 " reads as 443.
  std::string_view s = jsTrim(raw);
  // The prefixed forms need a leading 0 with no sign before it, so "+0x1BB" falls through to the
  // decimal pattern and fails there.
  if (s.size() >= 2 && s[0] == '0') {
    int base = 0;
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      default: break;
    }
    if (base != 0) {
      const std::string_view digits = s.substr(2);
      // An empty digit run and '_' separators are refused; from_chars itself takes neither a
      // prefix nor a sign.
      if (digits.empty() || digits.find('_') != std::string_view::npos) return std::nullopt;
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // A character that is not a digit of the base leaves end short of the text, which Number()
      // treats as NaN.
      if (end != digits.data() + digits.size()) return std::nullopt;
      // Past 64 bits the value is far outside every range a caller accepts.
      if (ec == std::errc::result_out_of_range) return HUGE_VAL;
      if (ec != std::errc()) return std::nullopt;
      return double(v);
    }
  }
  // Plain digits, the common case, need neither the pattern nor a double parse.
  if (!s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos) {
    uint32_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return double(v);
  }
  // The pattern admits forms such as 443., .443e3 and 4.43e2. It keeps out inf and nan, which
  // from_chars would otherwise accept.
  if (!patterns().decimal.FullMatch(s)) return std::nullopt;
  // from_chars accepts a leading minus but not a plus, so the plus is dropped.
  if (s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An overflowing exponent such as 1e400 sets result_out_of_range and gives no number.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// String() of a double, never in exponent form.
void appendPlainNumber(std::string& out, double v) {
  // Zero, -0 included, prints as 0, as String(-0) does.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  // Fixed form of the largest double has 309 integer digits, and the smallest subnormal takes 326
  // characters, so 400 holds any finite value.
  char buf[400];
  // With no precision given, fixed form still uses the shortest digits that read back to the same
  // double, so 2.5e-6 gives 0.0000025.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// String() with numbers never in exponent form.
void appendStringOf(std::string& out, const JSONValue& v) {
  // appendValueString walks arrays and objects as String() does; only each number token is
  // rewritten here.
  appendValueString(out, v, [](std::string& o, std::string_view token) {
    if (std::optional<double> d = jsonNumberToDouble(token)) {
      appendPlainNumber(o, *d);
    } else {
      o += token;  // the reader keeps only numbers that read
    }
  });
}

void appendHex(std::string& out, const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
}

// Writes a leading comma, so a member may only follow one already written; that is why
// connectionJSON opens with protocol.
void member(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  appendJSString(out, key);
  out.push_back(':');
  appendJSString(out, value);
}

// A value held as the empty text is still written; only a missing value is left out.
void optionalMember(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) member(out, key, *value);
}

const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One context per thread, reused: setting one up costs more than hashing a record.
EVP_MD_CTX* digestContext() {
  // Being thread_local, no two threads share a context, and the unique_ptr frees it when its
  // thread ends.
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) { return decodeBase64(text, false); }

// Uses the same decoder; the flag only skips CR and LF bytes wherever they stand, even between two
// '=' signs.
Result<std::string> decodeBase64SkippingLineBreaks(std::string_view text) {
  return decodeBase64(text, true);
}

Result<std::string_view> subscriptionUTF8(std::string_view bytes) {
  // The whole input, mark included, is validated before the mark is dropped. Only one mark is
  // removed, so a second one stays.
  if (!validUTF8(bytes)) return invalid();
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // A view into the caller's bytes, valid only while those bytes are.
  return bytes;
}

Result<std::string> subscriptionField(const LinkValue& value, size_t maxUnits) {
  if (!value.IsString()) return invalid();
  const std::string_view text = value.Text();
  // Length is counted in UTF-16 units, so a character outside the Basic Multilingual Plane costs
  // two.
  if (text.empty() || jsUTF16Length(text) > maxUnits) return invalid();
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so this check only catches ASCII
  // controls; DEL and C1 controls pass.
  for (unsigned char c : text) {
    if (c < 0x20) return invalid();
  }
  return std::string(text);
}

Result<int64_t> subscriptionPort(const LinkValue& value) {
  std::optional<double> number;
  if (value.IsNull() || value.IsObject()) return invalid();
  if (value.IsNumber()) {
    number = jsonNumberToDouble(value.Text());
  } else if (value.IsString()) {
    number = textToNumber(value.Text());
  } else if (value.IsBool()) {
    // Number(true) is 1, a valid port; false gives 0 and is refused below.
    number = value.Bool() ? 1.0 : 0.0;
  } else if (value.IsArray()) {
    // An array converts through String() first. [443] becomes "443", [443,1] becomes "443,1" and
    // fails, and [] becomes an empty text that gives no number.
    number = textToNumber(subscriptionJSString(value));
  }
  // NaN, infinities and fractions such as 443.5 are refused before the range check.
  if (!number || !std::isfinite(*number) || *number != std::trunc(*number)) return invalid();
  if (*number < 1 || *number > 65535) return invalid();
  return static_cast<int64_t>(*number);
}

Result<std::string> subscriptionHostname(const LinkValue& value) {
  Result<std::string> field = subscriptionField(value, 256);
  if (!field) return field;
  std::string_view text = *field;
  // Each bracket is dropped on its own, so an unmatched one is removed too.
  if (text.starts_with('[')) text.remove_prefix(1);
  if (text.ends_with(']')) text.remove_suffix(1);
  bool accepted = false;
  if (ParseIPv4(text)) {
    accepted = true;
  } else if (std::optional<ParsedIPv6> v6 = ParseIPv6(text)) {
    // An IPv6 zone must match the zone pattern; without a zone the address is accepted as it is.
    accepted = !v6->Zone || patterns().zone.FullMatch(*v6->Zone);
  }
  // A text that is no address must be a name of at most 253 bytes matching the pattern, so a
  // trailing dot or a leading hyphen fails.
  if (!accepted && (text.size() > 253 || !patterns().hostname.FullMatch(text))) return invalid();
  // Lower-cases addresses and their zones as well as names.
  return lowerASCII(text);
}

Result<std::string> subscriptionCredential(const LinkValue& value) {
  Result<std::string> field = subscriptionField(value, 256);
  if (!field) return field;
  if (!patterns().uuid.FullMatch(*field)) return invalid();
  return lowerASCII(*field);
}

bool jsTruthy(const LinkValue& value) {
  if (value.IsNull()) return false;
  if (value.IsBool()) return value.Bool();
  // Text from a URL and JSON strings both count as true unless empty, so "0" and "false" are true.
  if (value.IsString()) return !value.Text().empty();
  if (value.IsNumber()) {
    std::optional<double> d = jsonNumberToDouble(value.Text());
    // A token that gives no double counts as false, as zero and -0 do.
    return d && *d != 0;
  }
  return true;  // arrays and objects, also empty ones
}

std::string subscriptionJSString(const LinkValue& value) {
  if (value.Absent()) return "null";
  if (value.IsString()) return std::string(value.Text());
  std::string out;
  appendStringOf(out, value.JSON());
  return out;
}

// Decodes all escapes into bytes before checking UTF-8 once, so a character split over several %XX
// escapes is rebuilt first.
std::string queryDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // '+' means a space only before decoding; an escaped %2B stays a plus.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      bytes.push_back(char(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(char(c));
    }
  }
  if (validUTF8(bytes)) return bytes;
  return replacementUTF8(bytes);
}

// The range for the second byte follows the well-formed UTF-8 table. E0 and F0 raise its floor and
// ED and F4 lower its ceiling, which rules out overlong forms, surrogates and code points past
// U+10FFFF.
std::string replacementUTF8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; the first that does not starts
    // over as a new character.
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      const unsigned char c = p[j];
      if (c < lo || c > hi) break;
      // Only the byte after the lead has the narrowed range; later ones take 80 to BF.
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.data() + i, j - i);
    } else {
      // A truncated sequence gives one replacement however many bytes it had. For ED A0 80, A0 is
      // past ED's ceiling, so each of the three bytes becomes its own replacement.
      out += kReplacement;
    }
    // j stops at the offending byte, and the next pass reads it as a fresh start.
    i = j;
  }
  return out;
}

// Splits on '/', keeps each segment's escaped text, and folds case and %2e only to test for dot
// segments. Example: /a/b/../c gives the segments "", a, b, .. and c; the .. drops b, which leaves
// /a/c.
std::string subscriptionURLPath(std::string_view escapedPath) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = escapedPath.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment =
        escapedPath.substr(start, last ? std::string_view::npos : slash - start);
    // Only a segment of 1 to 6 bytes can spell "." or ".." (escaped or not).
    std::string folded;
    if (segment.size() <= 6) {
      folded = lowerASCII(segment);
      for (size_t at; (at = folded.find("%2e")) != std::string::npos;) folded.replace(at, 3, ".");
    }
    const bool dot = folded == "." || folded == "..";
    if (!dot) {
      out.push_back(segment);
    } else {
      // The > 1 test keeps the leading empty segment of an absolute path, so /.. stays /.
      if (folded == ".." && out.size() > 1) out.pop_back();
      // A trailing dot segment leaves a directory behind: /a/.. becomes / and /a/%2e becomes /a/.
      if (last) out.emplace_back();
    }
    if (last) break;
    start = slash + 1;
  }
  std::string joined;
  joined.reserve(escapedPath.size());
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined.push_back('/');
    joined += out[k];
  }
  return joined;
}

// Pieces are split on '&' and empty ones skipped. The name runs to the first '=' and the value
// keeps any later '=' signs; a piece with no '=' gets an empty value.
Result<QueryParams> subscriptionQuery(std::string_view rawQuery) {
  QueryParams params;
  size_t start = 0;
  // The <= lets the piece after the last '&' be read; an empty query reads one empty piece and
  // gives no parameters.
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view piece = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name = queryDecode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : queryDecode(piece.substr(eq + 1));
    // Duplicates are judged after decoding and by exact case, so a and %61 collide but a and A do
    // not.
    if (!params.emplace(std::move(name), std::move(value)).second) return invalid();
  }
  return params;
}

std::string canonicalURLHost(std::string_view host) {
  std::optional<ParsedIPv6> v6 = ParseIPv6(host);
  if (!v6) return std::string(host);
  const IPv6Address& a = v6->Address;
  bool mapped = a[10] == 0xFF && a[11] == 0xFF;
  for (size_t k = 0; k < 10 && mapped; ++k) mapped = a[k] == 0;
  if (mapped) {
    // The mapped form is written without a zone.
    std::string out = "::ffff:";
    char buf[8];
    // to_chars in base 16 writes lower case with no leading zeros; a 16-bit group needs at most
    // four of the eight bytes.
    auto r = std::to_chars(buf, buf + sizeof buf, unsigned(a[12] << 8 | a[13]), 16);
    out.append(buf, r.ptr);
    out.push_back(':');
    r = std::to_chars(buf, buf + sizeof buf, unsigned(a[14] << 8 | a[15]), 16);
    out.append(buf, r.ptr);
    return out;
  }
  std::string out = FormatIPv6(a);
  // The zone keeps its case; only the address part is normalised.
  if (v6->Zone) {
    out.push_back('%');
    out += *v6->Zone;
  }
  return out;
}

// The members go out in a fixed order: protocol, host, port, credential, transport, security, tcp,
// udp, ipv6, then the protocol's own members. Other fields of the node never reach the record.
std::string connectionJSON(const ProxyNode& node, bool explicitFingerprint) {
  std::string out;
  out.reserve(256 + node.Host.size() + node.Credential.size() + node.WSPath.value_or("").size() +
              node.Method.value_or("").size());
  out += "{\"protocol\":";
  appendJSString(out, node.Protocol);
  member(out, "host", node.Host);
  out += ",\"port\":";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, node.Port);
  out.append(buf, r.ptr);
  member(out, "credential", node.Credential);
  member(out, "transport", node.Transport);
  member(out, "security", node.Security);
  out += node.TCP ? ",\"tcp\":true" : ",\"tcp\":false";
  out += node.UDP ? ",\"udp\":true" : ",\"udp\":false";
  member(out, "ipv6", node.IPv6);
  // vmess writes method, sni, wsHost, wsPath and fingerprint, and shadowsocks writes only method.
  // Every other protocol writes sni, flow, publicKey, shortId and fingerprint.
  if (node.Protocol == "vmess") {
    optionalMember(out, "method", node.Method);
    optionalMember(out, "sni", node.SNI);
    optionalMember(out, "wsHost", node.WSHost);
    optionalMember(out, "wsPath", node.WSPath);
    optionalMember(out, "fingerprint", node.Fingerprint);
  } else if (node.Protocol == "shadowsocks") {
    optionalMember(out, "method", node.Method);
  } else {
    optionalMember(out, "sni", node.SNI);
    optionalMember(out, "flow", node.Flow);
    // With explicitFingerprint the fingerprint comes before publicKey, otherwise after shortId;
    // the two orders give different ids.
    if (explicitFingerprint) optionalMember(out, "fingerprint", node.Fingerprint);
    optionalMember(out, "publicKey", node.PublicKey);
    optionalMember(out, "shortId", node.ShortID);
    if (!explicitFingerprint) optionalMember(out, "fingerprint", node.Fingerprint);
  }
  out.push_back('}');
  return out;
}

std::string subscriptionHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = digestContext();
  // EVP_DigestInit_ex2 resets the reused context, so each call starts a fresh hash.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx, digest, &len) != 1 ||
      len != 32) {
    // Only an allocation failure inside the library gets here; the process
    // cannot go on without its digest.
    std::abort();
  }
  std::string out;
  out.reserve(64);
  appendHex(out, digest, len);
  return out;
}

}  // namespace kestrune
