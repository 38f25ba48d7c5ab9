// The client's candidate, as the driver sends it, read by the helper's own
// decoder: both sides of "prepare" must agree on every member.
#include <gtest/gtest.h>

#include "core/network/native_driver.h"
#include "helper/candidate.h"
#include "testing/native_fixture.h"

namespace kestrune {
namespace {

TEST(CandidateWire, HelperDecodesWhatTheClientSends) {
  Candidate c = testing::SampleCandidate();
  ProxyNode ws = testing::SampleNode("ws.example.com", "CN");
  ws.Protocol = "vmess";
  ws.Transport = "ws";
  ws.WSPath = "/p";
  ws.WSHost = "";
  ws.Fingerprint = "chrome";
  ProxyNode ss = testing::SampleNode("ss.example.com", std::nullopt);
  ss.Protocol = "shadowsocks";
  ss.Method = "aes-128-gcm";
  ss.Security = "none";
  ss.SNI = std::nullopt;
  for (bool withPool : {false, true}) {
    SCOPED_TRACE(withPool ? "with pool" : "without pool");
    c.Pool = withPool ? std::vector<ProxyNode>{ws, ss} : std::vector<ProxyNode>{};
    c.Automatic = withPool;
    Result<std::string> text = EncodeJSON(nativeCandidate(c));
    ASSERT_TRUE(text) << text.error().Text();
    Result<HelperCandidate> got = DecodeCandidate(*text);
    ASSERT_TRUE(got) << got.error().Text() << "\n" << *text;
    EXPECT_EQ(got->Node.Host, c.Node.Host);
    EXPECT_TRUE(got->Node.AI);
    EXPECT_EQ(got->Node.SNI, c.Node.SNI);
    EXPECT_EQ(got->Mode, "rule");
    EXPECT_EQ(got->Rules, c.Rules);
    EXPECT_EQ(got->AuthorizedUntil, c.AuthorizedUntil);
    EXPECT_EQ(got->Automatic, withPool);
    ASSERT_EQ(got->Pool.size(), c.Pool.size());
    if (withPool) {
      EXPECT_FALSE(got->Pool[0].AI);
      EXPECT_EQ(got->Pool[0].WSPath, "/p");
      EXPECT_EQ(got->Pool[0].WSHost, "");  // present and empty stays apart from absent
      EXPECT_FALSE(got->Pool[0].Method);
      EXPECT_EQ(got->Pool[1].Method, "aes-128-gcm");
      EXPECT_FALSE(got->Pool[1].SNI);
      EXPECT_FALSE(got->Pool[1].AI);
      // The helper's node is the client's node as far as the proxy core goes.
      ProxyNode back = ToProxyNode(got->Pool[0]);
      EXPECT_EQ(back.Host, ws.Host);
      EXPECT_EQ(back.WSHost, ws.WSHost);
      EXPECT_EQ(back.Fingerprint, ws.Fingerprint);
    }
  }
}

}  // namespace
}  // namespace kestrune
