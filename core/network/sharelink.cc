#include "core/network/sharelink.h"
#include "core/foundation/ascii.h"

#include <array>
#include <charconv>
#include <optional>

#include "core/foundation/json.h"
#include "core/foundation/netaddr.h"
#include "core/foundation/validation.h"

namespace kestrune {

namespace {

// The single error every structural rejection in this code returns, apart from errors that
// LINK_TRY passes through from helpers.
std::unexpected<Error> invalid() { return Fail(kSubscriptionInvalid); }

// A failed step of a grammar ends the link.
#define LINK_TRY(var, expr)                    \
  auto var = (expr);                           \
  if (!var) return std::unexpected(var.error())

// publicKey needs exactly 43 characters of the URL-safe base64 alphabet; shortID needs an even
// count of hex digits, any case, from zero to sixteen, so an empty string matches.
struct Patterns {
  Pattern publicKey{R"(^[A-Za-z0-9_-]{43}$)"};
  Pattern shortID{R"((?i)^(?:[a-f0-9]{2}){0,8}$)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Calling patterns() during static initialization builds both patterns before any link is read,
// and every later call returns the same static object.
[[maybe_unused]] const bool kPatternsReady = (patterns(), true);

// A linear equality scan, so an empty set always gives false.
bool among(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (value == s) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// VMess.

// The accepted keys; a member's slot in VMessObject is its place here.
enum VMessKey { kV, kPS, kAdd, kPort, kID, kAid, kScy, kNet, kType, kHost, kPath, kTLS, kSNI, kALPN, kFP,
                // kVMessKeys must list the names in exactly this enum order, because vmessObject
                // stores a member at the index where its name is found.
                kAllowInsecure, kPCS, kVMessKeyCount };
constexpr std::string_view kVMessKeys[kVMessKeyCount] = {
    "v", "ps", "add", "port", "id", "aid", "scy", "net", "type", "host", "path", "tls", "sni", "alpn", "fp",
    "allowInsecure", "pcs"};

// The members of a VMess object by key, read in one pass.
struct VMessObject {
  // A key missing from the object keeps its slot's default LinkValue; vmessCompatible relies on
  // Absent() to tell those apart.
  std::array<LinkValue, kVMessKeyCount> members;
  const LinkValue& operator[](VMessKey key) const { return members[key]; }
};

// Nothing when a key is not one of the seventeen.
std::optional<VMessObject> vmessObject(const JSONValue& doc) {
  VMessObject o;
  // Each key is found by a linear search, so one unknown key rejects the whole object. If the
  // document yields the same key twice, the later value replaces the earlier one.
  for (size_t i = 0; i < doc.Size(); ++i) {
    const std::string_view key = doc.KeyAt(i);
    size_t k = 0;
    while (k < kVMessKeyCount && kVMessKeys[k] != key) ++k;
    if (k == kVMessKeyCount) return std::nullopt;
    o.members[k] = LinkValue(doc.ValueAt(i));
  }
  return o;
}

// Compares the parsed numeric value, so "0", "0.0" and "-0" all count as zero, while text that
// does not parse counts as nonzero.
bool numberIsZero(const LinkValue& v) {
  std::optional<double> d = jsonNumberToDouble(v.Text());
  return d && *d == 0;
}

// True only when the object fits the WebSocket-over-TLS template: aid null or rendering as "0",
// net "ws", tls "tls", scy absent or a listed cipher, type falsy or "none", alpn and pcs falsy,
// and allowInsecure harmless.
bool vmessCompatible(const VMessObject& o) {
  const LinkValue& aid = o[kAid];
  if (!aid.IsNull() && subscriptionJSString(aid) != "0") return false;
  const LinkValue& net = o[kNet];
  if (!net.IsString() || net.Text() != "ws") return false;
  const LinkValue& tls = o[kTLS];
  if (!tls.IsString() || tls.Text() != "tls") return false;
  const LinkValue& scy = o[kScy];
  if (!scy.Absent() &&
      !(scy.IsString() && among(scy.Text(), {"", "auto", "aes-128-gcm", "chacha20-poly1305"}))) {
    return false;
  }
  const LinkValue& type = o[kType];
  if (jsTruthy(type) && !(type.IsString() && type.Text() == "none")) return false;
  if (jsTruthy(o[kALPN])) return false;
  const LinkValue& insecure = o[kAllowInsecure];
  // Only absence, false, the string "0" or a numeric zero pass, so a string "false" or "no" makes
  // the link incompatible.
  const bool harmless = insecure.Absent() || (insecure.IsBool() && !insecure.Bool()) ||
                        (insecure.IsString() && insecure.Text() == "0") ||
                        (insecure.IsNumber() && numberIsZero(insecure));
  if (!harmless) return false;
  return !jsTruthy(o[kPCS]);
}

// ---------------------------------------------------------------------------
// URLs.




// The bytes a percent-escaped text stands for; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out.push_back(char(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// A share link split by the generic URL syntax. Userinfo and host hold only the
// characters that syntax allows them; path, query and fragment any byte but a
// control character. Escapes are decoded everywhere but in the path and query.
struct LinkURL {
  std::string_view scheme;
  std::string user;
  std::string password;
  std::string host;  // without brackets
  bool bracketed = false;
  bool hasPort = false;
  std::string_view port;  // decimal digits, maybe none
  std::string_view path;  // escaped
  std::string_view query;
  std::string fragment;
};

std::optional<LinkURL> parseLinkURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  LinkURL u;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  u.scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::optional<std::string> fragment = percentDecode(rest.substr(hash + 1));
    if (!fragment) return std::nullopt;
    u.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = rest.substr(slash);
    // The path stays escaped; decoding here only rejects a malformed escape.
    if (!percentDecode(u.path)) return std::nullopt;
  }

  // Splits at the last '@', so an earlier '@' stays inside userinfo and must then pass the
  // character check.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;  // no userinfo
  const std::string_view userinfo = authority.substr(0, at);
  for (unsigned char c : userinfo) {
    if (!uriUnreserved(c) && !uriSubDelim(c) && c != ':' && c != '%') return std::nullopt;
  }
  // The user ends at the first ':'. Without a colon the password is empty, the same result as
  // "user:", and shadowsocksRules reads an empty password as the base64 form.
  const size_t colon = userinfo.find(':');
  std::optional<std::string> user = percentDecode(userinfo.substr(0, colon));
  std::optional<std::string> password =
      percentDecode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
  if (!user || !password) return std::nullopt;
  u.user = std::move(*user);
  u.password = std::move(*password);

  const std::string_view hostPort = authority.substr(at + 1);
  std::string_view after;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = hostPort.substr(1, close - 1);
    // An IPv6 address; a zone is refused by every reader of these links.
    if (literal.find('%') != std::string_view::npos || !ParseIPv6(literal)) return std::nullopt;
    u.host = std::string(literal);
    u.bracketed = true;
    after = hostPort.substr(close + 1);
  } else {
    // An unbracketed host ends at the first ':'. Its characters are checked before decoding, so
    // escapes can still yield ':' or '%', which readURLLink rejects afterward.
    const size_t portColon = hostPort.find(':');
    const std::string_view raw = hostPort.substr(0, portColon);
    for (unsigned char c : raw) {
      if (!uriUnreserved(c) && !uriSubDelim(c) && c != '%') return std::nullopt;
    }
    std::optional<std::string> host = percentDecode(raw);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
    if (portColon != std::string_view::npos) after = hostPort.substr(portColon);
  }
  // Whatever follows the host must start with ':'. Example: "host:" sets hasPort with an empty
  // port, and "[::1]x" is rejected.
  if (!after.empty()) {
    if (after[0] != ':') return std::nullopt;
    u.hasPort = true;
    u.port = after.substr(1);
    for (unsigned char c : u.port) {
      if (!isDigit(c)) return std::nullopt;
    }
  }
  return u;
}

// The only query names a vless or trojan link may carry; any other name makes readURLLink reject
// the link.
constexpr std::string_view kURLParams[] = {
    "type", "security",   "sni",          "flow",        "pbk",      "sid",
    "fp",   "encryption", "host",         "path",        "headerType", "quicSecurity",
    "serviceName",        "insecure",     "allowInsecure", "pcs",    "peer"};

bool urlParam(std::string_view name) {
  for (std::string_view k : kURLParams) {
    if (k == name) return true;
  }
  return false;
}

// Takes two forms: plain "method:password" userinfo, or a user holding base64 of "method:password"
// with no password. Example: user "aes-256-gcm" and password "pw" give method "aes-256-gcm". The
// split is at the first ':', so the password may contain colons. An empty method is invalid, while
// an unlisted method is kept but flagged.
Status shadowsocksRules(ShareLink& link, const LinkURL& u) {
  ProxyNode& node = link.Node;
  node.Protocol = "shadowsocks";
  std::string account;
  if (!u.password.empty()) {
    account = u.user + ":" + u.password;
  } else {
    LINK_TRY(bytes, DecodeBase64(u.user));
    LINK_TRY(text, subscriptionUTF8(*bytes));
    account = std::string(*text);
  }
  const size_t colon = account.find(':');
  if (colon == std::string::npos || colon == 0) return invalid();
  node.Method = account.substr(0, colon);
  LINK_TRY(password, subscriptionField(std::string_view(account).substr(colon + 1), 1024));
  node.Credential = std::move(*password);
  if (!among(*node.Method, {"chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"})) {
    node.Incompatibility = std::string(kReasonShadowsocksMethod);
  }
  link.Template = std::string(kTemplateShadowsocksAEAD);
  return Ok();
}

// The credential must be the user alone, with no password part. Security defaults to "tls" for
// trojan and "none" for vless, and only "tls" or "reality" is stored in Node.Security.
Status vlessTrojanRules(ShareLink& link, const LinkURL& u, const QueryParams& params) {
  ProxyNode& node = link.Node;
  if (!u.password.empty()) return invalid();
  const bool trojan = u.scheme == "trojan";
  node.Protocol = std::string(u.scheme);
  if (trojan) {
    LINK_TRY(credential, subscriptionField(u.user, 1024));
    node.Credential = std::move(*credential);
  } else {
    LINK_TRY(credential, subscriptionCredential(u.user));
    node.Credential = std::move(*credential);
  }
  auto param = [&](std::string_view name) -> const std::string* {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  };
  auto value = [&](std::string_view name) -> std::string_view {
    const std::string* v = param(name);
    return v ? std::string_view(*v) : std::string_view();
  };

  std::string_view security = trojan ? "tls" : "none";
  if (const std::string* s = param("security")) security = *s;
  if (security == "tls" || security == "reality") node.Security = std::string(security);
  std::string_view transport = value("type");
  if (transport.empty()) transport = "tcp";
  const std::string* encryption = param("encryption");
  // Example: a vless link with no parameters has security "none", so it is flagged but still gets
  // the VLESS TLS template.
  if (transport != "tcp" || (security != "tls" && security != "reality") ||
      (trojan && security != "tls") || (encryption && *encryption != "none")) {
    node.Incompatibility = std::string(kReasonTransportSecurity);
  }

  const std::string_view sni = value("sni"), peer = value("peer");
  // The fallback order is sni, then peer, then Node.Host, which readURLLink sets before calling
  // here.
  const std::string_view serverName = !sni.empty() ? sni : !peer.empty() ? peer : std::string_view(node.Host);
  LINK_TRY(sniField, subscriptionField(serverName, 256));
  node.SNI = std::move(*sniField);
  // Set also when the link leaves it out or empty: the record's flow is always present.
  node.Flow = std::string(value("flow"));

  if (!sni.empty() && !peer.empty() && sni != peer) {
    node.Incompatibility = std::string(kReasonServerNameConflict);
  }
  auto harmlessInsecure = [](std::string_view v) { return among(v, {"", "0", "false"}); };
  auto noneOrEmpty = [](std::string_view v) { return v.empty() || v == "none"; };
  // Any transport parameter this template cannot carry only flags the node; it does not reject the
  // link.
  if (!value("host").empty() || !value("path").empty() || !value("serviceName").empty() ||
      !value("pcs").empty() || !noneOrEmpty(value("headerType")) ||
      !noneOrEmpty(value("quicSecurity")) || !harmlessInsecure(value("insecure")) ||
      !harmlessInsecure(value("allowInsecure"))) {
    node.Incompatibility = std::string(kReasonSecurityParameter);
  }
  // Trojan may carry no flow at all, and vless only "xtls-rprx-vision" or none.
  if (!among(*node.Flow, {"", "xtls-rprx-vision"}) || (trojan && !node.Flow->empty())) {
    node.Incompatibility = std::string(kReasonFlow);
  }

  // The parameter's presence alone, even with an empty value, marks the fingerprint explicit.
  if (const std::string* fp = param("fp")) {
    LINK_TRY(fingerprint, subscriptionField(*fp, 256));
    node.Fingerprint = std::move(*fingerprint);
    link.ExplicitFingerprint = true;
  }

  // Reality needs "pbk", and both values must match their patterns or the link is invalid. Without
  // reality, a "pbk" or "sid" makes it invalid.
  if (security == "reality") {
    const std::string* pbk = param("pbk");
    if (pbk == nullptr) return invalid();
    LINK_TRY(publicKey, subscriptionField(*pbk, 256));
    node.PublicKey = std::move(*publicKey);
    node.ShortID = std::string(value("sid"));  // an absent or empty "sid" is the empty short id
    if (!patterns().publicKey.FullMatch(*node.PublicKey) || !patterns().shortID.FullMatch(*node.ShortID)) {
      return invalid();
    }
    link.Template = std::string(kTemplateVLESSReality);
  } else {
    if (param("pbk") || param("sid")) return invalid();
    link.Template = std::string(trojan ? kTemplateTrojanTLS : kTemplateVLESSTLS);
  }
  return Ok();
}

}  // namespace

// Numbers from one. Example: position 0 with "VMess " gives "VMess 1". Twenty-four bytes hold any
// int64 in decimal with its sign.
std::string numbered(std::string_view prefix, int64_t position) {
  std::string out(prefix);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, position + 1);
  out.append(buf, r.ptr);
  return out;
}

