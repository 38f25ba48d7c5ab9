// What "prepare" hands the helper: the connection to apply. The node records
// carry only what the proxy core needs to reach a server, plus whether the
// node may carry the "ai" route. Decoded strictly; Validate runs inside out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/persisted.h"
#include "core/network/rules.h"

namespace kestrune {

struct HelperNode {
  std::string Protocol{};  // "vless", "vmess", "trojan" or "shadowsocks"
  std::string Host{};
  int64_t Port = 0;
  std::string Credential{};
  // Present only when the client's node set them; a present empty text stays
  // apart from an absent one, as the compiler tells them apart.
  std::optional<std::string> Method{};
  std::string Transport{};  // "tcp" or "ws"
  std::string Security{};   // "tls", "reality" or "none"
  std::optional<std::string> SNI{};
  std::optional<std::string> Flow{};
  std::optional<std::string> PublicKey{};
  std::optional<std::string> ShortID{};
  std::optional<std::string> Fingerprint{};
  std::optional<std::string> WSPath{};
  std::optional<std::string> WSHost{};
  bool AI = false;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("protocol", &HelperNode::Protocol),
        jsonField("host", &HelperNode::Host),
        jsonField("port", &HelperNode::Port),
        jsonField("credential", &HelperNode::Credential),
        jsonField("method", &HelperNode::Method, kOmitEmpty),
        jsonField("transport", &HelperNode::Transport),
        jsonField("security", &HelperNode::Security),
        jsonField("sni", &HelperNode::SNI, kOmitEmpty),
        jsonField("flow", &HelperNode::Flow, kOmitEmpty),
        jsonField("publicKey", &HelperNode::PublicKey, kOmitEmpty),
        jsonField("shortId", &HelperNode::ShortID, kOmitEmpty),
        jsonField("fingerprint", &HelperNode::Fingerprint, kOmitEmpty),
        jsonField("wsPath", &HelperNode::WSPath, kOmitEmpty),
        jsonField("wsHost", &HelperNode::WSHost, kOmitEmpty),
        jsonField("ai", &HelperNode::AI),
    };
  }
  Status Validate() const;
  bool operator==(const HelperNode&) const = default;
};

struct HelperCandidate {
  HelperNode Node{};
  std::vector<HelperNode> Pool{};  // the failover pool, in order
  bool Automatic = false;
  std::string Mode{};  // "rule" or "global"
  kestrune::Rules Rules{};
  int64_t AuthorizedUntil = 0;  // Unix milliseconds

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("node", &HelperCandidate::Node),
        jsonField("pool", &HelperCandidate::Pool, kOmitEmpty),
        jsonField("automatic", &HelperCandidate::Automatic, kOmitEmpty),
        jsonField("mode", &HelperCandidate::Mode),
        jsonField("rules", &HelperCandidate::Rules),
        jsonField("authorizedUntil", &HelperCandidate::AuthorizedUntil),
    };
  }
  Status Validate() const;
  bool operator==(const HelperCandidate&) const = default;
};

// A rule set at both limits fits well within this.
inline constexpr size_t kCandidateMaxBytes = size_t(64) << 20;

// The candidate of a "prepare" request's text; INVALID_INPUT for anything the
// strict decoder or a Validate refuses.
Result<HelperCandidate> DecodeCandidate(std::string_view json, size_t maxBytes = kCandidateMaxBytes);

// The node as the proxy-core compiler takes it: compatible and carrying TCP
// and UDP (the client sends only nodes that are), nothing else set.
ProxyNode ToProxyNode(const HelperNode& node);

}  // namespace kestrune
