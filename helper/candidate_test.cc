/*
 * Tests the helper's decoding of a "prepare" candidate, using JSON text written by hand.
 * candidate() wraps a node text in the client's full form, and replaced() edits one piece of a
 * valid text, so each case differs from a good candidate by one change. The tests check the
 * decoded values, that an optional text set to empty stays apart from one left out, that every
 * refused text gives INVALID_INPUT, and that a converted node compiles to the same outbound as the
 * client's own node.
 */
#include "helper/candidate.h"

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/json.h"
#include "core/network/compiler.h"

namespace kestrune {
namespace {

// A prepare's candidate as the client writes it: members sorted, "pool"
// always present, the node's optional texts only when set.
constexpr std::string_view kNode =
    R"({"ai":true,"credential":"pw","host":"198.18.0.2","method":"aes-256-gcm","port":8388,)"
    R"("protocol":"shadowsocks","security":"none","transport":"tcp"})";

// rest goes in just before the closing brace, so it must start with a comma, as ",\"extra\":1"
// does.
std::string candidate(std::string_view node = kNode, std::string_view rest = "") {
  return R"({"authorizedUntil":1900000000000,"automatic":false,"mode":"rule","node":)" + std::string(node) +
         R"(,"pool":[],"rules":{"schemaVersion":2,"sections":[{"target":"ai","domains":["domain:example.net"]}]})" +
         std::string(rest) + "}";
}

// Only the first match is replaced. When from is not found, the EXPECT_NE fails the test, but the
// text comes back unchanged so the remaining checks still run.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(HelperCandidate, DecodesWhatTheClientSends) {
  auto c = DecodeCandidate(candidate());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Node.Protocol, "shadowsocks");
  EXPECT_EQ(c->Node.Port, 8388);
  EXPECT_TRUE(c->Node.AI);
  EXPECT_EQ(c->Node.Method, "aes-256-gcm");
  EXPECT_FALSE(c->Node.SNI.has_value());
  EXPECT_TRUE(c->Pool.empty());
  EXPECT_EQ(c->Mode, "rule");
  ASSERT_EQ(c->Rules.Sections.size(), 1u);
  EXPECT_EQ(c->AuthorizedUntil, 1900000000000);

  // The record's own form leaves out an empty pool and a false "automatic".
  auto bare = DecodeCandidate(replaced(replaced(candidate(), R"("pool":[],)", ""), R"("automatic":false,)", ""));
  ASSERT_TRUE(bare) << bare.error().Text();
  // The comparison uses the defaulted operator==, so the shorter text must decode to the same
  // values, member by member, with Pool empty and Automatic false.
  EXPECT_EQ(*bare, *c);
}

TEST(HelperCandidate, PresentEmptyTextStaysApartFromAbsent) {
  // Security changes to "tls" with an empty "sni", and this text is expected to decode.
  const std::string node = replaced(std::string(kNode), R"("security":"none")", R"("security":"tls","sni":"")");
  auto c = DecodeCandidate(candidate(node));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->Node.SNI.has_value());
  EXPECT_EQ(*c->Node.SNI, "");
  EXPECT_FALSE(c->Node.Flow.has_value());
  // And the compiler sees the same: an empty "serverName", no "flow".
  auto outbound = CompileOutbound(ToProxyNode(c->Node));
  ASSERT_TRUE(outbound) << outbound.error().Text();
  auto text = EncodeJSON(*outbound);
  ASSERT_TRUE(text);
  // This checks only that "serverName" is there and empty; the missing "flow" is checked on the
  // decoded node above.
  EXPECT_NE(text->find(R"("serverName":"")"), std::string::npos) << *text;
}

// "pool node" holds a node with nothing but "ai", so it shows that pool entries are checked too.
// "authorizedUntil" set to 0 is refused, and "not JSON" drops the final brace.
TEST(HelperCandidate, RefusesWhatItCannotApply) {
  const std::string ok = candidate();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"mode", replaced(ok, R"("mode":"rule")", R"("mode":"Global")")},
      {"mode missing", replaced(ok, R"("mode":"rule",)", "")},
      {"unknown member", candidate(kNode, R"(,"extra":1)")},
      {"node id reaches the helper", replaced(ok, R"({"ai":true,)", R"({"ai":true,"id":"x",)")},
      {"ai missing", replaced(ok, R"({"ai":true,)", "{")},
      {"protocol", replaced(ok, R"("protocol":"shadowsocks")", R"("protocol":"unsupported")")},
      {"port 0", replaced(ok, R"("port":8388)", R"("port":0)")},
      {"port 65536", replaced(ok, R"("port":8388)", R"("port":65536)")},
      {"empty host", replaced(ok, R"("host":"198.18.0.2")", R"("host":"")")},
      {"transport", replaced(ok, R"("transport":"tcp")", R"("transport":"grpc")")},
      {"security", replaced(ok, R"("security":"none")", R"("security":"xtls")")},
      {"optional text null", replaced(ok, R"("method":"aes-256-gcm")", R"("method":null)")},
      {"rules target", replaced(ok, R"("target":"ai")", R"("target":"reject")")},
      {"rules domain", replaced(ok, "domain:example.net", "suffix:example.net")},
      {"rules schema", replaced(ok, R"("schemaVersion":2)", R"("schemaVersion":1)")},
      {"pool node", replaced(ok, R"("pool":[])", R"("pool":[{"ai":false}])")},
      {"authorizedUntil", replaced(ok, "1900000000000", "0")},
      {"not JSON", ok.substr(0, ok.size() - 1)},
  };
  for (const auto& c : cases) {
    auto got = DecodeCandidate(c.text);
    EXPECT_FALSE(got) << c.name;
    // error() is read only when the decode has failed; a case that wrongly decodes has already
    // been reported above.
    if (!got) {
      EXPECT_EQ(CodeOf(got.error()), kInvalidInput) << c.name;
    }
  }
}

TEST(HelperCandidate, ProxyNodeCompilesLikeTheClientsNode) {
  // One compiler for client and helper: the converted node must compile to
  // the outbound the client's own node gives.
  HelperNode node{.Protocol = "vmess", .Host = "node.example", .Port = 443, .Credential = "id",
                  .Transport = "ws", .Security = "tls", .SNI = "sni.example", .WSPath = "/p", .WSHost = "h"};
  ProxyNode client = ToProxyNode(node);
  // ID, Name and Region are set only on the client's copy. The test expects the compiled outbound
  // to ignore them, since the helper's node never carries them.
  client.ID = "x";
  client.Name = "a node";
  client.Region = "JP";
  auto mine = CompileOutbound(ToProxyNode(node));
  auto theirs = CompileOutbound(client);
  ASSERT_TRUE(mine) << mine.error().Text();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*mine, *theirs);
}

}  // namespace
}  // namespace kestrune
