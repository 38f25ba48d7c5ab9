#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "helper/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/json.h"
#include "helper/launcher.h"
#include "testing/child_process.h"
#include "testing/loopback_listener.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

// Every test node is shadowsocks on port 8388 with credential "pw". The ai flag decides whether
// rule mode sends an "ai" section to this node, to a pool member or to block.
HelperNode node(std::string host, bool ai) {
  return HelperNode{.Protocol = "shadowsocks", .Host = std::move(host), .Port = 8388, .Credential = "pw",
                    .Method = "aes-256-gcm", .Transport = "tcp", .Security = "none", .AI = ai};
}

HelperCandidate candidate(std::string mode, std::vector<RuleSection> sections, bool nodeAI = false,
                          std::vector<HelperNode> pool = {}) {
  // The main node is always 198.18.0.2. Tests that need a name or another protocol overwrite
  // fields of the returned candidate.
  return HelperCandidate{.Node = node("198.18.0.2", nodeAI), .Pool = std::move(pool), .Mode = std::move(mode),
                         .Rules = Rules{.SchemaVersion = 2, .Sections = std::move(sections)},
                         .AuthorizedUntil = 1900000000000};
}

std::string compiled(const HelperCandidate& c) {
  // The fixed ports 20001 and 20002 are the ones later tests look for in the text. On a compile or
  // encode failure this records a test failure and returns an empty string.
  auto config = CompileConnection(c, {.transparent = 20001, .dns = 20002});
  EXPECT_TRUE(config) << (config ? "" : config.error().Text());
  if (!config) return "";
  auto text = EncodeJSON(*config);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// The routing rules as written, one text each.
std::vector<std::string> routingRules(const std::string& config) {
  auto tree = StrictJSON(config, 1 << 24);
  EXPECT_TRUE(tree);
  std::vector<std::string> out;
  auto rules = tree->Find("routing")->Find("rules");
  for (size_t i = 0; i < rules->Size(); ++i) {
    JSONValue r = rules->At(i);
    // Each line is the outbound tag, then " <-", then the inboundTag, domain and ip entries in
    // that order, then " port N" if set. For example, the DNS rule becomes "proxy <- transparent
    // transparent6 port 53".
    std::string line = std::string(r.Find("outboundTag")->Text()) + " <-";
    for (std::string_view key : {"inboundTag", "domain", "ip"}) {
      if (auto list = r.Find(key)) {
        for (size_t j = 0; j < list->Size(); ++j) line += " " + std::string(list->At(j).Text());
      }
    }
    if (auto port = r.Find("port")) line += " port " + std::string(port->Text());
    out.push_back(line);
  }
  return out;
}

TEST(ConnectionConfig, RoutesByModeAndRuleSections) {
  using Lines = std::vector<std::string>;
  // Every compiled config starts with this DNS rule, so the loop prepends it to each case's
  // expected lines.
  const Lines dns{"proxy <- transparent transparent6 port 53"};
  const std::vector<RuleSection> sections{
      {.Target = "direct", .Domains = {"domain:example.net", "keyword:foo-bar"}, .IPs = {"10.0.0.0/8"}},
      {.Target = "ai", .Domains = {"full:chat.example"}},
      {.Target = "block", .Domains = {"regexp:^ads\\."}, .IPs = {"::ffff:1.2.3.4/128"}},
      {.Target = "proxy", .IPs = {"2001:db8::/32"}},
  };
  const struct {
    const char* name;
    HelperCandidate candidate;
    Lines rest;
  } cases[] = {
      {"global ignores the sections", candidate("global", sections), {"proxy <- transparent transparent6"}},
      {"rule, no node carries ai: blocked",
       candidate("rule", sections),
       {"direct <- domain:example.net foo-bar", "direct <- 10.0.0.0/8", "block <- full:chat.example",
        "block <- regexp:^ads\\.", "block <- 1.2.3.4/32", "proxy <- 2001:db8::/32"}},
      {"rule, the node carries ai", candidate("rule", {sections[1]}, true), {"proxy <- full:chat.example"}},
      {"rule, the second pool node carries ai",
       candidate("rule", {sections[1]}, false, {node("198.18.0.3", false), node("198.18.0.4", true), node("198.18.0.5", true)}),
       {"pool-1 <- full:chat.example"}},
      {"rule, no sections", candidate("rule", {}), {}},
  };
  for (const auto& c : cases) {
    Lines want = dns;
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(routingRules(compiled(c.candidate)), want) << c.name;
  }
}

TEST(ConnectionConfig, EveryOutboundIsMarkedAndTheNodeComesFirst) {
  // One pool member gives exactly four outbounds: the node as proxy, then pool-0, direct and
  // block. Each must carry kCoreMark in its sockopt.
  const std::string text = compiled(candidate("rule", {}, false, {node("198.18.0.3", false)}));
  auto tree = StrictJSON(text, 1 << 20);
  ASSERT_TRUE(tree);
  auto outbounds = tree->Find("outbounds");
  ASSERT_EQ(outbounds->Size(), 4u);
  const char* tags[] = {"proxy", "pool-0", "direct", "block"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(outbounds->At(i).Find("tag")->Text(), tags[i]);
    auto mark = outbounds->At(i).Find("streamSettings")->Find("sockopt")->Find("mark");
    ASSERT_TRUE(mark) << tags[i];
    EXPECT_EQ(mark->Text(), std::to_string(kCoreMark)) << tags[i];
  }
}

TEST(ConnectionConfig, DatagramLimitIsTheSmallestOfTheNodeAndThePool) {
  auto with = [](std::string protocol, std::optional<std::string> method) {
    HelperNode n = node("198.18.0.3", false);
    n.Protocol = std::move(protocol);
    n.Method = std::move(method);
    return n;
  };
  struct Case {
    const char* name;
    std::vector<HelperNode> pool;
    DatagramLimit limit;
  };
  // A pool member without a method, such as vless or trojan, does not lower the node's limit. The
  // vmess "auto" member does, and a method with no known limit falls back to
  // SmallestDatagramLimit.
  const Case cases[] = {
      {"the node alone", {}, *CoreDatagramLimit("shadowsocks", "aes-256-gcm")},
      {"a pool that carries more", {with("vless", std::nullopt), with("shadowsocks", "aes-128-gcm")},
       *CoreDatagramLimit("shadowsocks", "aes-256-gcm")},
      {"a pool that carries less", {with("trojan", std::nullopt), with("vmess", "auto")}, *CoreDatagramLimit("vmess", "auto")},
      {"a method without a limit", {with("shadowsocks", "aes-192-gcm")}, SmallestDatagramLimit()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CandidateDatagramLimit(candidate("global", {}, false, c.pool)), c.limit);
  }
}

TEST(ConnectionConfig, MappedAddressesKeepTheirMeaningForV2Ray) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(CoreAddressEntries("10.0.0.0/8"), Entries{"10.0.0.0/8"});
  EXPECT_EQ(CoreAddressEntries("2001:db8::/32"), Entries{"2001:db8::/32"});
  // A mapped address converts to IPv4 by taking 96 off the prefix: /128 gives /32, and /104 gives
  // 104 − 96 = 8. A prefix shorter than 96, such as /80, has no IPv4 form, so it stays as IPv6 and
  // also matches all of IPv4.
  EXPECT_EQ(CoreAddressEntries("::ffff:1.2.3.4"), Entries{"1.2.3.4/32"});
  EXPECT_EQ(CoreAddressEntries("::ffff:10.0.0.0/104"), Entries{"10.0.0.0/8"});
  EXPECT_EQ(CoreAddressEntries("::ffff:1.2.3.4/80"), (Entries{"::/80", "0.0.0.0/0"}));
}

