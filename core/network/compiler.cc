#include "core/network/compiler.h"

#include "core/foundation/jstext.h"
#include "core/network/tlsdefaults.h"

namespace kestrune {

namespace {

// Node texts may hold bytes that are not UTF-8 (a kept lone surrogate of a
// VMess link, say); those go in as the finished string JSString makes.
JSONElement text(std::string_view value) {
  if (validUTF8(value)) return JSONElement(value);
  return JSONElement(RawJSON{JSString(value)});
}

// The node's own value when it names one, else the default: an empty text
// names nothing here, so it never turns off the TLS fingerprint or the cipher.
std::string_view orDefault(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? std::string_view(*value) : fallback;
}

// What the node's host told the server when the core dialled it by name, for
// a dial to its address instead: the TLS server name, and the WebSocket Host
// header (with the port unless it is the scheme's own).
std::optional<std::string> serverName(const ProxyNode& node, bool dialled, const std::optional<std::string>& given) {
  if (!dialled || (given && !given->empty())) return given;
  return node.Host;
}

std::optional<std::string> webSocketHost(const ProxyNode& node, bool dialled) {
  if (!dialled || (node.WSHost && !node.WSHost->empty())) return node.WSHost;
  const int64_t schemePort = node.Security == "tls" ? 443 : 80;
  return node.Port == schemePort ? node.Host : node.Host + ":" + std::to_string(node.Port);
}

JSONObject streamSettings(const ProxyNode& node, bool dialled) {
  JSONObject stream;
  stream.Set("network", text(node.Transport)).Set("security", text(node.Security));
  if (node.Security == "tls") {
    JSONObject tls;
    tls.Set("allowInsecure", false).Set("fingerprint", text(orDefault(node.Fingerprint, kDefaultTLSFingerprint)));
    optionalMapString(tls, "serverName", serverName(node, dialled, node.SNI));
    stream.Set("tlsSettings", std::move(tls));
  } else if (node.Security == "reality") {
    JSONObject reality;
    reality.Set("fingerprint", text(orDefault(node.Fingerprint, kDefaultTLSFingerprint)));
    optionalMapString(reality, "serverName", serverName(node, dialled, node.SNI));
    optionalMapString(reality, "publicKey", node.PublicKey);
    optionalMapString(reality, "shortId", node.ShortID);
    stream.Set("realitySettings", std::move(reality));
  }
  if (node.Transport == "ws") {
    JSONObject headers;
    optionalMapString(headers, "Host", webSocketHost(node, dialled));
    JSONObject ws;
    ws.Set("headers", std::move(headers));
    optionalMapString(ws, "path", node.WSPath);
    stream.Set("wsSettings", std::move(ws));
  }
  return stream;
}

JSONObject protocolSettings(const ProxyNode& node, std::string_view address) {
  JSONObject server;
  server.Set("address", text(address.empty() ? std::string_view(node.Host) : address)).Set("port", node.Port);
  JSONObject settings;
  if (node.Protocol == "vless" || node.Protocol == "vmess") {
    JSONObject user;
    user.Set("id", text(node.Credential));
    if (node.Protocol == "vless") {
      user.Set("encryption", "none").Set("flow", text(orDefault(node.Flow, "")));
    } else {
      user.Set("alterId", 0).Set("security", text(orDefault(node.Method, "auto")));
    }
    server.Set("users", JSONList{std::move(user)});
    settings.Set("vnext", JSONList{std::move(server)});
  } else {
    server.Set("password", text(node.Credential));
    if (node.Protocol == "shadowsocks") optionalMapString(server, "method", node.Method);
    settings.Set("servers", JSONList{std::move(server)});
  }
  return settings;
}

}  // namespace

void optionalMapString(JSONObject& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object.Set(key, text(*value));
}

Result<JSONObject> CompileOutbound(const ProxyNode& node, std::string_view address) {
  if (!node.Compatible || !node.TCP || !node.UDP) return Fail(kNoCompatibleNodes);
  JSONObject outbound;
  outbound.Set("tag", "proxy")
      .Set("protocol", text(node.Protocol))
      .Set("settings", protocolSettings(node, address))
      .Set("streamSettings", streamSettings(node, !address.empty()));
  return outbound;
}

Result<JSONObject> CompileProbe(int port, std::string_view user, std::string_view password, const ProxyNode& node) {
  if (port < 1024 || port > 65535) return Fail(kInvalidInput);
  const size_t userUnits = jsUTF16Length(user), passwordUnits = jsUTF16Length(password);
  if (userUnits < 1 || userUnits > 255 || passwordUnits < 16 || passwordUnits > 255) return Fail(kInvalidInput);
  Result<JSONObject> outbound = CompileOutbound(node);
  if (!outbound) return std::unexpected(outbound.error());

  JSONObject log;
  log.Set("loglevel", "none").Set("access", "none").Set("error", "none");

  JSONObject account;
  account.Set("user", text(user)).Set("pass", text(password));
  JSONObject socks;
  socks.Set("auth", "password").Set("accounts", JSONList{std::move(account)}).Set("udp", false);
  JSONObject inbound;
  inbound.Set("tag", "health")
      .Set("listen", "127.0.0.1")
      .Set("port", port)
      .Set("protocol", "socks")
      .Set("settings", std::move(socks));

  // Everything that arrives on the probe's listener leaves through the node.
  JSONObject rule;
  rule.Set("type", "field").Set("inboundTag", JSONList{"health"}).Set("outboundTag", "proxy");
  JSONObject routing;
  routing.Set("domainStrategy", "AsIs").Set("rules", JSONList{std::move(rule)});

  JSONObject config;
  config.Set("log", std::move(log))
      .Set("inbounds", JSONList{std::move(inbound)})
      .Set("outbounds", JSONList{std::move(*outbound)})
      .Set("routing", std::move(routing));
  return config;
}

}  // namespace kestrune
