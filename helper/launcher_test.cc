/*
 * Tests for the launcher's pure checks, run without any process. A probe helper wraps one outbound
 * in a fixed inbound, log and routing section to build client-shaped configurations.
 * PrepareCoreConfig must return accepted ones with any TLS fingerprint removed and one note naming
 * it. It must refuse each mutated one with kInvalidInput and a single-line text naming the
 * offending key or value. CoreDatagramLimit must have a limit for exactly the outbounds
 * PrepareCoreConfig accepts. ReadAllBounded is exercised through a real pipe at and just past
 * kCoreConfigMaxBytes, and ValidLauncherArgs against near misses of its one command line.
 */
#include "helper/launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace kestrune {
namespace {

using fixtures::applied;
using fixtures::Mutation;

// Probe configurations as the client writes them (canonical: keys sorted).
std::string probe(const std::string& outbound) {
  // Only the outbound varies between probes; the inbound, log and routing parts stay byte for byte
  // the same, so each mutation below touches exactly one place.
  return R"({"inbounds":[{"listen":"127.0.0.1","port":20000,"protocol":"socks","settings":{"accounts":[{"pass":"0123456789abcdef0123456789abcdef","user":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}],"auth":"password","udp":false},"tag":"health"}],"log":{"access":"none","error":"none","loglevel":"none"},"outbounds":[)" +
         outbound +
         R"(],"routing":{"domainStrategy":"AsIs","rules":[{"inboundTag":["health"],"outboundTag":"proxy","type":"field"}]}})";
}

const std::string kVMess = probe(
    R"({"protocol":"vmess","settings":{"vnext":[{"address":"node.example","port":443,"users":[{"alterId":0,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120","serverName":"node.example"},"wsSettings":{"headers":{"Host":"cdn.example"},"path":"/ws"}},"tag":"proxy"})");
const std::string kVLESS = probe(
    R"({"protocol":"vless","settings":{"vnext":[{"address":"node.example","port":443,"users":[{"encryption":"none","flow":"","id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120","serverName":"node.example"}},"tag":"proxy"})");
const std::string kTrojan = probe(
    R"({"protocol":"trojan","settings":{"servers":[{"address":"node.example","password":"secret","port":443}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"firefox","serverName":"node.example"}},"tag":"proxy"})");
const std::string kShadowsocks = probe(
    R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"node.example","method":"aes-256-gcm","password":"secret","port":8388}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})");

