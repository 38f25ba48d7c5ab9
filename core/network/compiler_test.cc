/*
 * Tests that CompileOutbound turns a ProxyNode into an exact outbound JSON text for each protocol,
 * security and transport, that dialling by a given address replaces the node's host but keeps the
 * names it gave, and that a node with any capability flag off is refused. CompileProbe is checked
 * as a whole configuration, on the bounds of its port, user and password, and on checking those
 * before the node. A fixture parses a share link, saves and reloads the nodes through JSONStore in
 * a fresh temporary directory, and requires the reloaded node, its ID and its probe configuration
 * to match the fresh one. Every comparison is on encoded text, so member order and escaping are
 * part of what is tested.
 */
#include "core/network/compiler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/storage.h"
#include "core/network/sharelink_text.h"
#include "core/network/subscription.h"

namespace kestrune {
namespace {

// Fixed credentials, so that the expected texts can spell them out literally; they are only ever
// compared as text.
constexpr std::string_view kVLESSUser = "6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c";
constexpr std::string_view kVMessUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kPBK = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";

// A usable node; optional members are left absent for each case to set.
ProxyNode node(std::string_view protocol, std::string_view host, int64_t port, std::string_view credential,
               std::string_view transport, std::string_view security) {
  ProxyNode n;
  n.Protocol = std::string(protocol);
  n.Host = std::string(host);
  n.Port = port;
  n.Credential = std::string(credential);
  n.Transport = std::string(transport);
  n.Security = std::string(security);
  // All three flags are true: with any one of them false, CompileOutbound refuses the node (see
  // RefusesNodesThatCannotCarryTheProbe).
  n.Compatible = n.TCP = n.UDP = true;
  n.IPv6 = "unknown";
  return n;
}

// Makes a compile result comparable as text: an error becomes "<error CODE>", so a failed compile
// shows its code in the EXPECT_EQ message instead of dereferencing an empty result, and an
// encoding failure becomes "<unwritable>".
std::string written(const Result<JSONObject>& tree) {
  if (!tree) return "<error " + std::string(CodeOf(tree.error())) + ">";
  return EncodeJSON(*tree).value_or("<unwritable>");
}

// Each expected text was built by python3 from the tables of the configuration
// format (an independent dict per case, json.dumps with sort_keys and compact
// separators), not from this code's output.
TEST(CompileOutbound, WritesEachKindExactly) {
  // what labels the failure message; want is the whole encoded outbound, compared byte for byte.
  struct Case {
    std::string what;
    ProxyNode node;
    std::string want;
  };
  std::vector<Case> cases;
  {
    ProxyNode n = node("vless", "v.example.com", 8443, kVLESSUser, "tcp", "tls");
    n.SNI = "v.example.com";
    // An explicitly empty flow is written as "flow":"" in the user entry, not left out.
    n.Flow = "";
    n.Fingerprint = "hellochrome_120";
    cases.push_back({"vless tls, empty flow", n,
                     R"({"protocol":"vless","settings":{"vnext":[{"address":"v.example.com","port":8443,"users":[{"encryption":"none","flow":"","id":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120","serverName":"v.example.com"}},"tag":"proxy"})"});
  }
  {
    ProxyNode n = node("vless", "v.example.com", 443, kVLESSUser, "tcp", "tls");
    // The server name differs from the dialled host, so the test shows serverName comes from SNI
    // and address from Host.
    n.SNI = "s.example.com";
    n.Flow = "xtls-rprx-vision";
    n.Fingerprint = "chrome";
    cases.push_back({"vless vision", n,
                     R"({"protocol":"vless","settings":{"vnext":[{"address":"v.example.com","port":443,"users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"chrome","serverName":"s.example.com"}},"tag":"proxy"})"});
  }
  {
    ProxyNode n = node("vless", "jp.example.com", 443, kVLESSUser, "tcp", "reality");
    n.SNI = "www.microsoft.com";
    n.Flow = "xtls-rprx-vision";
    n.Fingerprint = "chrome";
    n.PublicKey = std::string(kPBK);
    // An explicitly empty short id is kept as "shortId":"" in realitySettings.
    n.ShortID = "";
    cases.push_back({"vless reality, empty short id", n,
                     R"({"protocol":"vless","settings":{"vnext":[{"address":"jp.example.com","port":443,"users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c"}]}]},"streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","serverName":"www.microsoft.com","shortId":""},"security":"reality"},"tag":"proxy"})"});
  }
  {
    // As a node stored by an older build reads back: empty members left out.
    ProxyNode n = node("vless", "jp.example.com", 443, kVLESSUser, "tcp", "reality");
    n.PublicKey = std::string(kPBK);
    // With SNI, Flow, Fingerprint and ShortID all unset, the expected text has no serverName and
    // no shortId, a fingerprint of hellochrome_120, and still "flow":"": absent and empty differ
    // for the first two members but not for flow.
    cases.push_back({"vless reality, members absent", n,
                     R"({"protocol":"vless","settings":{"vnext":[{"address":"jp.example.com","port":443,"users":[{"encryption":"none","flow":"","id":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c"}]}]},"streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"hellochrome_120","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},"security":"reality"},"tag":"proxy"})"});
  }
  {
    ProxyNode n = node("vless", "n.example.com", 80, kVLESSUser, "tcp", "none");
    // Security "none" gives streamSettings with only network and security: no tlsSettings and no
    // realitySettings.
    n.Flow = "";
    cases.push_back({"security none: neither tls nor reality", n,
                     R"({"protocol":"vless","settings":{"vnext":[{"address":"n.example.com","port":80,"users":[{"encryption":"none","flow":"","id":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c"}]}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})"});
  }
  {
    ProxyNode n = node("vmess", "hk1.example.com", 443, kVMessUser, "ws", "tls");
    // For vmess, Method becomes the user's "security" member, and alterId is written as 0.
    n.Method = "aes-128-gcm";
    n.SNI = "hk1.example.com";
    n.WSHost = "cdn.example.com";
    n.WSPath = "/ray?ed=2048";
    n.Fingerprint = "chrome";
    cases.push_back({"vmess tls ws", n,
                     R"({"protocol":"vmess","settings":{"vnext":[{"address":"hk1.example.com","port":443,"users":[{"alterId":0,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"aes-128-gcm"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"chrome","serverName":"hk1.example.com"},"wsSettings":{"headers":{"Host":"cdn.example.com"},"path":"/ray?ed=2048"}},"tag":"proxy"})"});
  }
  {
    ProxyNode n = node("vmess", "hk2.example.com", 8443, kVMessUser, "ws", "tls");
    // With Method, SNI, WSHost and WSPath all absent: the user's security is "auto", tlsSettings
    // has no serverName, wsSettings has empty headers and no path.
    cases.push_back({"vmess without method, host or path", n,
                     R"({"protocol":"vmess","settings":{"vnext":[{"address":"hk2.example.com","port":8443,"users":[{"alterId":0,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120"},"wsSettings":{"headers":{}}},"tag":"proxy"})"});
  }
  {
    ProxyNode n = node("vmess", "hk3.example.com", 443, kVMessUser, "ws", "tls");
    n.Method = "auto";
    // Unlike the case above, members set to the empty text are written as empty: serverName "", a
    // Host header of "", and path "".
    n.SNI = n.WSHost = n.WSPath = "";
    cases.push_back({"vmess with empty server name, ws host and path", n,
                     R"({"protocol":"vmess","settings":{"vnext":[{"address":"hk3.example.com","port":443,"users":[{"alterId":0,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120","serverName":""},"wsSettings":{"headers":{"Host":""},"path":""}},"tag":"proxy"})"});
  }
  {
    // The password holds a quote and a backslash, so the expected text checks that both are
    // escaped; trojan uses a servers list and has no method or flow.
    ProxyNode n = node("trojan", "t.example.com", 443, "p@ss:w0rd\"\\", "tcp", "tls");
    n.SNI = "t.example.com";
    n.Flow = "";
    n.Fingerprint = "firefox";
    cases.push_back({"trojan: servers, no method, no flow", n,
                     R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example.com","password":"p@ss:w0rd\"\\","port":443}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"firefox","serverName":"t.example.com"}},"tag":"proxy"})"});
  }
  {
    // An IPv6 literal host is written as the address without brackets.
    ProxyNode n = node("shadowsocks", "2001:db8::1", 8388, "pass", "tcp", "none");
    n.Method = "aes-256-gcm";
    cases.push_back({"shadowsocks", n,
                     R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"2001:db8::1","method":"aes-256-gcm","password":"pass","port":8388}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})"});
  }
  {
    // With no Method, the shadowsocks server entry has no method member at all.
    ProxyNode n = node("shadowsocks", "s.example.com", 8388, "pass", "tcp", "none");
    cases.push_back({"shadowsocks without method", n,
                     R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"s.example.com","password":"pass","port":8388}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})"});
  }
  {
    // A VMess link's "\ud800" is kept as its three bytes, which are not UTF-8.
    ProxyNode n = node("vmess", "hk4.example.com", 443, kVMessUser, "ws", "tls");
    n.Method = "auto";
    n.SNI = n.WSHost = "hk4.example.com";
    // The literal is split before "b" because a hex escape takes every hex digit that follows it,
    // and "b" would be absorbed into the escape.
    n.WSPath = "/a\xed\xa0\x80" "b";
    n.Fingerprint = "chrome";
    cases.push_back({"a lone surrogate in the path", n,
                     R"({"protocol":"vmess","settings":{"vnext":[{"address":"hk4.example.com","port":443,"users":[{"alterId":0,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"chrome","serverName":"hk4.example.com"},"wsSettings":{"headers":{"Host":"hk4.example.com"},"path":"/a\ud800b"}},"tag":"proxy"})"});
  }
  // Each case compiles the node with no dialled address and compares the whole text.
  for (const Case& c : cases) {
    EXPECT_EQ(written(CompileOutbound(c.node)), c.want) << c.what;
  }
}