// Checked by the launcher and by v2ray 4.34 itself (-test builds the router
// without opening anything).
void launcherAndV2RayTake(const std::string& text) {
  // v2ray reads the launcher's prepared text, not the raw input, from stdin. "-test" only checks
  // it, and an exit status of 0 within 20 seconds counts as taken.
  auto checked = PrepareCoreConfig(text);
  ASSERT_TRUE(checked) << checked.error().Text();
  testing::ChildProcess v2ray;
  ASSERT_TRUE(v2ray.Start({.argv = {"/usr/bin/v2ray", "-test", "-config", "stdin:", "-format", "json"},
                           .env = {"LANG=C"}, .input = checked->text, .keepStdout = true}));
  auto status = v2ray.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << v2ray.Stderr();
}

// A name with several addresses gives the core one server per address, in
// dial's order and otherwise alike, all told the name.
TEST(ConnectionConfig, EveryAddressOfANameIsAServerOfTheOutbound) {
  struct Case {
    const char* protocol;
    const char* key;  // where the protocol lists its servers
  };
  const Case cases[] = {{"vless", "vnext"}, {"vmess", "vnext"}, {"trojan", "servers"}, {"shadowsocks", "servers"}};
  const std::vector<std::string> addresses{"198.18.0.9", "198.18.0.2", "2001:db8:1::2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    HelperCandidate can = candidate("global", {});
    can.Node.Host = "node.example";
    can.Node.Protocol = c.protocol;
    can.Node.Security = "tls";
    // vless and vmess list their servers under vnext and need a UUID credential with no method.
    // trojan and shadowsocks use "servers".
    if (std::string_view(c.key) == "vnext") {
      can.Node.Credential = "b831381d-6324-4d53-ad4f-8cda48b30811";
      can.Node.Method.reset();
    }
    // The dial map resolves node.example to three addresses in a set order. The expected result is
    // one server for each, in that order, while TLS keeps the name as serverName.
    auto config = CompileConnection(can, {.transparent = 20001, .dns = 20002}, true, {}, {{"node.example", addresses}});
    ASSERT_TRUE(config) << config.error().Text();
    auto text = EncodeJSON(*config);
    ASSERT_TRUE(text);
    auto tree = StrictJSON(*text, 1 << 20);
    ASSERT_TRUE(tree);
    auto proxy = tree->Find("outbounds")->At(0);
    EXPECT_EQ(proxy.Find("streamSettings")->Find("tlsSettings")->Find("serverName")->Text(), "node.example");
    auto servers = proxy.Find("settings")->Find(c.key);
    ASSERT_TRUE(servers);
    std::vector<std::string> got;
    for (size_t i = 0; i < servers->Size(); ++i) {
      got.emplace_back(servers->At(i).Find("address")->Text());
      auto server = servers->At(i);
      auto users = server.Find("users");
      // vnext servers carry the credential as users[0].id, and the others carry it as password.
      // Either way each server must show port 8388 and the same credential.
      const std::string rest = std::string(server.Find("port")->Text()) + " " +
                               std::string(users ? users->At(0).Find("id")->Text() : server.Find("password")->Text());
      EXPECT_EQ(rest, "8388 " + can.Node.Credential) << i;
    }
    EXPECT_EQ(got, addresses);
    launcherAndV2RayTake(*text);
  }
}