// A part that is not found fails the current test instead of returning the text unchanged, which
// would make a case pass for the wrong reason.
std::string without(std::string text, std::string_view part) {
  const size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

TEST(Launcher, PassesClientConfigurationsWithoutTheFingerprint) {
  struct Case {
    const char* name;
    const std::string& input;
    std::string expected;
    // How many notes PrepareCoreConfig must return; Shadowsocks has no tlsSettings and so no
    // fingerprint to drop, hence zero.
    size_t notes;
  };
  const Case cases[] = {
      {"vmess tls ws", kVMess, without(kVMess, R"("fingerprint":"hellochrome_120",)"), 1},
      {"vless tls", kVLESS, without(kVLESS, R"("fingerprint":"hellochrome_120",)"), 1},
      {"trojan", kTrojan, without(kTrojan, R"("fingerprint":"firefox",)"), 1},
      {"shadowsocks", kShadowsocks, kShadowsocks, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CoreConfig> got = PrepareCoreConfig(c.input);
    // got.error() is streamed only when the assertion fails, that is when there is an error to
    // print.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->text, c.expected);
    ASSERT_EQ(got->notes.size(), c.notes);
    if (c.notes > 0) {
      // The one note must name the dropped key by its full path.
      EXPECT_NE(got->notes[0].find("tlsSettings.fingerprint"), std::string::npos) << got->notes[0];
    }
  }
}

// The table refuses datagrams above the node's limit, so an outbound the
// launcher runs without a known limit could be handed one it cannot carry.
TEST(Launcher, KnowsTheDatagramLimitOfEveryOutboundItAccepts) {
  struct Case {
    std::string protocol, method, config;
  };
  // VLESS and Trojan carry no method, so each is tried once with an empty one.
  std::vector<Case> cases{{"vless", "", kVLESS}, {"trojan", "", kTrojan}};
  for (const char* m : {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305", "aes-192-gcm",
                        "2022-blake3-aes-128-gcm", "none", "plain"}) {
    std::string config = kShadowsocks;
    // 11 is the length of "aes-256-gcm", the probe's method, so only the method value changes.
    config.replace(config.find("aes-256-gcm"), 11, m);
    cases.push_back({"shadowsocks", m, config});
  }
  for (const char* m : {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero", "legacy", "aes-256-gcm"}) {
    std::string config = kVMess;
    // 17 is the length of "security":"auto"; this targets the user's security, not the stream's
    // "security":"tls", which this search cannot match.
    config.replace(config.find(R"("security":"auto")"), 17, std::string(R"("security":")") + m + "\"");
    cases.push_back({"vmess", m, config});
  }
  const DatagramLimit smallest = SmallestDatagramLimit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.method);
    const bool accepted = PrepareCoreConfig(c.config).has_value();
    const std::optional<DatagramLimit> limit = CoreDatagramLimit(c.protocol, c.method);
    // A limit exists exactly when the configuration is accepted, so a refused method must have
    // none and an accepted one must have one.
    EXPECT_EQ(limit.has_value(), accepted);
    if (!limit) continue;
    // Every limit is at least the smallest one SmallestDatagramLimit reports.
    EXPECT_GE(limit->ipv4, smallest.ipv4);
    EXPECT_GE(limit->ipv6, smallest.ipv6);
    // Nothing larger than one 2048-byte buffer less a 2-byte length.
    EXPECT_LE(limit->ipv4, 2046);
    EXPECT_LE(limit->ipv6, 2046);
  }
  // The compiler leaves the method out of VLESS and Trojan, and writes
  // VMess without one as "auto".
  EXPECT_EQ(CoreDatagramLimit("trojan", "aes-256-gcm"), CoreDatagramLimit("trojan", ""));
  EXPECT_EQ(CoreDatagramLimit("vmess", ""), CoreDatagramLimit("vmess", "auto"));
  // Shadowsocks with no method has no limit, in line with the refusal of a missing method in the
  // table below.
  EXPECT_FALSE(CoreDatagramLimit("shadowsocks", ""));
  EXPECT_FALSE(CoreDatagramLimit("hysteria2", ""));
}

TEST(Launcher, RefusesWhatV2RayWouldWeakenOrIgnore) {
  struct Case {
    const std::string& base;
    Mutation m;
    std::string_view named;  // in the refusal line
  };
  const Case cases[] = {
      // REALITY: v2ray 4.34 connects with no security at all.
      {kVLESS, {R"("security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120","serverName":"node.example"})",
                R"("realitySettings":{"fingerprint":"hellochrome_120","publicKey":"k","serverName":"a.example","shortId":""},"security":"reality")", false},
       "security \"reality\""},
      {kShadowsocks, {R"("security":"none")", R"("realitySettings":{},"security":"none")", false}, "realitySettings"},
      {kVLESS, {R"("flow":"")", R"("flow":"xtls-rprx-vision")", false}, "flow \"xtls-rprx-vision\""},
      // Keys are matched without regard to case, the last one winning.
      {kVMess, {R"("security":"tls")", R"("security":"tls","securitY":"none")", false}, "securitY"},
      {kVMess, {R"("security":"tls")", R"("security":"xtls")", false}, "security \"xtls\""},
      {kVMess, {R"("auth":"password")", R"("auth":"PASSWORD")", false}, "auth \"PASSWORD\""},
      {kVMess, {R"("listen":"127.0.0.1")", R"("listen":"0.0.0.0")", false}, "listen"},
      {kVMess, {R"("protocol":"socks")", R"("protocol":"http")", false}, "inbounds[0].protocol"},
      {kVMess, {R"("accounts":[{"pass":"0123456789abcdef0123456789abcdef",)", R"("accounts":[{"pass":"",)", false}, "pass"},
      {kShadowsocks, {R"("method":"aes-256-gcm")", R"("method":"2022-blake3-aes-128-gcm")", false}, "method"},
      {kShadowsocks, {R"("method":"aes-256-gcm")", R"("method":"none")", false}, "method"},
      {kShadowsocks, {R"("method":"aes-256-gcm")", R"("method":"AES-256-GCM")", false}, "method"},
      {kShadowsocks, {R"("method":"aes-256-gcm",)", "", false}, "method"},
      {kVMess, {R"("security":"auto")", R"("security":"aes-256-cfb")", false}, "users[0].security"},
      {kVMess, {R"("alterId":0)", R"("alterId":64)", false}, "alterId"},
      {kVMess, {R"("alterId":0)", R"("alterId":0.0)", false}, "alterId"},
      {kVLESS, {R"("encryption":"none")", R"("encryption":"aes-128-gcm")", false}, "encryption"},
      {kVLESS, {R"("encryption":"none",)", "", false}, "encryption"},
      {kVMess, {R"("allowInsecure":false)", R"("allowInsecure":true)", false}, "allowInsecure"},
      {kVMess, {R"("network":"ws")", R"("network":"grpc")", false}, "network"},
      {kVMess, {R"("network":"ws")", R"("network":"tcp")", false}, "wsSettings"},
      {kVLESS, {R"("security":"tls")", R"("security":"none")", false}, "tlsSettings"},
      {kVMess, {R"("headers":{"Host":"cdn.example"})", R"("headers":{"Host":"cdn.example","host":"x"})", false}, "host"},
      {kTrojan, {R"("password":"secret",)", R"("method":"aes-256-gcm","password":"secret",)", false}, "method"},
      {kTrojan, {R"("port":443)", R"("port":"443")", false}, "port"},
      {kTrojan, {R"("port":443)", R"("port":0)", false}, "port"},
      {kTrojan, {R"("port":443)", R"("port":65536)", false}, "port"},
      {kTrojan, {R"("port":443)", R"("port":1e3)", false}, "port"},
      {kTrojan, {R"("password":"secret")", R"("password":"sec\ud800ret")", false}, "password"},
      {kVMess, {R"("access":"none")", R"("access":"/tmp/access.log")", false}, "access"},
      {kVMess, {R"("domainStrategy":"AsIs")", R"("domainStrategy":"IPIfNonMatch")", false}, "domainStrategy"},
      {kVMess, {R"("type":"field")", R"("type":"field","domain":["example.com"])", false}, "domain"},
      {kVMess, {R"("inbounds":)", R"("dns":{},"inbounds":)", false}, "dns"},
      {kVMess, {R"("vnext":[{)", R"("vnext":[],"x":[{)", false}, "x"},
      {kTrojan, {R"("servers":[{"address":"node.example","password":"secret","port":443}])", R"("servers":[])", false}, "servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.to);
    const std::string input = applied(c.base, c.m);
    Result<CoreConfig> got = PrepareCoreConfig(input);
    // got->text is printed only when the mutation was wrongly accepted, the one case where it
    // exists.
    ASSERT_FALSE(got) << got->text;
    EXPECT_EQ(CodeOf(got.error()), kInvalidInput);
    EXPECT_NE(got.error().Text().find(c.named), std::string::npos) << got.error().Text();
    // A refusal is one line, as the process test expects of standard error.
    EXPECT_EQ(got.error().Text().find('\n'), std::string::npos);
  }
}

TEST(Launcher, NamesRealityBeforeFlow) {
  // A REALITY node usually carries a flow too; REALITY is the graver fault.
  std::string both = applied(kVLESS, {R"("flow":"")", R"("flow":"xtls-rprx-vision")", false});
  both = applied(both, {R"("security":"tls")", R"("security":"reality")", false});
  Result<CoreConfig> got = PrepareCoreConfig(both);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("security \"reality\""), std::string::npos) << got.error().Text();
}

TEST(Launcher, RefusesInputThatIsNotAStrictConfiguration) {
  // Empty, non-object, truncated and trailing-garbage inputs and non-text bytes must all be
  // refused. A repeated top-level key is refused as well, so a strict parser is required, not
  // merely well-formed JSON.
  const std::string cases[] = {
      "",
      "garbage",
      "[]",
      "{}",
      "null",
      kVMess + "x",
      std::string("\xff\xfe", 2),
      R"({"inbounds":[],"inbounds":[]})",
      kVMess.substr(0, kVMess.size() / 2),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    Result<CoreConfig> got = PrepareCoreConfig(input);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), kInvalidInput);
  }
}

