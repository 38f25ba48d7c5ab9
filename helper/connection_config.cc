// The proxy core's configuration for a connection: what it dials, what it
// listens on and how it routes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/network/compiler.h"
#include "helper/connection.h"
#include "helper/launcher.h"

namespace kestrune {

namespace {

std::unexpected<Error> failWith(std::string_view code, std::string text) {
  return std::unexpected(Error::Wrap(std::move(text), NewAppError(code)));
}

// The outbound with its tag and the mark that exempts it from the redirect.
JSONObject marked(JSONObject outbound, std::string_view tag) {
  JSONObject stream;
  if (const JSONElement* s = outbound.Find("streamSettings")) {
    if (const JSONObject* o = s->If<JSONObject>()) stream = *o;
  }
  stream.Set("sockopt", JSONObject().Set("mark", kCoreMark));
  outbound.Set("tag", tag).Set("streamSettings", std::move(stream));
  return outbound;
}

// The outbound with one server per address, in order: the core dials the next
// when one fails, as it would for a name that resolves to several.
JSONObject servingAll(JSONObject outbound, const std::vector<std::string>& addresses) {
  if (addresses.size() < 2) return outbound;
  const JSONElement* s = outbound.Find("settings");
  const JSONObject* found = s != nullptr ? s->If<JSONObject>() : nullptr;
  if (found == nullptr) return outbound;
  JSONObject settings = *found;
  const std::string_view key = settings.Find("vnext") != nullptr ? "vnext" : "servers";
  const JSONElement* list = settings.Find(key);
  const JSONList* servers = list != nullptr ? list->If<JSONList>() : nullptr;
  if (servers == nullptr || servers->size() != 1 || servers->front().If<JSONObject>() == nullptr) return outbound;
  const JSONObject first = *servers->front().If<JSONObject>();
  JSONList all;
  all.reserve(addresses.size());
  for (const std::string& a : addresses) all.emplace_back(JSONObject(first).Set("address", a));
  settings.Set(key, std::move(all));
  outbound.Set("settings", std::move(settings));
  return outbound;
}

JSONList texts(const std::vector<std::string>& values) {
  JSONList out;
  out.reserve(values.size());
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

JSONObject rule(std::string_view outbound) {
  JSONObject r;
  r.Set("type", "field").Set("outboundTag", outbound);
  return r;
}

}  // namespace

std::vector<const HelperNode*> CandidateNodes(const HelperCandidate& candidate) {
  std::vector<const HelperNode*> out{&candidate.Node};
  for (const HelperNode& n : candidate.Pool) out.push_back(&n);
  return out;
}

// ---------------------------------------------------------------------------
// The configuration.

DatagramLimit CandidateDatagramLimit(const HelperCandidate& candidate) {
  DatagramLimit out{65535, 65535};
  for (const HelperNode* n : CandidateNodes(candidate)) {
    const DatagramLimit l = CoreDatagramLimit(n->Protocol, n->Method.value_or("")).value_or(SmallestDatagramLimit());
    out = {std::min(out.ipv4, l.ipv4), std::min(out.ipv6, l.ipv6)};
  }
  return out;
}

Result<JSONObject> CompileConnection(const HelperCandidate& candidate, const ConnectionPorts& ports, bool ipv6,
                                     const LivenessInbound& alive, const NodeAddresses& dial) {
  if (Status st = candidate.Validate(); !st) return std::unexpected(st.error());
  if (ports.transparent < 1 || ports.transparent > 65535) return failWith(kInvalidInput, "inbound port out of range");

  // The node first: v2ray sends what no rule matches to the first outbound.
  JSONList outbounds;
  // A name dial does not know is dialled as it stands.
  const std::vector<std::string> byName;
  auto addresses = [&](const HelperNode& n) -> const std::vector<std::string>& {
    const auto it = dial.find(n.Host);
    return it == dial.end() ? byName : it->second;
  };
  auto compile = [&](const HelperNode& n) -> Result<JSONObject> {
    const std::vector<std::string>& all = addresses(n);
    Result<JSONObject> out = CompileOutbound(ToProxyNode(n), all.empty() ? std::string_view() : std::string_view(all.front()));
    if (!out) return out;
    return servingAll(std::move(*out), all);
  };
  if (const auto it = dial.find(candidate.Node.Host); it != dial.end() && it->second.empty()) {
    return failWith(kConnectTimeout, "cannot resolve a node server");
  }
  Result<JSONObject> node = compile(candidate.Node);
  if (!node) return std::unexpected(node.error());
  outbounds.emplace_back(marked(std::move(*node), "proxy"));
  std::string ai = candidate.Node.AI ? "proxy" : "";
  for (size_t i = 0; i < candidate.Pool.size(); ++i) {
    // A member whose name did not resolve is left out, not the connection.
    if (const auto it = dial.find(candidate.Pool[i].Host); it != dial.end() && it->second.empty()) continue;
    Result<JSONObject> member = compile(candidate.Pool[i]);
    if (!member) return std::unexpected(member.error());
    const std::string tag = "pool-" + std::to_string(i);
    outbounds.emplace_back(marked(std::move(*member), tag));
    if (ai.empty() && candidate.Pool[i].AI) ai = tag;
  }
  if (ai.empty()) ai = "block";
  outbounds.emplace_back(marked(JSONObject().Set("protocol", "freedom"), "direct"));
  outbounds.emplace_back(marked(JSONObject().Set("protocol", "blackhole"), "block"));

  // One inbound per loopback address, never a wildcard: that would open the
  // port to the LAN and loop outside connections through the node.
  JSONList inbounds;
  std::vector<std::string> listeners{"127.0.0.1"};
  if (ipv6) listeners.emplace_back("::1");
  JSONList tags;
  for (const std::string& listen : listeners) {
    const std::string tag = listen == "::1" ? "transparent6" : "transparent";
    tags.emplace_back(tag);
    inbounds.emplace_back(JSONObject()
                              .Set("tag", tag)
                              .Set("listen", listen)
                              .Set("port", ports.transparent)
                              .Set("protocol", "dokodemo-door")
                              .Set("settings", JSONObject().Set("network", "tcp,udp").Set("followRedirect", true))
                              .Set("sniffing", JSONObject().Set("enabled", true).Set("destOverride", JSONList{"http", "tls"}))
                              .Set("streamSettings", JSONObject().Set("sockopt", JSONObject().Set("tproxy", "tproxy"))));
  }

  // DNS that reaches the core (TCP, and UDP for public names) always goes
  // through the node, whatever the rules say of the resolver's address.
  JSONList rules;
  if (alive.port > 0) {
    // Only its greeting is ever asked; whatever else it were asked goes nowhere.
    if (alive.port > 65535 || alive.port == ports.transparent) return failWith(kInvalidInput, "liveness port out of range");
    inbounds.emplace_back(JSONObject()
                              .Set("tag", "alive")
                              .Set("listen", "127.0.0.1")
                              .Set("port", alive.port)
                              .Set("protocol", "socks")
                              .Set("settings", JSONObject()
                                                   .Set("auth", "password")
                                                   .Set("accounts", JSONList{JSONObject().Set("user", alive.user).Set("pass", alive.pass)})
                                                   .Set("udp", false)));
    rules.emplace_back(rule("block").Set("inboundTag", JSONList{"alive"}));
  }
  rules.emplace_back(rule("proxy").Set("inboundTag", tags).Set("port", 53));
  if (candidate.Mode == "global") {
    rules.emplace_back(rule("proxy").Set("inboundTag", tags));
  } else {
    for (const RuleSection& section : candidate.Rules.Sections) {
      const std::string_view target = section.Target == "ai" ? std::string_view(ai) : std::string_view(section.Target);
      if (!section.Domains.empty()) {
        std::vector<std::string> domains;
        domains.reserve(section.Domains.size());
        for (const std::string& d : section.Domains) domains.emplace_back(CoreDomainEntry(d));
        rules.emplace_back(rule(target).Set("domain", texts(domains)));
      }
      if (!section.IPs.empty()) {
        std::vector<std::string> ips;
        for (const std::string& ip : section.IPs) {
          for (std::string& e : CoreAddressEntries(ip)) ips.push_back(std::move(e));
        }
        rules.emplace_back(rule(target).Set("ip", texts(ips)));
      }
    }
  }

  // The default idle time keeps every UDP reply socket for minutes.
  JSONObject level;
  level.Set("connIdle", kCoreConnIdleSeconds);
  JSONObject config;
  // No "access" member: v2ray writes its access log to standard output,
  // which the probe reads.
  config.Set("log", JSONObject().Set("loglevel", "warning"))
      .Set("policy", JSONObject().Set("levels", JSONObject().Set("0", std::move(level))))
      .Set("inbounds", std::move(inbounds))
      .Set("outbounds", std::move(outbounds))
      .Set("routing", JSONObject().Set("domainStrategy", "AsIs").Set("rules", std::move(rules)));
  return config;
}

Result<std::string> CoreConfigText(const HelperCandidate& candidate, const ConnectionPorts& ports, bool ipv6,
                                   const LivenessInbound& alive, const NodeAddresses& dial) {
  Result<JSONObject> config = CompileConnection(candidate, ports, ipv6, alive, dial);
  if (!config) return std::unexpected(config.error());
  Result<std::string> text = EncodeJSON(*config);
  if (!text) return text;
  if (text->size() > kCoreConfigMaxBytes) {
    return failWith(kInvalidInput, "proxy core configuration of " + std::to_string(text->size()) + " bytes, over " +
                                       std::to_string(kCoreConfigMaxBytes));
  }
  return text;
}

}  // namespace kestrune