Status readVMessLink(std::string_view line, int64_t position, ShareLink& link) {
  if (!line.starts_with("vmess://")) return invalid();
  LINK_TRY(bytes, DecodeBase64(line.substr(8)));
  LINK_TRY(text, subscriptionUTF8(*bytes));
  // The link must hold an object whose keys are all among the seventeen VMess keys; anything else
  // is invalid.
  Result<JSONValue> doc = StrictJSON(*text, 16384);
  if (!doc || !doc->IsObject()) return invalid();
  const std::optional<VMessObject> object = vmessObject(*doc);
  if (!object) return invalid();
  const VMessObject& o = *object;

  ProxyNode& n = link.Node;
  n.Protocol = "vmess";
  LINK_TRY(host, subscriptionHostname(o[kAdd]));
  n.Host = std::move(*host);
  LINK_TRY(port, subscriptionPort(o[kPort]));
  n.Port = *port;
  LINK_TRY(credential, subscriptionCredential(o[kID]));
  n.Credential = std::move(*credential);
  // Only a non-empty string "ps" names the node; otherwise the node gets a numbered default name.
  if (const LinkValue& ps = o[kPS]; ps.IsString() && !ps.Text().empty()) {
    LINK_TRY(name, subscriptionField(ps, 256));
    n.Name = std::move(*name);
  } else {
    n.Name = numbered("VMess ", position);
  }

  // A template mismatch is only recorded, so the rest of the link is still read and checked.
  if (!vmessCompatible(o)) n.Incompatibility = std::string(kReasonVMessTemplate);

  const LinkValue& scy = o[kScy];
  // A falsy scy gives "auto"; any other value uses its JavaScript string form.
  n.Method = jsTruthy(scy) ? subscriptionJSString(scy) : "auto";
  // Numbers come out of String() without exponent, so a few bytes of "scy" can
  // stand for kilobytes of text; no cipher name is that long.
  if (jsUTF16Length(*n.Method) > kVMessMethodMaxUnits) return invalid();
  n.Transport = "ws";
  n.Security = "tls";
  // SNI prefers sni, then host, then add, while the WebSocket Host header prefers host, then sni,
  // then add; an empty or falsy path becomes "/".
  const LinkValue &sni = o[kSNI], &hostHeader = o[kHost], &add = o[kAdd];
  auto firstTruthy = [](const LinkValue& a, const LinkValue& b, const LinkValue& c) -> const LinkValue& {
    return jsTruthy(a) ? a : jsTruthy(b) ? b : c;
  };
  LINK_TRY(sniField, subscriptionField(firstTruthy(sni, hostHeader, add), 256));
  n.SNI = std::move(*sniField);
  LINK_TRY(wsHost, subscriptionField(firstTruthy(hostHeader, sni, add), 256));
  n.WSHost = std::move(*wsHost);
  const LinkValue& path = o[kPath];
  LINK_TRY(wsPath, jsTruthy(path) ? subscriptionField(path, 2048) : subscriptionField("/", 2048));
  n.WSPath = std::move(*wsPath);
  if (const LinkValue& fp = o[kFP]; jsTruthy(fp)) {
    LINK_TRY(fingerprint, subscriptionField(fp, 256));
    n.Fingerprint = std::move(*fingerprint);
  }
  link.Template = std::string(kTemplateVMessWSTLS);
  return Ok();
}