// What a writer on the other end of a pipe hands over, read with the cap.
Result<std::string> readFromPipe(const std::string& bytes, size_t max) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::jthread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(p[1], rest.data(), rest.size());
      // A failed or zero write stops the writer rather than looping forever.
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    ::close(p[1]);
  });
  Result<std::string> got = ReadAllBounded(p[0], max);
  // Drain what a refusal left unread, so the writer ends.
  char buf[65536];
  // Reading until end of file also waits for the writer to close its end. Closing p[0] first
  // instead would leave a blocked writer facing a closed pipe, and the jthread's join at return
  // would wait on it.
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  ::close(p[0]);
  return got;
}

TEST(Launcher, ReadsAtMostTwoMebibytes) {
  // Exactly kCoreConfigMaxBytes is read whole; one byte more is a refusal with kInvalidInput.
  const std::string full(kCoreConfigMaxBytes, 'x');
  Result<std::string> atCap = readFromPipe(full, kCoreConfigMaxBytes);
  ASSERT_TRUE(atCap);
  EXPECT_EQ(atCap->size(), kCoreConfigMaxBytes);
  Result<std::string> over = readFromPipe(full + "x", kCoreConfigMaxBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(CodeOf(over.error()), kInvalidInput);

  // A configuration padded to exactly the cap with spaces still passes.
  const std::string padded = kShadowsocks + std::string(kCoreConfigMaxBytes - kShadowsocks.size(), ' ');
  EXPECT_TRUE(PrepareCoreConfig(padded));
}

TEST(Launcher, AcceptsExactlyTheCommandLine) {
  using Args = std::vector<std::string_view>;
  struct Case {
    Args args;
    bool ok;
  };
  // Only this exact sequence is accepted; missing, extra, reordered, case-changed or space-padded
  // arguments, another format and a file path are each refused.
  const Case cases[] = {
      {{"run", "-format", "json", "-config", "stdin:"}, true},
      {{}, false},
      {{"run"}, false},
      {{"run", "-format", "json", "-config", "stdin:", "-test"}, false},
      {{"run", "-config", "stdin:", "-format", "json"}, false},
      {{"run", "-format", "json", "-config", "/etc/passwd"}, false},
      {{"run", "-format", "pb", "-config", "stdin:"}, false},
      {{"Run", "-format", "json", "-config", "stdin:"}, false},
      {{"run", "-format", "json", "-config", "stdin: "}, false},
  };
  // The failure message shows only the argument count, enough to pick the case out of the table.
  for (const Case& c : cases) EXPECT_EQ(ValidLauncherArgs(c.args), c.ok) << c.args.size();
}

}  // namespace
}  // namespace kestrune