// A pool member whose name did not resolve is left out, and the route it
// carried goes to the next; the node's own name must resolve.
TEST(ConnectionConfig, APoolMemberWithoutAddressesIsLeftOut) {
  HelperNode gone = node("gone.example", true);
  HelperNode kept = node("kept.example", true);
  HelperCandidate can = candidate("rule", {{.Target = "ai", .Domains = {"domain:ai.example"}, .IPs = {}}}, false, {gone, kept});
  // gone.example resolves to nothing, so its outbound is left out. The kept member keeps its
  // index, which is why the tags jump to pool-1 and the ai route follows it there.
  const NodeAddresses dial{{"gone.example", {}}, {"kept.example", {"198.18.0.5"}}};
  auto config = CompileConnection(can, {.transparent = 20001, .dns = 20002}, true, {}, dial);
  ASSERT_TRUE(config) << config.error().Text();
  auto text = EncodeJSON(*config);
  ASSERT_TRUE(text);
  auto tree = StrictJSON(*text, 1 << 20);
  ASSERT_TRUE(tree);
  std::vector<std::string> tags;
  auto outbounds = tree->Find("outbounds");
  for (size_t i = 0; i < outbounds->Size(); ++i) tags.emplace_back(outbounds->At(i).Find("tag")->Text());
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "pool-1", "direct", "block"}));
  EXPECT_EQ(outbounds->At(1).Find("settings")->Find("servers")->At(0).Find("address")->Text(), "198.18.0.5");
  EXPECT_EQ(routingRules(*text).back(), "pool-1 <- domain:ai.example");

  // When the main node's own name has no addresses, compilation fails with kConnectTimeout instead
  // of dropping the node.
  can.Node.Host = "gone.example";
  auto refused = CompileConnection(can, {.transparent = 20001, .dns = 20002}, true, {}, dial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), kConnectTimeout);
}

TEST(ConnectionConfig, TheLauncherAndV2RayTakeIt) {
  // Every rule form of a rule set.
  const std::string text = compiled(candidate(
      "rule",
      {{.Target = "direct", .Domains = {"domain:example.net", "full:a.b", "keyword:foo-bar", "regexp:^(.*\\.)?example\\.org$"},
        .IPs = {"10.0.0.0/8", "1.2.3.4", "2001:db8::/32", "::ffff:1.2.3.4/128", "::ffff:0:0/95", "10.1.2.3/8"}},
       {.Target = "ai", .Domains = {"domain:chat.example"}}},
      true, {node("pool.example", false)}));
  launcherAndV2RayTake(text);
}

TEST(ConnectionConfig, TheLivenessInboundRoutesNowhereAndTheLauncherTakesIt) {
  const LivenessInbound alive = NewLivenessInbound(20003);
  auto config = CompileConnection(candidate("global", {}), {.transparent = 20001, .dns = 20002}, true, alive);
  ASSERT_TRUE(config) << config.error().Text();
  const std::string text = EncodeJSON(*config).value_or("");
  // The liveness rule sends the "alive" inbound to block and comes before the DNS and transparent
  // rules.
  EXPECT_EQ(routingRules(text), (std::vector<std::string>{"block <- alive", "proxy <- transparent transparent6 port 53",
                                                          "proxy <- transparent transparent6"}));
  EXPECT_NE(text.find(R"({"listen":"127.0.0.1","port":20003,"protocol":"socks","settings":{"accounts":[{"pass":")" +
                      alive.pass + R"(","user":"alive"}],"auth":"password","udp":false},"tag":"alive"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(alive.pass.size(), 48u);
  EXPECT_NE(NewLivenessInbound(20003).pass, alive.pass) << "an account of its own each time";
  launcherAndV2RayTake(text);

  // Never on the core's own transparent port.
  EXPECT_FALSE(CompileConnection(candidate("global", {}), {.transparent = 20001, .dns = 20002}, true,
                                 NewLivenessInbound(20001)));
}

