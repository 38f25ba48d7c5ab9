/*
 * Checks and converts the candidate a helper is handed: a node, a pool of further nodes, a routing
 * mode, rules and an authorization time. A node's Validate bounds each field. The candidate's
 * Validate adds the mode and time and runs the checks of the rules and of every node.
 * DecodeCandidate reports any decode failure as kInvalidInput. ToProxyNode copies the connection
 * fields and sets the compatibility and TCP/UDP flags outright.
 */
#include "helper/candidate.h"

#include "core/foundation/validation.h"

namespace kestrune {

namespace {

// An absent field passes; a present one is held to boundedText with bounds 0 and 2048.
bool optionalText(const std::optional<std::string>& text) { return !text || boundedText(*text, 0, 2048); }

}  // namespace

Status HelperNode::Validate() const {
  if (!oneOf(Protocol, {"vless", "vmess", "trojan", "shadowsocks"})) return Fail(kInvalidInput);
  // Port 0 and anything above 65535 are refused.
  if (!boundedText(Host, 1, 253) || !inRange<int64_t>(Port, 1, 65535)) return Fail(kInvalidInput);
  if (!boundedText(Credential, 1, 2048)) return Fail(kInvalidInput);
  if (!oneOf(Transport, {"tcp", "ws"}) || !oneOf(Security, {"tls", "reality", "none"})) return Fail(kInvalidInput);
  for (const auto* text : {&Method, &SNI, &Flow, &PublicKey, &ShortID, &Fingerprint, &WSPath, &WSHost}) {
    if (!optionalText(*text)) return Fail(kInvalidInput);
  }
  return Ok();
}

Status HelperCandidate::Validate() const {
  if (!oneOf(Mode, {"rule", "global"})) return Fail(kInvalidInput);
  // Rules and nodes are checked by their own Validate during the decode; a
  // candidate built in code gets the same checks here.
  if (Status st = Rules.Validate(); !st) return st;
  if (Status st = Node.Validate(); !st) return st;
  for (const HelperNode& node : Pool) {
    if (Status st = node.Validate(); !st) return st;
  }
  // Zero or a negative authorization time is refused.
  return invalidUnless(AuthorizedUntil > 0 && safeInteger(AuthorizedUntil));
}

Result<HelperCandidate> DecodeCandidate(std::string_view json, size_t maxBytes) {
  HelperCandidate candidate;
  // DecodeStrict's own error is replaced, so callers only ever see kInvalidInput.
  if (Status st = DecodeStrict(json, &candidate, maxBytes); !st) return Fail(kInvalidInput);
  return candidate;
}

ProxyNode ToProxyNode(const HelperNode& node) {
  ProxyNode out;
  out.Protocol = node.Protocol;
  out.Host = node.Host;
  out.Port = node.Port;
  out.Credential = node.Credential;
  out.Method = node.Method;
  out.Transport = node.Transport;
  out.Security = node.Security;
  out.SNI = node.SNI;
  out.Flow = node.Flow;
  out.PublicKey = node.PublicKey;
  out.ShortID = node.ShortID;
  out.Fingerprint = node.Fingerprint;
  out.WSPath = node.WSPath;
  out.WSHost = node.WSHost;
  out.Compatible = true;
  out.TCP = true;
  out.UDP = true;
  out.IPv6 = "unknown";
  return out;
}

}  // namespace kestrune
