// Turns a subscription body (share links, plain or as one base64 block) into
// proxy nodes. A broken body is refused whole; a broken link is set aside with
// its position while the others are used; a link that asks for what this client
// does not support is kept as a node marked incompatible, so the user sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/persisted.h"

namespace kestrune {

inline constexpr size_t kSubscriptionBodyMaxBytes = 14680064;     // 14 MiB
inline constexpr size_t kSubscriptionDecodedMaxBytes = 10485760;  // 10 MiB
inline constexpr size_t kSubscriptionMaxLinks = 5000;
inline constexpr size_t kShareLinkMaxUnits = 16384;  // UTF-16 units
inline constexpr std::string_view kQuarantineReason = "节点字段不符合冻结格式";
inline constexpr std::string_view kDefaultNodeGroup = "全部节点";

// Why a node cannot be used, besides the grammars' own reasons.
inline constexpr std::string_view kReasonUnsupportedScheme = "协议不在首版支持范围";
inline constexpr std::string_view kReasonFingerprint = "未验证的 TLS 指纹";
inline constexpr std::string_view kReasonTemplateUnverified = "此协议模板尚未通过部署验证";
inline constexpr std::string_view kReasonCapabilityUnconfirmed = "尚未确认节点 TCP / UDP 能力";

// A link that was set aside.
struct QuarantinedNode {
  int64_t Index = 0;  // position among the non-empty link lines, from 0
  std::string Reason;

  bool operator==(const QuarantinedNode&) const = default;
};

struct ParsedNodes {
  std::vector<ProxyNode> Nodes;  // in the order of their first link
  std::vector<QuarantinedNode> Quarantined;
  bool AuthoritativeEmpty = false;  // only for an empty body the panel vouched for

  bool operator==(const ParsedNodes&) const = default;
};

// What the caller decides for every parse.
struct SubscriptionOptions {
  std::vector<std::string> ProtocolCapabilities;  // templates verified in deployment
  bool Confirmed = false;           // the nodes' TCP and UDP capability is confirmed
  bool AuthoritativeEmpty = false;  // an empty body is the panel's real answer
  std::string Source;               // written into every node
};

// Every refusal is SUBSCRIPTION_INVALID. No state; the caller bounds its time.
Result<ParsedNodes> ParseSubscription(std::string_view body, const SubscriptionOptions& options);

// One link line at its position (from 0) among the link lines. An error only
// means the line is set aside.
Result<ProxyNode> parseSubscriptionLine(std::string_view line, int64_t position,
                                        const SubscriptionOptions& options);

}  // namespace kestrune