TEST(ConnectionConfig, TheLauncherRefusesWeakerTransparentShapes) {
  const std::string good = compiled(candidate("global", {}));
  ASSERT_TRUE(PrepareCoreConfig(good)) << good;
  const struct {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"a wildcard listener", R"("listen":"127.0.0.1")", R"("listen":"0.0.0.0")"},
      {"a wildcard IPv6 listener", R"("listen":"::1")", R"("listen":"::")"},
      {"UDP without TPROXY", R"("tproxy":"tproxy")", R"("tproxy":"redirect")"},
      {"TPROXY word misspelt", R"("tproxy":"tproxy")", R"("tproxy":"TProxy")"},
      {"no idle bound", R"("connIdle":60)", R"("connIdle":0)"},
      {"idle in text", R"("connIdle":60)", R"("connIdle":"60")"},
      {"another policy setting", R"("connIdle":60)", R"("connIdle":60,"handshake":4)"},
      {"another level", R"({"0":{)", R"({"1":{)"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    // The substring must be found, so that a case cannot pass just because nothing was replaced.
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(PrepareCoreConfig(text)) << c.name;
  }
  // A probe's SOCKS inbound stays on 127.0.0.1 alone.
  std::string socks = R"({"inbounds":[{"listen":"::1","port":20000,"protocol":"socks","settings":{"accounts":[{"pass":"p","user":"u"}],"auth":"password","udp":false},"tag":"health"}],"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
  EXPECT_FALSE(PrepareCoreConfig(socks));
}

TEST(ConnectionReadiness, OnlyTheProcessHoldingTheListenerCounts) {
  // This process listens on a loopback port; a child that inherited nothing
  // stands for another user's process.
  const testing::LoopbackListener listener = testing::ListenOnLoopback(1);
  ASSERT_GE(listener.fd, 0);
  const int fd = listener.fd, port = listener.port;
  testing::ChildProcess other;
  ASSERT_TRUE(other.Start({.argv = {"/bin/sleep", "5"}, .env = {}}));

  // Only this process holds the listener. The check must also match the protocol ("tcp") and the
  // family (not "tcp6"), and it fails once the socket is closed.
  EXPECT_TRUE(HoldsLoopbackSocket(::getpid(), "tcp", port));
  EXPECT_FALSE(HoldsLoopbackSocket(other.Pid(), "tcp", port)) << "a listener that is not the process's own";
  EXPECT_FALSE(HoldsLoopbackSocket(::getpid(), "udp", port)) << "another protocol";
  EXPECT_FALSE(HoldsLoopbackSocket(::getpid(), "tcp6", port)) << "another family";
  ::close(fd);
  EXPECT_FALSE(HoldsLoopbackSocket(::getpid(), "tcp", port)) << "closed";
}

TEST(ConnectionSafety, RefusedInTheMachinesOwnNamespace) {
  auto initial = InInitialNetworkNamespace();
  ASSERT_TRUE(initial) << initial.error().Text();
  ASSERT_TRUE(*initial) << "the test runs in the machine's own namespace";
  ConnectionApplier applier({.productId = "kestrune-safety-test", .launcher = "/nonexistent/xray",
                             .nft = "/bin/sh", .coreEnvironment = {}});
  const HelperCandidate c = candidate("global", {});
  // In the initial namespace, Cleanup, Protect and Start each fail with kPermissionRequired, and
  // no core process is left behind.
  for (Status st : {applier.Cleanup(), applier.Protect(c), applier.Start(c)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), kPermissionRequired);
  }
  EXPECT_LT(applier.CorePid(), 0);

  // Inside a namespace of its own the same call goes ahead.
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("safety");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  testing::InNamespace in(ns);
  ASSERT_TRUE(in.Joined());
  auto inside = InInitialNetworkNamespace();
  ASSERT_TRUE(inside);
  EXPECT_FALSE(*inside);
  ConnectionApplier there({.productId = "kestrune-safety-test"});
  // The second Cleanup in the message runs only if the first one failed, since gtest evaluates the
  // message only on failure.
  EXPECT_TRUE(there.Cleanup()) << there.Cleanup().error().Text();
}

}  // namespace
}  // namespace kestrune
