/*
 * Turns text into one canonical https URL and checks it against trusted origins. parseURL splits
 * the text into views over the input, with parseAuthority, validIPLiteral and escapedOK checking
 * each part's bytes. HTTPSURL then applies the https rules and rebuilds host, port (canonicalPort)
 * and path (canonicalPath) into a CanonicalURL, whose Text joins them. TrustedURL compares that
 * canonical host and port with each origin's in turn; MirrorURLs splices other host-port texts
 * into the raw primary; TrustedMirrors hands MirrorURLs canonical inputs, so that two spellings of
 * one host compare equal.
 */
#include "core/service/trust.h"
#include "core/foundation/ascii.h"

#include <charconv>
#include <optional>

namespace kestrune {

namespace {




// Character classes of the generic URL syntax, built on uriUnreserved and uriSubDelim; each adds
// the bytes its part may hold unescaped, so pathChar is pchar plus '/', and fragmentChar adds '?'
// as well.
bool regNameChar(unsigned char c) { return uriUnreserved(c) || uriSubDelim(c); }
bool userinfoChar(unsigned char c) { return regNameChar(c) || c == ':'; }
bool pchar(unsigned char c) { return regNameChar(c) || c == ':' || c == '@'; }
bool pathChar(unsigned char c) { return pchar(c) || c == '/'; }
bool fragmentChar(unsigned char c) { return pchar(c) || c == '/' || c == '?'; }

// Every byte is allowed as it stands or begins a well-formed percent escape.
template <typename Allowed>
bool escapedOK(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // i + 2 >= size means fewer than two bytes follow the '%': for "a%2" (size 3) at i = 1, 3 >=
      // 3 refuses it; for "%41" at i = 0, 2 >= 3 is false, so it passes.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// Decodes each well-formed escape to its byte and copies every other byte; any malformed escape
// gives nullopt, and so does a failed decode in canonicalPath.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    // The high digit is shifted four bits above the low one: %2E gives 2 << 4 | 14 = 46, the byte
    // '.'.
    out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An absolute URL split by RFC 3986's generic syntax; every view points into
// the parsed text. The query is only cut out, never examined.
struct URLParts {
  std::string_view scheme;
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string_view userinfo;
  std::string_view hostPort;  // host and port exactly as written
  std::string_view host;      // with the brackets of an IP literal
  bool hasPort = false;
  std::string_view port;      // digits, possibly none
  std::string_view path;      // escaped, as written
  bool hasQuery = false;
  std::string_view query;
  bool hasFragment = false;
  std::string_view fragment;
};

// IPv6address, or IPv6address "%25" ZoneID (RFC 6874). Future IP literal
// versions are refused: nothing here could use them, and the canonical host
// would lose their brackets.
bool validIPLiteral(std::string_view literal) {
  const size_t pct = literal.find('%');
  if (pct != std::string_view::npos) {
    const std::string_view zone = literal.substr(pct);
    // The zone must start with the escaped form "%25" and must not be empty; its remaining bytes
    // are unreserved or escapes.
    if (!zone.starts_with("%25") || zone.size() == 3 || !escapedOK(zone.substr(3), uriUnreserved)) {
      return false;
    }
  }
  return ParseIPv6(literal.substr(0, pct)).has_value();
}

bool parseAuthority(std::string_view authority, URLParts& u) {
  std::string_view hostPort = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = authority.substr(0, at);
    if (!escapedOK(u.userinfo, userinfoChar)) return false;
    hostPort = authority.substr(at + 1);
  }
  u.hostPort = hostPort;
  std::string_view after;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || !validIPLiteral(hostPort.substr(1, close - 1))) return false;
    u.host = hostPort.substr(0, close + 1);
    after = hostPort.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
  } else {
    // A reg-name cannot hold ':', so the first colon starts the port; with none, substr(0, npos)
    // keeps the whole text as the host.
    const size_t colon = hostPort.find(':');
    u.host = hostPort.substr(0, colon);
    if (!escapedOK(u.host, regNameChar)) return false;
    if (colon != std::string_view::npos) after = hostPort.substr(colon);
  }
  if (!after.empty()) {
    u.hasPort = true;
    u.port = after.substr(1);
    for (unsigned char c : u.port) {
      if (!isDigit(c)) return false;
    }
  }
  return true;
}