Status readURLLink(std::string_view line, int64_t position, ShareLink& link) {
  std::string cleaned;
  // Tabs, CR and LF are dropped anywhere in the line before parsing, and the copy is made only
  // when one occurs.
  if (line.find_first_of("\t\r\n") != std::string_view::npos) {
    cleaned.reserve(line.size());
    for (char c : line) {
      if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
    }
    line = cleaned;
  }
  std::optional<LinkURL> u = parseLinkURL(line);
  // A port is required, and only the schemes ss, vless and trojan are read.
  if (!u || !u->hasPort) return invalid();
  const bool shadowsocks = u->scheme == "ss";
  if (!shadowsocks && u->scheme != "vless" && u->scheme != "trojan") return invalid();

  ProxyNode& n = link.Node;
  if (u->host.empty()) return invalid();
  // Checked after decoding, so an escaped ':' in an unbracketed host or any decoded '%' rejects
  // the link.
  if (!u->bracketed && u->host.find(':') != std::string::npos) return invalid();
  if (u->host.find('%') != std::string::npos) return invalid();
  LINK_TRY(host, subscriptionHostname(canonicalURLHost(u->host)));
  n.Host = std::move(*host);
  LINK_TRY(port, subscriptionPort(u->port));
  n.Port = *port;
  if (!u->fragment.empty()) {
    if (!validUTF8(u->fragment)) return invalid();
    LINK_TRY(name, subscriptionField(u->fragment, 256));
    n.Name = std::move(*name);
  } else {
    n.Name = numbered("节点 ", position);
  }
  const std::string path = subscriptionURLPath(u->path);
  // Only an empty path or "/" is allowed.
  if (!path.empty() && path != "/") return invalid();
  if (!validUTF8(u->user) || !validUTF8(u->password)) return invalid();
  LINK_TRY(params, subscriptionQuery(u->query));
  if (shadowsocks) {
    // Shadowsocks links take no query parameters at all.
    if (!params->empty()) return invalid();
    return shadowsocksRules(link, *u);
  }
  // Parameter names are all checked before any rule runs, so one unknown name rejects the link.
  for (const auto& [name, _] : *params) {
    if (!urlParam(name)) return invalid();
  }
  return vlessTrojanRules(link, *u, *params);
}

#undef LINK_TRY

}  // namespace kestrune
