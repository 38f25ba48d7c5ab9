#include "core/network/subscription.h"
#include "core/foundation/ascii.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "core/foundation/jstext.h"
#include "core/network/sharelink.h"
#include "core/network/sharelink_text.h"
#include "core/network/tlsdefaults.h"
#include "core/foundation/validation.h"

namespace kestrune {

namespace {

std::unexpected<Error> invalid() { return Fail(kSubscriptionInvalid); }


// A letter of [a-z] under RE2's (?i), which folds case by Unicode: the ASCII
// letters, "ſ" (U+017F) as s and the Kelvin sign (U+212A) as k. Gives the
// letter in lower case and its length in bytes, or 0 for anything else.
size_t foldedLetter(std::string_view text, char& lower) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (isAlpha(c)) {
    lower = static_cast<char>(c | 0x20);
    return 1;
  }
  if (c < 0x80) return 0;
  if (text.starts_with("\xC5\xBF")) {
    lower = 's';
    return 2;
  }
  if (text.starts_with("\xE2\x84\xAA")) {
    lower = 'k';
    return 3;
  }
  return 0;
}

// (?i)^[a-z][a-z0-9+.-]*:// at the start of the line.
bool startsWithScheme(std::string_view line) {
  char letter = 0;
  size_t i = foldedLetter(line, letter);
  if (i == 0) return false;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (isDigit(c) || c == '+' || c == '.' || c == '-') {
      ++i;
    } else if (const size_t n = foldedLetter(line.substr(i), letter); n != 0) {
      i += n;
    } else {
      break;
    }
  }
  return line.substr(i).starts_with("://");
}

// (?i)^(?:hysteria2?|hy2|tuic|wireguard|ssr|socks5?|https?):// ; gives the
// length of that prefix, 0 when the line does not begin so.
size_t unsupportedSchemePrefix(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !line.substr(colon).starts_with("://")) return 0;
  std::string scheme;
  for (size_t i = 0; i < colon;) {
    char letter = 0;
    const size_t n = foldedLetter(line.substr(i, colon - i), letter);
    scheme.push_back(n == 0 ? line[i] : letter);
    i += n == 0 ? 1 : n;
  }
  static constexpr std::string_view kKinds[] = {"hysteria", "hysteria2", "hy2",  "tuic",  "wireguard",
                                                "ssr",      "socks",     "socks5", "http", "https"};
  for (std::string_view kind : kKinds) {
    if (scheme == kind) return colon + 3;
  }
  return 0;
}

bool containsWhitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const JSRune r = jsStringRune(text.substr(i));
    if (jsWhitespace(r.unit) && !r.invalid) return true;
    i += r.length;
  }
  return false;
}

ProxyNode templateNode(int64_t position, const SubscriptionOptions& options) {
  ProxyNode node;
  node.Group = std::string(kDefaultNodeGroup);
  node.Order = position;
  node.Protocol = "unsupported";
  node.Port = 0;
  node.Transport = "tcp";
  node.Security = "none";
  node.Compatible = false;
  node.TCP = node.UDP = options.Confirmed;
  node.IPv6 = "unknown";
  node.Source = options.Source;
  return node;
}

// Default fingerprint, allow list, deployment check, confirmation and identity.
void finish(ShareLink& link, const SubscriptionOptions& options) {
  ProxyNode& node = link.Node;
  if ((node.Security == "tls" || node.Security == "reality") && !node.Fingerprint) {
    node.Fingerprint = std::string(kDefaultTLSFingerprint);
  }
  if (node.Fingerprint && !node.Fingerprint->empty() && !tlsFingerprintAllowed(*node.Fingerprint)) {
    node.Incompatibility = std::string(kReasonFingerprint);
  }
  const auto& caps = options.ProtocolCapabilities;
  if (std::find(caps.begin(), caps.end(), link.Template) == caps.end()) {
    node.Incompatibility = std::string(kReasonTemplateUnverified);
  }
  if (!options.Confirmed && !node.Incompatibility) {
    node.Incompatibility = std::string(kReasonCapabilityUnconfirmed);
  }
  node.ID = subscriptionHash(connectionJSON(node, link.ExplicitFingerprint));
  node.ConnectionFingerprint = node.ID;
  node.Compatible = !node.Incompatibility.has_value();
}

}  // namespace

Result<ProxyNode> parseSubscriptionLine(std::string_view line, int64_t position,
                                        const SubscriptionOptions& options) {
  // A UTF-16 unit takes at least one byte, so only long lines need counting.
  if (line.size() > kShareLinkMaxUnits && jsUTF16Length(line) > kShareLinkMaxUnits) return invalid();
  ShareLink link;
  link.Node = templateNode(position, options);
  ProxyNode& node = link.Node;
  Status read;
  if (line.starts_with("vmess://")) {
    read = readVMessLink(line, position, link);
  } else if (line.starts_with("vless://") || line.starts_with("trojan://") || line.starts_with("ss://")) {
    read = readURLLink(line, position, link);
  } else if (const size_t prefix = unsupportedSchemePrefix(line); prefix != 0 && prefix < line.size()) {
    if (containsWhitespace(line.substr(prefix))) return invalid();
    node.Name = numbered("不兼容节点 ", position);
    node.Incompatibility = std::string(kReasonUnsupportedScheme);
    node.ID = subscriptionHash(JSString(line));
    node.ConnectionFingerprint = node.ID;
    return std::move(node);
  } else {
    return invalid();
  }
  if (!read) return std::unexpected(read.error());
  // The node rule allows a host of 253 code points, which an IPv6 address with
  // a zone can pass; such a node would spoil every snapshot it is stored in.
  if (stringLength(node.Host) > 253) return invalid();
  finish(link, options);
  return std::move(node);
}

Result<ParsedNodes> ParseSubscription(std::string_view body, const SubscriptionOptions& options) {
  if (body.size() > kSubscriptionBodyMaxBytes || !validUTF8(body)) return invalid();
  const std::string_view trimmed = jsTrim(body);
  if (trimmed.empty()) {
    if (!options.AuthoritativeEmpty) return invalid();
    ParsedNodes empty;
    empty.AuthoritativeEmpty = true;
    return empty;
  }

  std::string decoded;
  std::string_view text = trimmed;
  if (trimmed.find("://") == std::string_view::npos) {
    Result<std::string> bytes = decodeBase64SkippingLineBreaks(trimmed);
    if (!bytes) return invalid();
    decoded = std::move(*bytes);
    Result<std::string_view> utf8 = subscriptionUTF8(decoded);
    if (!utf8) return invalid();
    text = *utf8;
  }
  if (text.size() > kSubscriptionDecodedMaxBytes) return invalid();
  if (jsTrim(text).starts_with('<')) return invalid();  // an HTML page

  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = jsTrim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (!startsWithScheme(piece)) return invalid();
    if (lines.size() == kSubscriptionMaxLinks) return invalid();
    lines.push_back(piece);
  }
  if (lines.empty()) return invalid();

  ParsedNodes out;
  // Never reallocated, so the ids seen can point into the kept nodes.
  out.Nodes.reserve(lines.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    Result<ProxyNode> node = parseSubscriptionLine(lines[i], int64_t(i), options);
    if (!node) {
      out.Quarantined.push_back({int64_t(i), std::string(kQuarantineReason)});
      continue;
    }
    if (seen.contains(node->ID)) continue;  // the first link wins
    out.Nodes.push_back(std::move(*node));
    seen.insert(out.Nodes.back().ID);
  }
  if (out.Nodes.empty()) return invalid();
  return out;
}

}  // namespace kestrune