// Dialled by address, the core would otherwise tell the server the address
// where it told the name: v2ray takes the TLS server name and the WebSocket
// Host from the host it dials when the node names none.
TEST(CompileOutbound, ADialledAddressKeepsTheNamesTheHostGave) {
  // A nullptr expectation means the member must be absent from the text entirely, not merely
  // empty.
  struct Case {
    std::string what;
    ProxyNode node;
    const char* serverName;  // nullptr: no TLS settings member
    const char* wsHost;      // nullptr: no Host header
  };
  // Copies a node, lets set change it, and returns the copy, so the const case table can hold
  // altered nodes.
  auto with = [](ProxyNode n, auto set) {
    set(n);
    return n;
  };
  // In the expected Host headers, ":port" is added unless the port is the scheme's own: 443 with
  // TLS or 80 without. So vmess ws tls on 8443 gives "n.example.com:8443", while vless ws without
  // TLS on 443 gives "n.example.com:443". The server name keeps the host's own letter case.
  const Case cases[] = {
      {"vless tls, no name", node("vless", "Node.Example.COM", 8443, kVLESSUser, "tcp", "tls"), "Node.Example.COM", nullptr},
      {"vless tls, empty name", with(node("vless", "n.example.com", 443, kVLESSUser, "tcp", "tls"), [](ProxyNode& n) { n.SNI = ""; }),
       "n.example.com", nullptr},
      {"trojan tls, a name of its own",
       with(node("trojan", "n.example.com", 443, "secret", "tcp", "tls"), [](ProxyNode& n) { n.SNI = "front.example"; }),
       "front.example", nullptr},
      {"vmess ws tls, scheme port", node("vmess", "n.example.com", 443, kVMessUser, "ws", "tls"), "n.example.com", "n.example.com"},
      {"vmess ws tls, other port", node("vmess", "n.example.com", 8443, kVMessUser, "ws", "tls"), "n.example.com",
       "n.example.com:8443"},
      {"vless ws, scheme port", node("vless", "n.example.com", 80, kVLESSUser, "ws", "none"), nullptr, "n.example.com"},
      {"vless ws, port 443 without TLS", node("vless", "n.example.com", 443, kVLESSUser, "ws", "none"), nullptr,
       "n.example.com:443"},
      {"vmess ws, empty Host", with(node("vmess", "n.example.com", 80, kVMessUser, "ws", "none"), [](ProxyNode& n) { n.WSHost = ""; }),
       nullptr, "n.example.com"},
      {"vmess ws tls, a Host of its own",
       with(node("vmess", "n.example.com", 443, kVMessUser, "ws", "tls"), [](ProxyNode& n) { n.WSHost = "cdn.example"; }),
       "n.example.com", "cdn.example"},
      {"shadowsocks", with(node("shadowsocks", "n.example.com", 8388, "secret", "tcp", "none"), [](ProxyNode& n) { n.Method = "aes-256-gcm"; }),
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each node is compiled twice: by name, and dialled by a given address.
    const Result<JSONObject> byName = CompileOutbound(c.node);
    const Result<JSONObject> byAddress = CompileOutbound(c.node, "2001:db8::7");
    ASSERT_TRUE(byName && byAddress);
    const std::string text = written(byAddress);
    // The dialled address must appear as the address, and the host name must no longer appear as
    // one.
    EXPECT_NE(text.find("\"address\":\"2001:db8::7\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"address\":\"" + c.node.Host + "\""), std::string::npos) << text;
    // Wraps an expected value in quotes, so the search matches the whole value and not a prefix of
    // it.
    const auto quoted = [](const char* v) { return v ? "\"" + std::string(v) + "\"" : std::string(); };
    if (c.serverName) {
      EXPECT_NE(text.find("\"serverName\":" + quoted(c.serverName)), std::string::npos) << text;
    } else {
      // Without TLS, no serverName member may appear anywhere in the text.
      EXPECT_EQ(text.find("serverName"), std::string::npos) << text;
    }
    if (c.wsHost) {
      // The closing brace requires Host to be the only header.
      EXPECT_NE(text.find("\"headers\":{\"Host\":" + quoted(c.wsHost) + "}"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("\"Host\""), std::string::npos) << text;
    }
    // Dialled by name, the node's own members stand as they were.
    std::string same = written(byName);
    // Dialled by name, the host stays the address, and a name the node never set is not filled in
    // from the host.
    EXPECT_NE(same.find("\"address\":\"" + c.node.Host + "\""), std::string::npos) << same;
    if (!c.node.SNI) {
      EXPECT_EQ(same.find("serverName"), std::string::npos) << same;
    }
    if (!c.node.WSHost) {
      EXPECT_EQ(same.find("\"Host\""), std::string::npos) << same;
    }
  }
}

TEST(CompileOutbound, RefusesNodesThatCannotCarryTheProbe) {
  ProxyNode usable = node("shadowsocks", "s.example.com", 8388, "pass", "tcp", "none");
  usable.Method = "aes-256-gcm";
  ASSERT_TRUE(CompileOutbound(usable));
  // Turns off each capability flag alone, on a copy of a node that compiles, so each flag is shown
  // to be enough on its own for the refusal.
  for (bool ProxyNode::*flag : {&ProxyNode::Compatible, &ProxyNode::TCP, &ProxyNode::UDP}) {
    ProxyNode n = usable;
    n.*flag = false;
    Result<JSONObject> out = CompileOutbound(n);
    ASSERT_FALSE(out);
    EXPECT_EQ(CodeOf(out.error()), "NO_COMPATIBLE_NODES");
  }
}

// The same node as the first case of WritesEachKindExactly, so its outbound text can be found
// again inside the whole probe configuration.
ProxyNode probeNode() {
  ProxyNode n = node("vless", "v.example.com", 8443, kVLESSUser, "tcp", "tls");
  n.SNI = "v.example.com";
  n.Flow = "";
  n.Fingerprint = "hellochrome_120";
  return n;
}

TEST(CompileProbe, WritesTheWholeConfiguration) {
  // python3, from the tables, as above.
  EXPECT_EQ(
      written(CompileProbe(20808, "probe-user", "0123456789abcdef", probeNode())),
      R"({"inbounds":[{"listen":"127.0.0.1","port":20808,"protocol":"socks","settings":{"accounts":[{"pass":"0123456789abcdef","user":"probe-user"}],"auth":"password","udp":false},"tag":"health"}],"log":{"access":"none","error":"none","loglevel":"none"},"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"v.example.com","port":8443,"users":[{"encryption":"none","flow":"","id":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120","serverName":"v.example.com"}},"tag":"proxy"}],"routing":{"domainStrategy":"AsIs","rules":[{"inboundTag":["health"],"outboundTag":"proxy","type":"field"}]}})");
}

TEST(CompileProbe, ChecksPortUserAndPasswordFirst) {
  // Four bytes of UTF-8 that count as two UTF-16 units; lengths below are counted in those units,
  // not in bytes or characters.
  const std::string face = "\xF0\x9F\x98\x80";  // two UTF-16 units
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Exactly 16 units, the shortest password accepted.
  const std::string pw16 = "0123456789abcdef";
  struct Case {
    std::string what;
    int port;
    std::string user;
    std::string password;
    bool ok;
  } cases[] = {
      {"lowest port", 1024, "u", pw16, true},
      {"highest port", 65535, "u", pw16, true},
      {"port 1023", 1023, "u", pw16, false},
      {"port 65536", 65536, "u", pw16, false},
      {"port 0", 0, "u", pw16, false},
      {"negative port", -1, "u", pw16, false},
      {"empty user", 20000, "", pw16, false},
      {"user of 255 units", 20000, times(face, 127) + "u", pw16, true},
      {"user of 256 units in 128 characters", 20000, times(face, 128), pw16, false},
      {"password of 15 units", 20000, "u", pw16.substr(1), false},
      {"password of 16 units in 8 characters", 20000, "u", times(face, 8), true},
      {"password of 255 units", 20000, "u", std::string(255, 'p'), true},
      {"password of 256 units", 20000, "u", std::string(256, 'p'), false},
  };
  // Ports run from 1024 to 65535. A user needs 1 to 255 units: times(face, 127) + "u" is 127 × 2 +
  // 1 = 255 and passes, while times(face, 128) is 256 units in only 128 characters and fails. A
  // password needs 16 to 255 units: times(face, 8) is 16 units in 8 characters and passes. Every
  // rejection is INVALID_INPUT.
  for (const Case& c : cases) {
    Result<JSONObject> out = CompileProbe(c.port, c.user, c.password, probeNode());
    EXPECT_EQ(out.has_value(), c.ok) << c.what;
    if (!out) {
      EXPECT_EQ(CodeOf(out.error()), "INVALID_INPUT") << c.what;
    }
  }
  // The inputs are checked before the node; the node's error comes unchanged.
  ProxyNode incompatible = probeNode();
  incompatible.Compatible = false;
  // Port 80 is invalid, so INVALID_INPUT is reported even though the node is incompatible too.
  Result<JSONObject> out = CompileProbe(80, "u", pw16, incompatible);
  ASSERT_FALSE(out);
  EXPECT_EQ(CodeOf(out.error()), "INVALID_INPUT");
  // With valid inputs, the node's own refusal surfaces under its own code.
  out = CompileProbe(20000, "u", pw16, incompatible);
  ASSERT_FALSE(out);
  EXPECT_EQ(CodeOf(out.error()), "NO_COMPATIBLE_NODES");
}

// Gives each test a fresh directory for the node store and removes the directory with everything
// in it afterwards.
class NodeRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-compiler-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

// A link that sets an optional member to the empty text gives a node that says
// so after the store has written and read it: the same id from the same
// connection record, and the same probe configuration.
TEST_F(NodeRoundTrip, ParseStoreLoadCompileKeepsEmptyMembers) {
  SubscriptionOptions options;
  // These capabilities cover every link kind in the cases below.
  options.ProtocolCapabilities = {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"};
  options.Confirmed = true;
  options.Source = "test";
  const std::string pbk(kPBK);
  struct Case {
    std::string what;
    std::string link;
    std::string want;  // a piece of the probe configuration
  } cases[] = {
      {"reality with an empty sid",
       "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@jp.example.com:443?security=reality&sni=www.microsoft.com&pbk=" +
           pbk + "&sid=&flow=xtls-rprx-vision#JP",
       R"("realitySettings":{"fingerprint":"hellochrome_120","publicKey":")" + pbk +
           R"(","serverName":"www.microsoft.com","shortId":""})"},
      {"reality without sid",
       "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@jp.example.com:443?security=reality&pbk=" + pbk + "#JP",
       R"("shortId":""})"},
      {"vless with an empty flow", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:443?security=tls&flow=#V",
       R"("flow":"")"},
      {"trojan", "trojan://secret@t.example.com:443#T", R"("password":"secret")"},
  };
  for (const Case& c : cases) {
    // Each link must yield exactly one node.
    Result<ParsedNodes> parsed = ParseSubscription(c.link, options);
    ASSERT_TRUE(parsed) << c.what;
    ASSERT_EQ(parsed->Nodes.size(), 1u) << c.what;
    const ProxyNode& fresh = parsed->Nodes[0];

    const std::string path = (dir / "nodes.json").string();
    JSONStore<std::vector<ProxyNode>> store(path, 1 << 20);
    ASSERT_TRUE(store.Save(parsed->Nodes)) << c.what;
    // A second store on the same path, so the load reads what the first store wrote to the file.
    JSONStore<std::vector<ProxyNode>> reopened(path, 1 << 20);
    Result<std::optional<std::vector<ProxyNode>>> loaded = reopened.Load();
    ASSERT_TRUE(loaded && *loaded && (*loaded)->size() == 1) << c.what;
    const ProxyNode& back = (**loaded)[0];

    // Equality after the round trip covers the optional members, so an empty one must come back
    // empty, not absent.
    EXPECT_EQ(back, fresh) << c.what;
    // None of these links names "fp", so the record is the unmarked one.
    EXPECT_EQ(subscriptionHash(connectionJSON(back, false)), fresh.ID) << c.what;
    const std::string freshConfig = written(CompileProbe(20808, "u", "0123456789abcdef", fresh));
    const std::string backConfig = written(CompileProbe(20808, "u", "0123456789abcdef", back));
    EXPECT_EQ(backConfig, freshConfig) << c.what;
    // want is only a fragment, searched for in the reloaded node's configuration.
    EXPECT_NE(backConfig.find(c.want), std::string::npos) << c.what << "\n" << backConfig;
  }
}

}  // namespace
}  // namespace kestrune
