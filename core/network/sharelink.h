// The grammars of the four share-link kinds a subscription may hold: VMess as
// base64 JSON, VLESS, Trojan and Shadowsocks as URLs. Each kind has exactly one
// connection template; a link that asks for anything weaker or different is
// kept as an incompatible node with its reason, never quietly adjusted, and a
// link that does not follow the grammar is an error (its line is set aside).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/persisted.h"
#include "core/network/sharelink_text.h"

namespace kestrune {

// The longest method text a VMess link may carry.
inline constexpr size_t kVMessMethodMaxUnits = 256;

// Protocol template names: the connections this build knows how to make.
inline constexpr std::string_view kTemplateVLESSTLS = "vless-tls";
inline constexpr std::string_view kTemplateVLESSReality = "vless-reality";
inline constexpr std::string_view kTemplateVMessWSTLS = "vmess-ws-tls";
inline constexpr std::string_view kTemplateTrojanTLS = "trojan-tls";
inline constexpr std::string_view kTemplateShadowsocksAEAD = "shadowsocks-aead";

// Why a well-formed link cannot be used, as shown to the user.
inline constexpr std::string_view kReasonVMessTemplate =
    "仅支持 VMess AEAD / WebSocket / TLS 模板，禁止弱化 TLS 或忽略证书固定";
inline constexpr std::string_view kReasonTransportSecurity = "不支持的传输或安全组合";
inline constexpr std::string_view kReasonServerNameConflict = "TLS serverName 字段冲突";
inline constexpr std::string_view kReasonSecurityParameter = "不支持的安全或传输参数";
inline constexpr std::string_view kReasonFlow = "不支持的 flow";
inline constexpr std::string_view kReasonShadowsocksMethod = "不支持的 Shadowsocks 加密方法";

// What a grammar makes of one link.
struct ShareLink {
  ProxyNode Node;
  std::string Template;              // one of the template names above
  bool ExplicitFingerprint = false;  // the link named its fingerprint ("fp" of a URL)
};

// The default name of a node: the prefix and the line's position counted from 1.
std::string numbered(std::string_view prefix, int64_t position);

// Reads a line that begins with "vmess://" into link, whose node holds the
// template values of the line's position (from 0). On an error the link is
// partly written and must be dropped.
Status readVMessLink(std::string_view line, int64_t position, ShareLink& link);

// Reads a line that begins with "vless://", "trojan://" or "ss://" likewise.
Status readURLLink(std::string_view line, int64_t position, ShareLink& link);

}  // namespace kestrune