std::optional<URLParts> parseURL(std::string_view text) {
  URLParts u;
  // The scheme runs to the first ':' and must start with a letter; a colon at index 0 would leave
  // it empty and is refused.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (unsigned char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!escapedOK(u.fragment, fragmentChar)) return std::nullopt;
  }
  // The query is cut off before the authority is split and is never passed to escapedOK; HTTPSURL
  // screens its bytes later.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    if (!parseAuthority(authority, u)) return std::nullopt;
  }
  if (!escapedOK(rest, pathChar)) return std::nullopt;
  u.path = rest;
  return u;
}

// The escaped path with dot segments resolved, judged on their unescaped text.
std::optional<std::string> canonicalPath(std::string_view escaped) {
  if (escaped.empty()) escaped = "/";
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    const size_t slash = escaped.find('/', start);
    segments.push_back(escaped.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // out starts with the empty root segment, which ".." never pops; a final "." or ".." pushes an
  // empty segment so the result ends in '/'. For /a/./b/../c, out goes ["",a], ["",a,b], ["",a],
  // ["",a,c], and the join gives /a/c.
  std::vector<std::string_view> out{std::string_view{}};
  for (size_t j = 1; j < segments.size(); ++j) {
    const bool last = j + 1 == segments.size();
    auto decoded = percentDecode(segments[j]);
    if (!decoded) return std::nullopt;
    if (*decoded == ".") {
      if (last) out.emplace_back();
    } else if (*decoded == "..") {
      if (out.size() > 1) out.pop_back();
      if (last) out.emplace_back();
    } else {
      // Kept segments stay escaped; only the dot-segment test uses the decoded text, so %2E%2E
      // counts as "..".
      out.push_back(segments[j]);
    }
  }
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  if (joined.empty()) joined = "/";
  if (!percentDecode(joined)) return std::nullopt;
  return joined;
}

// Decimal digits to a port text: 443 and an empty port give none.
std::optional<std::string> canonicalPort(std::string_view digits) {
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // Leading zeros were stripped first, keeping one digit, so 0000443 is judged as 443; more than
  // five digits left cannot fit 65535 and are refused before from_chars runs.
  if (digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  if (!digits.empty()) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  if (value > 65535) return std::nullopt;
  if (digits.empty() || value == 443) return std::string();
  return std::string(digits);
}

}  // namespace

std::string CanonicalURL::HostPort() const { return Port.empty() ? Host : Host + ":" + Port; }

std::string_view CanonicalURL::Hostname() const {
  std::string_view h = Host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string ipv6URLHost(const IPv6Address& address) { return FormatIPv6(address); }

Result<CanonicalURL> HTTPSURL(std::string_view text) {
  auto parsed = parseURL(text);
  if (!parsed) return Fail(kInvalidInput);
  const URLParts& u = *parsed;

  // Screens the whole text, including the query that the parser never examined, for backslash,
  // space and control bytes below 0x20.
  for (unsigned char c : text) {
    if (c == '\\' || c == ' ' || c < 0x20) return Fail(kInvalidInput);
  }
  if (!equalsIgnoreCase(u.scheme, "https")) return Fail(kInvalidInput);
  if (!u.hasAuthority || u.host.empty() || !u.fragment.empty()) return Fail(kInvalidInput);

  // The path is already known to be well escaped, so each '%' has two hex digits. An escaped '/',
  // '\\' or NUL is refused, so decoding can never add a separator: /a%2Fb fails.
  for (size_t i = 0; i + 2 < u.path.size(); ++i) {
    if (u.path[i] != '%') continue;
    const int byte = hexValue(u.path[i + 1]) << 4 | hexValue(u.path[i + 2]);
    if (byte == '/' || byte == '\\' || byte == 0) return Fail(kInvalidInput);
    i += 2;
  }

  if (u.hasUserinfo) {
    const size_t colon = u.userinfo.find(':');
    const std::string_view user = u.userinfo.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view{} : u.userinfo.substr(colon + 1);
    if (!user.empty() || !password.empty()) return Fail(kInvalidInput);
  }

  CanonicalURL out;
  out.Scheme = "https";

  std::string_view bare = u.host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  std::string host(bare);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (unsigned char c : host) {
    if (c >= 0x7F) return Fail(kInvalidInput);
  }
  if (host.empty()) return Fail(kInvalidInput);

  if (host.find(':') == std::string::npos) {
    // The set includes '%', so a percent-escaped host such as ex%41mple.com is refused here rather
    // than decoded.
    if (host.find_first_of(std::string_view(" #%/<>?@[\\]^|")) != std::string::npos) {
      return Fail(kInvalidInput);
    }
    // A numeric last label makes the host an address, and then only the
    // canonical dotted form is taken: resolvers read 010, 0x1f or 1.2.3
    // differently from one another.
    std::string_view trimmed = host;
    if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    const size_t dot = trimmed.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? trimmed : trimmed.substr(dot + 1);
    bool numeric = !last.empty();
    for (unsigned char c : last) numeric = numeric && isDigit(c);
    bool hex = last.size() >= 2 && last[0] == '0' && last[1] == 'x';
    for (unsigned char c : last.substr(hex ? 2 : 0)) hex = hex && isHex(c);
    // The trim applied only to the label test; ParseIPv4 sees the full host, so 1.2.3.4. is
    // refused while example.com. is kept. example.123 is refused and example.1a is accepted.
    if ((numeric || hex) && !ParseIPv4(host)) return Fail(kInvalidInput);
    out.Host = std::move(host);
  } else {
    auto ip = ParseIPv6(host);
    if (!ip || ip->Zone) return Fail(kInvalidInput);
    out.Host = "[" + ipv6URLHost(ip->Address) + "]";
  }

  // An empty port after ":" is the default port (RFC 3986, 6.2.3).
  if (u.hasPort) {
    auto port = canonicalPort(u.port);
    if (!port) return Fail(kInvalidInput);
    out.Port = std::move(*port);
  }

  auto path = canonicalPath(u.path);
  if (!path) return Fail(kInvalidInput);
  out.Path = std::move(*path);

  out.HasQuery = u.hasQuery;
  out.Query = std::string(u.query);

  out.Text = "https://" + out.HostPort() + out.Path;
  if (out.HasQuery) out.Text += "?" + out.Query;
  return out;
}

Result<std::string> TrustedURL(std::string_view text, std::span<const std::string> origins) {
  auto url = HTTPSURL(text);
  if (!url) return Fail(url.error());
  const std::string hostPort = url->HostPort();
  for (const std::string& origin : origins) {
    auto o = HTTPSURL(origin);
    // Origins are canonicalised in order as they are reached; the first one that fails ends the
    // search with its error, and origins after a match are never parsed.
    if (!o) return Fail(o.error());
    if (o->Scheme == url->Scheme && o->HostPort() == hostPort && o->Path == "/" && o->Query.empty()) {
      return url->Text;
    }
  }
  return Fail(kInvalidInput);
}

std::vector<std::string> MirrorURLs(std::string_view primary, std::span<const std::string> origins) {
  std::vector<std::string> out{std::string(primary)};
  auto p = parseURL(primary);
  // Without an authority there is no host and port to replace.
  if (!p || !p->hasAuthority) return out;
  const size_t at = static_cast<size_t>(p->hostPort.data() - primary.data());
  const std::string_view before = primary.substr(0, at);
  const std::string_view after = primary.substr(at + p->hostPort.size());
  for (const std::string& origin : origins) {
    auto o = parseURL(origin);
    // Host and port are compared as written: A.example differs from a.example and yields a mirror,
    // which TrustedMirrors avoids by canonicalising first.
    if (!o || !equalsIgnoreCase(o->scheme, "https") || o->hostPort == p->hostPort) continue;
    std::string mirror;
    mirror.reserve(before.size() + o->hostPort.size() + after.size());
    mirror.append(before).append(o->hostPort).append(after);
    out.push_back(std::move(mirror));
  }
  return out;
}

Result<std::vector<std::string>> TrustedMirrors(std::string_view url, std::span<const std::string> origins) {
  Result<std::string> primary = TrustedURL(url, origins);
  if (!primary) return Fail(primary.error());
  // TrustedURL has canonicalised every origin up to the match; the rest may
  // still fail to parse, and MirrorURLs skips those as before.
  std::vector<std::string> canonical;
  canonical.reserve(origins.size());
  for (const std::string& origin : origins) {
    Result<CanonicalURL> o = HTTPSURL(origin);
    canonical.push_back(o ? "https://" + o->HostPort() + "/" : origin);
  }
  return MirrorURLs(*primary, canonical);
}

}  // namespace kestrune
